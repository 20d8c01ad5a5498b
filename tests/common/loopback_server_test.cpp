// The fixture itself: it must stop even while a client sits on a stalled reply.
#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

using korvalis::test::LoopbackServer;
using korvalis::test::Reply;

// A stalled reply keeps the server busy on an open connection; destroying the server must still
// end it within two seconds.
TEST(LoopbackServerFixture, StopsWithStalledClientConnected) {
  auto server = std::make_unique<LoopbackServer>("127.0.0.1");
  Reply stall;
  stall.body = std::string(100, 'x');
  stall.stallAfter = 10;
  server->on("/stall", stall);

  // A plain socket instead of HttpClient, so the test controls exactly what is sent and how much
  // is read.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server->port());
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string request = "GET /stall?q=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));

  // Head and the first ten body bytes arrive, then nothing.
  std::string got;
  char buf[512];
  // Reads until the blank line after the head is in and at least ten body bytes follow it; asking
  // for more would block, since the stalled reply sends nothing further.
  while (got.find("\r\n\r\n") == std::string::npos || got.size() - got.find("\r\n\r\n") - 4 < 10) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(got.find("Content-Length: 100\r\n"), std::string::npos);
  auto recorded = server->requestsFor("/stall");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].raw, request);
  // The recorded target keeps its query string.
  EXPECT_EQ(recorded[0].target, "/stall?q=1");

  auto start = std::chrono::steady_clock::now();
  // Destroys the server while this socket is still connected to the stalled reply.
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // recv returning 0 means the peer closed the connection in orderly fashion.
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "connection not closed";
  ::close(fd);
}
