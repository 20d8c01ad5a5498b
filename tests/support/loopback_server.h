// An in-process HTTP server on loopback for network tests.
// Replies are scripted per request path; every raw request is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvalis::test {

struct Reply {
  int status = 200;
  std::string reason = "OK";
  // Header lines in order. Content-Length is added unless `noLength`.
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/html"}};
  std::string body;
  // A generated body of this many bytes (a repeating pattern) instead of
  // `body`, for transfers of many megabytes.
  std::uint64_t generatedSize = 0;
  // The body streamed from this file instead of `body` (large packages).
  std::string bodyFile;
  // Send no Content-Length and close the connection after the body.
  bool noLength = false;
  // Wait before the status line.
  std::chrono::milliseconds delay{0};
  // Close the connection after this many body bytes.
  std::optional<std::uint64_t> closeAfter;
  // Stop sending after this many body bytes and keep the connection open
  // silently until the client gives up (a stalled transfer).
  std::optional<std::uint64_t> stallAfter;
  // Sent byte for byte instead of a well-formed reply, then the connection is
  // closed (malformed replies).
  std::optional<std::string> raw;
  // Only answer requests that carry this exact header line (e.g. "wsa: krv");
  // others get 403.
  std::optional<std::string> requireHeaderLine;
};

struct RecordedRequest {
  std::string raw;                       // request line and header lines, as bytes
  std::string requestLine;               // "GET /x HTTP/1.1"
  std::string target;                    // "/x"
  std::vector<std::string> headerLines;  // "Name: value", in order, without CR LF
  int connection = 0;                    // 1-based index of the TCP connection
};

class LoopbackServer {
 public:
  // Listens on `address` (127.x.y.z), on a free port unless `port` is given.
  explicit LoopbackServer(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  std::string host() const;  // "127.0.0.1:port"
  std::string url(const std::string& path) const;  // "http://127.0.0.1:port/path"

  // Scripts the reply for a path (the request target up to '?').
  // Unscripted paths get 404.
  void on(const std::string& path, Reply reply);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsFor(const std::string& path) const;
  int connectionCount() const;
  void clearRecords();

  // The bytes a `generatedSize` body carries at [offset, offset + size).
  static std::string pattern(std::uint64_t offset, std::size_t size);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvalis::test
