#include "httpclient.h"

#include <gtest/gtest.h>

#include "loopback_server.h"

using korvalis::HttpClient;
using korvalis::test::LoopbackServer;
using korvalis::test::Reply;

TEST(HttpClient, PlainGetReturnsBody) {
  LoopbackServer server;
  Reply reply;
  reply.body = "hello";
  server.on("/a", reply);
  HttpClient http;
  EXPECT_EQ(http.getText(server.url("/a")), "hello");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].requestLine, "GET /a HTTP/1.1");
}
