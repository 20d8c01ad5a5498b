// A small blocking HTTP client over libcurl.
//
// Every request is a plain HTTP/1.1 GET carrying exactly the header lines
// "Host", "Accept", "Accept-Encoding" and "User-Agent" (plus any extra lines
// the caller lists, in the caller's position). Redirects are not followed,
// proxies from the environment are ignored, only http and https are allowed.
// Every failure, a reply status outside 2xx included, throws an HttpError.
// Cookies and the open connection live as long as the client object.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvalis {

// Common base of every error the client reports.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answered with a status outside 2xx (redirects included).
class HttpStatusError : public HttpError {
 public:
  HttpStatusError(int status, const std::string& what);
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// Connection, time-out, protocol, scheme or sink failure.
class HttpTransportError : public HttpError {
 public:
  using HttpError::HttpError;
};

// Where a reply body goes. A transfer writes into exactly one sink.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Throws (any std::exception) to abort the transfer.
  virtual void write(const char* data, std::size_t size) = 0;
};

// Collects the body in memory, up to a limit; past it the transfer fails.
class StringSink : public BodySink {
 public:
  explicit StringSink(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  void write(const char* data, std::size_t size) override;
  const std::string& data() const noexcept { return data_; }
  std::string take() { return std::move(data_); }

 private:
  std::string data_;
  std::size_t limit_;
};

// Streams the body into a temporary file beside `target`; commit() renames it
// over `target`. Until then an existing target stays untouched, and a sink
// destroyed without commit() removes its temporary file.
class FileSink : public BodySink {
 public:
  explicit FileSink(std::filesystem::path target);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  void write(const char* data, std::size_t size) override;
  void commit();  // throws HttpTransportError when the file cannot be put in place
  const std::filesystem::path& target() const noexcept { return target_; }

 private:
  struct Impl;
  std::filesystem::path target_;
  std::unique_ptr<Impl> impl_;
};

// Defaults: connect 15 s, stall 30 s, no cap on the total time.
struct HttpLimits {
  // A player on a poor line still connects within this.
  std::chrono::milliseconds connect{15000};
  // Less than one byte a second for this long (whole seconds, rounded up,
  // at least 1) ends the transfer, also while waiting for the reply head; a
  // slow but moving transfer is never cut, whatever its total time. libcurl
  // averages the speed over the last few seconds, so a stall right after a
  // burst of data is noticed up to about 6 s later.
  std::chrono::milliseconds stall{30000};
};

struct HttpReply {
  int status = 0;
  std::string contentType;  // as sent, empty when absent
};

class HttpClient {
 public:
  static constexpr const char* kAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  static constexpr const char* kAcceptEncoding = "identity";
  static constexpr const char* kUserAgent = "Mozilla/3.0 (compatible; Indy Library)";

  // getText() refuses bodies larger than this.
  static constexpr std::size_t kTextLimit = 16 * 1024 * 1024;

  HttpClient();
  explicit HttpClient(HttpLimits limits);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET `url`, body bytes into `sink`. `extraHeaders` are complete lines
  // ("wsa: abc") placed before the standard ones. Throws HttpError.
  HttpReply get(const std::string& url, BodySink& sink,
                const std::vector<std::string>& extraHeaders = {});

  // GET `url` and decode the body to UTF-8 with the charset of its
  // Content-Type (see textcodec.h). Throws HttpError, also for a body larger
  // than kTextLimit.
  std::string getText(const std::string& url,
                      const std::vector<std::string>& extraHeaders = {});

  // Progress of receiving. `announced` is the body length the server
  // announced, 0 when it announced none. An exception thrown from a hook
  // aborts the transfer and is rethrown from get() as it was.
  std::function<void(std::int64_t announced)> onReceiveBegin;
  std::function<void(std::int64_t received)> onReceived;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvalis
