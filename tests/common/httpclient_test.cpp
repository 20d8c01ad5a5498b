/*
 * Exercises HttpClient against an in-process LoopbackServer. Each test registers canned Reply
 * objects per path, drives requests through getText or get with a sink, then inspects two things:
 * what the server recorded (raw request bytes, header lines, connection numbers) and what reached
 * the sink or the hooks. The failure tests expect every problem as HttpStatusError or
 * HttpTransportError. They also expect a FileSink to leave its target untouched and no stray file
 * in the folder. The onReceiveBegin and onReceived hooks are checked for the announced length and
 * for cumulative, non-decreasing progress.
 */
#include "httpclient.h"

#include <gtest/gtest.h>

#include <fstream>

#include "loopback_server.h"
#include "temp_folder.h"

using namespace korvalis;
using korvalis::test::LoopbackServer;
using korvalis::test::readFile;
using korvalis::test::Reply;
using korvalis::test::TempFolder;
namespace fs = std::filesystem;

namespace {

// Small limits shared by every client here, so stalled and silent replies fail well inside the
// ten-second bound the Matrix test checks for each case.
const HttpLimits kShort{std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)};

// Builds a reply whose only header is Content-Type; callers push further headers or change status
// and reason on the returned copy.
Reply text(std::string body, std::string contentType = "text/html") {
  Reply r;
  r.headers = {{"Content-Type", contentType}};
  r.body = std::move(body);
  return r;
}

// The exact head the client must send: optional extra lines before Host, then fixed Accept,
// Accept-Encoding identity and User-Agent lines, and the blank line; a GET has no body, so the raw
// bytes end at the final CRLF pair.
std::string expectedHead(const std::string& target, const std::string& host, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\n" + extra + "Host: " + host +
         "\r\n"
         "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
         "Accept-Encoding: identity\r\n"
         "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
         "\r\n";
}

// How many entries the folder holds: a temporary file left behind shows.
std::size_t entries(const TempFolder& folder) {
  // Counts entries directly in the folder, without recursion; the tests expect 1 once the target
  // exists, so 2 means something was left beside it.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder.path()), {}));
}

// A port nothing listens on: bound once, then released.
std::uint16_t closedPort() {
  // The server goes out of scope on return, freeing its port, so a connect to it is expected to
  // fail at the transport level.
  LoopbackServer s("127.0.0.1");
  return s.port();
}

}  // namespace

// ---- the wire ---------------------------------------------------------------

TEST(HttpClientWire, ExactRequestBytes) {
  LoopbackServer server;
  server.on("/servers/", text("x"));
  server.on("/ping.html", text("OK"));
  HttpClient http(kShort);
  http.getText(server.url("/servers/"));
  // The second request passes one extra header line, which must appear verbatim, with its CRLF,
  // before Host.
  http.getText(server.url("/ping.html"), {"wsa: krv"});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Comparing whole raw heads catches extra, reordered or differently spelled headers, not just
  // absent ones.
  EXPECT_EQ(requests[0].raw, expectedHead("/servers/", server.host()));
  EXPECT_EQ(requests[1].raw, expectedHead("/ping.html", server.host(), "wsa: krv\r\n"));
}

TEST(HttpClientWire, ConnectionKeptAcrossRequests) {
  LoopbackServer server;
  server.on("/a", text("1"));
  HttpClient http(kShort);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http.getText(server.url("/a")), "1");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // One accepted connection for three requests shows the client reuses it, and every recorded
  // request carries connection number 1.
  EXPECT_EQ(server.connectionCount(), 1);
  for (const auto& r : requests) EXPECT_EQ(r.connection, 1);
}

TEST(HttpClientWire, CookiesSentBackWhereTheyApply) {
  // Two servers on different loopback addresses, so they are different hosts for cookie scope.
  LoopbackServer a("127.0.0.1"), b("127.0.0.2");
  Reply setter = text("set");
  setter.headers.push_back({"Set-Cookie", "sid=abc123; Path=/"});
  a.on("/set", setter);
  a.on("/again", text("x"));
  b.on("/other", text("y"));

  HttpClient http(kShort);
  http.getText(a.url("/set"));
  http.getText(a.url("/again"));
  http.getText(b.url("/other"));

  auto count = [](const test::RecordedRequest& r, const std::string& line) {
    return std::count(r.headerLines.begin(), r.headerLines.end(), line);
  };
  // The request that received Set-Cookie carries no cookie yet; the next request to the same host
  // carries it exactly once.
  EXPECT_EQ(count(a.requestsFor("/set").at(0), "Cookie: sid=abc123"), 0);
  EXPECT_EQ(count(a.requestsFor("/again").at(0), "Cookie: sid=abc123"), 1);
  auto other = b.requestsFor("/other");
  ASSERT_EQ(other.size(), 1u);
  // rfind with start position 0 is a prefix test: no header line sent to the other host may begin
  // with Cookie.
  for (const auto& line : other[0].headerLines) EXPECT_NE(line.rfind("Cookie", 0), 0u) << line;

  // A new client starts without cookies.
  HttpClient fresh(kShort);
  fresh.getText(a.url("/again"));
  // Index 1 is the second /again request, the one made by the fresh client.
  EXPECT_EQ(count(a.requestsFor("/again").at(1), "Cookie: sid=abc123"), 0);
}

// ---- failures -----------------------------------------------------------------

// Every failure comes out as an HttpError of the right kind, and the body of a
// rejected reply never reaches the sink.
TEST(HttpClientFailures, Matrix) {
  LoopbackServer server;
  Reply redirect = text("moved");
  redirect.status = 302;
  redirect.reason = "Found";
  redirect.headers.push_back({"Location", "/target"});
  server.on("/redirect", redirect);
  server.on("/target", text("followed"));
  Reply e500 = text("server error body");
  e500.status = 500;
  e500.reason = "Internal Server Error";
  server.on("/500", e500);
  Reply garbage;
  // Bytes with no valid status line, sent in place of a built reply.
  garbage.raw = "this is not HTTP\r\n\r\n";
  server.on("/malformed", garbage);
  Reply badStatus;
  // The status code is not a number, even though the rest of the reply is well formed.
  badStatus.raw = "HTTP/1.1 abc Broken\r\nContent-Length: 2\r\n\r\nOK";
  server.on("/badstatus", badStatus);
  Reply cut = text(std::string(1000, 'x'));
  // The server closes after 100 of the 1000 announced body bytes, so the body arrives short.
  cut.closeAfter = 100;
  server.on("/closed", cut);
  Reply stall = text(std::string(1000, 'x'));
  // Ten body bytes, then nothing: only the client's own limits can end this transfer.
  stall.stallAfter = 10;
  server.on("/stalled", stall);
  Reply silent = text("late");
  // A ten-second delay, no shorter than the bound checked below, so the client's timeout must fire
  // first.
  silent.delay = std::chrono::milliseconds(10000);
  server.on("/silent", silent);
  Reply hangup;
  // An empty raw reply: the connection yields no bytes at all.
  hangup.raw = "";
  server.on("/hangup", hangup);

  struct Case {
    std::string url;
    // Status errors name the code the HttpStatusError must report; 302 is in this group because
    // redirects are not followed.
    int status;  // 0: transport error expected
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort()) + "/", 0},
      {server.url("/redirect"), 302},
      {server.url("/missing"), 404},
      {server.url("/500"), 500},
      {server.url("/malformed"), 0},
      {server.url("/badstatus"), 0},
      {server.url("/closed"), 0},
      {server.url("/stalled"), 0},
      {server.url("/silent"), 0},
      {server.url("/hangup"), 0},
      {"ftp://" + server.host() + "/file", 0},
      {"file:///etc/hostname", 0},
      {"not a url", 0},
  };
  TempFolder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpClient http(kShort);
    fs::path target = dir.path() / "target.bin";
    { std::ofstream(target, std::ios::binary) << "previous"; }
    bool began = false;
    http.onReceiveBegin = [&](std::int64_t) { began = true; };
    auto start = std::chrono::steady_clock::now();
    try {
      // The sink lives only inside the try, so it is destroyed without commit before the checks
      // below.
      FileSink sink(target);
      http.get(c.url, sink);
      // Reached only if get returned normally, which no case here allows.
      ADD_FAILURE() << "no error";
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), c.status);
    } catch (const HttpTransportError& e) {
      EXPECT_EQ(c.status, 0) << e.what();
    }
    // libcurl measures the stall over a moving window of a few seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // An uncommitted FileSink never replaces the target, whatever failed.
    EXPECT_EQ(readFile(target), "previous");
    // One entry means the sink's temporary file was removed along with the failed transfer.
    EXPECT_EQ(entries(dir), 1u) << "temporary file left behind";
    // For a status error the body is rejected before any of it begins, so the begin hook never
    // fires.
    if (c.status != 0) EXPECT_FALSE(began);
  }
  // Had the client followed the Location header, the server would have recorded a request for
  // /target.
  EXPECT_TRUE(server.requestsFor("/target").empty()) << "redirect was followed";
}

// Exceptions from a sink or a hook come out unchanged.
TEST(HttpClientFailures, SinkAndHookExceptionsPassThrough) {
  // A type of its own, so EXPECT_THROW proves the exception is passed through rather than wrapped
  // in an HttpError.
  struct Abort : std::exception {};
  struct ThrowingSink : BodySink {
    void write(const char*, std::size_t) override { throw Abort(); }
  };
  LoopbackServer server;
  Reply big;
  // 4 MiB, so the sink write and the 1 MiB progress threshold are both reached long before the
  // body ends.
  big.generatedSize = 4 * 1024 * 1024;
  server.on("/big", big);
  server.on("/small", text("fine"));

  HttpClient http(kShort);
  ThrowingSink throwing;
  EXPECT_THROW(http.get(server.url("/big"), throwing), Abort);

  // Throws once more than 1 MiB has arrived; the sink then holds less than the full body, showing
  // the transfer stopped there.
  http.onReceived = [](std::int64_t received) {
    if (received > 1024 * 1024) throw std::out_of_range("cancelled");
  };
  StringSink sink;
  EXPECT_THROW(http.get(server.url("/big"), sink), std::out_of_range);
  EXPECT_LT(sink.data().size(), big.generatedSize);

  http.onReceived = nullptr;
  http.onReceiveBegin = [](std::int64_t) { throw Abort(); };
  StringSink none;
  EXPECT_THROW(http.get(server.url("/small"), none), Abort);
  // onReceiveBegin throws before any body byte reaches the sink.
  EXPECT_EQ(none.data(), "");

  // The client stays usable after an aborted transfer.
  http.onReceiveBegin = nullptr;
  EXPECT_EQ(http.getText(server.url("/small")), "fine");
}

TEST(HttpClientFailures, StringSinkLimit) {
  LoopbackServer server;
  server.on("/a", text(std::string(100, 'x')));
  HttpClient http(kShort);
  // A cap of 99 against a 100-byte body fails as a transport error, while a cap of exactly 100
  // succeeds, so the limit includes its bound.
  StringSink small(99);
  EXPECT_THROW(http.get(server.url("/a"), small), HttpTransportError);
  StringSink exact(100);
  http.get(server.url("/a"), exact);
  EXPECT_EQ(exact.data().size(), 100u);
}

// ---- bodies and progress -----------------------------------------------------

TEST(HttpClientBody, LargeDownloadToFileWithProgress) {
  LoopbackServer server;
  // 24 MiB plus 7, so the size is no multiple of a usual buffer size and a lost final partial
  // piece would show.
  const std::uint64_t size = 24 * 1024 * 1024 + 7;
  // Once with Content-Length, once with a body that ends only when the server closes the
  // connection.
  for (bool noLength : {false, true}) {
    SCOPED_TRACE(noLength ? "close-delimited" : "Content-Length");
    Reply big;
    big.headers = {{"Content-Type", "application/zip"}};
    big.generatedSize = size;
    big.noLength = noLength;
    server.on("/pkg.zip", big);
    TempFolder dir;
    HttpClient http(kShort);
    std::vector<std::int64_t> begins, progress;
    http.onReceiveBegin = [&](std::int64_t announced) { begins.push_back(announced); };
    http.onReceived = [&](std::int64_t received) { progress.push_back(received); };
    fs::path target = dir.path() / "pkg.zip";
    FileSink sink(target);
    HttpReply reply = http.get(server.url("/pkg.zip"), sink);
    // Before commit the data sits in a temporary file; the target name does not exist yet.
    EXPECT_FALSE(fs::exists(target)) << "visible before commit";
    sink.commit();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "application/zip");
    // onReceiveBegin fires exactly once, with the announced length, or 0 when no Content-Length
    // was sent.
    ASSERT_EQ(begins, std::vector<std::int64_t>{noLength ? 0 : static_cast<std::int64_t>(size)});
    ASSERT_FALSE(progress.empty());
    // Progress values are cumulative byte counts, so they never decrease and the last equals the
    // full size.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), static_cast<std::int64_t>(size));
    EXPECT_EQ(fs::file_size(target), size);
    EXPECT_TRUE(readFile(target) == LoopbackServer::pattern(0, size)) << "content differs";
    // After commit only the target remains, so the temporary file was renamed, not copied.
    EXPECT_EQ(entries(dir), 1u);
  }
}

TEST(HttpClientBody, EmptyBody) {
  LoopbackServer server;
  server.on("/empty", text(""));
  HttpClient http(kShort);
  std::vector<std::int64_t> begins;
  http.onReceiveBegin = [&](std::int64_t a) { begins.push_back(a); };
  EXPECT_EQ(http.getText(server.url("/empty")), "");
  // An empty body still announces its start once, with length 0.
  EXPECT_EQ(begins, std::vector<std::int64_t>{0});
  TempFolder dir;
  FileSink sink(dir.path() / "empty.bin");
  http.get(server.url("/empty"), sink);
  // Committing after no writes still creates the target, empty.
  sink.commit();
  EXPECT_EQ(fs::file_size(dir.path() / "empty.bin"), 0u);
}

// An interim 1xx head is not the reply head; a chunked body with trailers
// arrives whole.
TEST(HttpClientBody, InterimHeadAndChunkedTrailers) {
  LoopbackServer server;
  Reply chunked;
  // A 100 Continue head precedes the real 200 head. The two chunks are 2 and 3 bytes long, the
  // second being CR, LF and '!', followed by the zero chunk and one trailer line.
  chunked.raw =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
      "2\r\nOK\r\n3\r\n\r\n!\r\n0\r\nX-Trailer: 1\r\n\r\n";
  server.on("/chunked", chunked);
  HttpClient http(kShort);
  std::vector<std::int64_t> begins;
  http.onReceiveBegin = [&](std::int64_t a) { begins.push_back(a); };
  EXPECT_EQ(http.getText(server.url("/chunked")), "OK\r\n!");
  // Chunked replies announce 0, since no Content-Length is given.
  EXPECT_EQ(begins, std::vector<std::int64_t>{0});
}

TEST(HttpClientBody, DecodesByContentType) {
  LoopbackServer server;
  server.on("/1251", text("\xCF\xF0\xE8\xE2\xE5\xF2", "text/html; charset=windows-1251"));
  server.on("/koi", text("\xF0\xD2\xC9\xD7\xC5\xD4", "text/plain; charset=KOI8-R"));
  // text/html with no charset is read one code point per byte, as ISO-8859-1.
  server.on("/latin", text("\xCF\xF0", "text/html"));
  Reply untyped;
  // No Content-Type at all: the bytes still map one to one, and the trailing CR LF is kept.
  untyped.headers = {};
  untyped.body = "OK\xE9\r\n";
  server.on("/untyped", untyped);
  HttpClient http(kShort);
  EXPECT_EQ(http.getText(server.url("/1251")), "Привет");
  EXPECT_EQ(http.getText(server.url("/koi")), "Привет");
  EXPECT_EQ(http.getText(server.url("/latin")), "Ïð");
  EXPECT_EQ(http.getText(server.url("/untyped")), "OKé\r\n");
}

// ---- file sink ---------------------------------------------------------------

TEST(FileSinkTest, ReplacesTargetOnlyOnCommit) {
  TempFolder dir;
  fs::path target = dir.path() / "settings.bin";
  { std::ofstream(target, std::ios::binary) << "old"; }
  {
    FileSink sink(target);
    // Destroyed without commit: the written bytes are discarded and the target keeps its old
    // content.
    sink.write("new data", 8);
    EXPECT_EQ(readFile(target), "old");
  }
  EXPECT_EQ(readFile(target), "old");
  EXPECT_EQ(entries(dir), 1u);
  {
    FileSink sink(target);
    sink.write("new ", 4);
    sink.write("data", 4);
    // Two writes append in order; commit replaces the old file, and the single entry below shows
    // no temporary file remains.
    sink.commit();
  }
  EXPECT_EQ(readFile(target), "new data");
  EXPECT_EQ(entries(dir), 1u);
}

TEST(FileSinkTest, UnwritablePlaceThrows) {
  TempFolder dir;
  // The parent folder does not exist: constructing the sink succeeds, and the first write is what
  // throws.
  FileSink sink(dir.path() / "no-such-folder" / "file.bin");
  EXPECT_THROW(sink.write("x", 1), HttpTransportError);
  FileSink empty(dir.path() / "no-such-folder" / "other.bin");
  // Commit with nothing written still has to create the file, so it fails the same way.
  EXPECT_THROW(empty.commit(), HttpTransportError);
}
