/*
 * Tests FindServerClass against real loopback HTTP servers that record every request they receive.
 * Discovery tries its list of addresses in order for /servers/ and splits the reply into entries.
 * It then pings each usable entry on /ping.html. The first live entry becomes the server and the
 * last live entry the site server. Because every connection and request is recorded, the tests
 * check not only the chosen hosts but also which servers were contacted, how often, and the exact
 * request bytes.
 */
#include "findserver.h"

#include <gtest/gtest.h>

#include <memory>

#include "korvalis_config.h"
#include "loopback_server.h"

using korvalis::HttpLimits;
using korvalis::test::LoopbackServer;
using korvalis::test::RecordedRequest;
using korvalis::test::Reply;

namespace {

// Both limits are short, so the stalled and refused cases fail within about two seconds instead of
// holding up each test.
const HttpLimits kShort{std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)};
// Every ping must carry exactly this header line. RequestBytes compares the raw requests against
// it byte for byte.
const std::string kWsaLine = "wsa: " + std::string(korvalis::config::kPingToken);

Reply text(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

// The body is kept non-empty, so the failure comes from the status code alone and not from a
// missing body.
Reply status(int code, std::string reason) {
  Reply r = text("body of " + reason);
  r.status = code;
  r.reason = std::move(reason);
  return r;
}

// The ways a reply can fail to be an answer.
std::vector<std::pair<std::string, Reply>> failureModes() {
  // Each mode makes a reply that is not an answer. The modes are a 302 carrying a Location header,
  // a 404, a 500, a non-numeric Content-Length, a body cut short by the server closing, and a
  // stalled body. The ping and host-list matrices both reuse them.
  std::vector<std::pair<std::string, Reply>> modes;
  Reply redirect = status(302, "Found");
  redirect.headers.push_back({"Location", "/"});
  modes.push_back({"3xx", redirect});
  modes.push_back({"404", status(404, "Not Found")});
  modes.push_back({"500", status(500, "Internal Server Error")});
  Reply malformed;
  malformed.raw = "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nOK";
  modes.push_back({"malformed", malformed});
  Reply cut = text("OKOKOKOKOK");
  cut.closeAfter = 2;
  modes.push_back({"closed mid-reply", cut});
  Reply stalled = text("OKOK");
  stalled.stallAfter = 0;
  modes.push_back({"stalled", stalled});
  return modes;
}

// Servers on 127.0.0.first, 127.0.0.first+1, ... with free ports. Cookies do
// not tell ports apart, so servers that must not share cookies get their own
// addresses.
std::vector<std::unique_ptr<LoopbackServer>> servers(int n, int first = 2) {
  std::vector<std::unique_ptr<LoopbackServer>> out;
  // Server i listens on 127.0.0.(first+i). With the default first of 2, seven servers take .2
  // through .8.
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<LoopbackServer>("127.0.0." + std::to_string(first + i)));
  return out;
}

std::vector<std::string> hostsOf(const std::vector<std::unique_ptr<LoopbackServer>>& s) {
  std::vector<std::string> out;
  for (const auto& p : s) out.push_back(p->host());
  return out;
}

std::string closedHost() {
  // The server goes out of scope on return, so the tests use the host:port it held as the refused
  // case.
  LoopbackServer s("127.0.0.1");
  return s.host();
}

int wsaLines(const RecordedRequest& r) {
  int n = 0;
  // Only the exact prefixes "wsa:" and "WSA:" count. A mixed-case spelling would not be counted.
  for (const auto& line : r.headerLines)
    if (line.size() >= 4 && (line.compare(0, 4, "wsa:") == 0 || line.compare(0, 4, "WSA:") == 0)) ++n;
  return n;
}

}  // namespace

// ---- discovery -----------------------------------------------------------------

TEST(FindServer, ThreeLiveHostsGiveFirstAndLast) {
  auto dir = servers(1);
  auto hosts = servers(4, 3);
  Reply pong = text("OK");
  pong.requireHeaderLine = kWsaLine;  // 403 without it
  for (auto& h : hosts) h->on("/ping.html", pong);
  dir[0]->on("/servers/", text(hosts[0]->host() + "," + hosts[1]->host() + "," + hosts[2]->host()));
  // The fourth host is live but not listed. It must receive nothing, which shows only listed
  // entries are pinged.
  FindServerClass find({dir[0]->host()}, kShort);
  EXPECT_EQ(find.getServer(), hosts[0]->host());
  EXPECT_EQ(find.getSiteServer(), hosts[2]->host());
  // A second getSiteServer call returns the same host without pinging again, since each listed
  // host is still pinged only once.
  EXPECT_EQ(find.getSiteServer(), hosts[2]->host());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hosts[i]->requestsFor("/ping.html").size(), 1u);
  EXPECT_TRUE(hosts[3]->requests().empty());
}

TEST(FindServer, OnlySecondHostAnswers) {
  auto dir = servers(1);
  auto hosts = servers(2);
  // The first entry answers 503, so the second host becomes both the server and the site server.
  // The comma-plus-space separator is split like a plain comma.
  hosts[0]->on("/ping.html", status(503, "Service Unavailable"));
  hosts[1]->on("/ping.html", text("OK"));
  dir[0]->on("/servers/", text(hosts[0]->host() + ", " + hosts[1]->host()));
  FindServerClass find({dir[0]->host()}, kShort);
  EXPECT_EQ(find.getServer(), hosts[1]->host());
  EXPECT_EQ(find.getSiteServer(), hosts[1]->host());
}

TEST(FindServer, DuplicatesAndLineBreaks) {
  auto dir = servers(1);
  auto hosts = servers(2);
  for (auto& h : hosts) h->on("/ping.html", text("OK"));
  // Line breaks separate entries like commas; a duplicate is pinged and
  // enabled each time it appears.
  dir[0]->on("/servers/", text(hosts[0]->host() + "\r\n" + hosts[1]->host() + "\r\n" + hosts[0]->host() + "\r\n"));
  FindServerClass find({dir[0]->host()}, kShort);
  EXPECT_EQ(find.getServer(), hosts[0]->host());
  EXPECT_EQ(find.getSiteServer(), hosts[0]->host());
  EXPECT_EQ(hosts[0]->requestsFor("/ping.html").size(), 2u);
  EXPECT_EQ(hosts[1]->requestsFor("/ping.html").size(), 1u);
}

// A ping counts only as a 2xx reply whose whole body is exactly "OK".
TEST(FindServer, PingFailureMatrix) {
  std::vector<std::pair<std::string, Reply>> modes = failureModes();
  modes.push_back({"lower-case ok", text("ok")});
  modes.push_back({"OK CR LF", text("OK\r\n")});
  modes.push_back({"blank OK", text(" OK")});
  modes.push_back({"empty body", text("")});
  // The reply's reason phrase says OK and its body is OK, but the 500 status still makes it a
  // failure.
  modes.push_back({"OK with 500", status(500, "OK")});
  modes.back().second.body = "OK";
  // Reply{} is never served. Its entry in the list is replaced by closedHost, so this ping is
  // refused.
  modes.push_back({"refused", Reply{}});

  auto dir = servers(1);
  auto hosts = servers(static_cast<int>(modes.size()) + 1);
  std::string list;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    hosts[i]->on("/ping.html", modes[i].second);
    list += (modes[i].first == "refused" ? closedHost() : hosts[i]->host()) + ",";
  }
  Reply created = text("OK");
  created.status = 201;
  created.reason = "Created";
  // With every other entry failing, only this 201 host passes, so it ends up as both the server
  // and the site server.
  hosts.back()->on("/ping.html", created);  // any 2xx counts
  list += hosts.back()->host();
  dir[0]->on("/servers/", text(list));

  FindServerClass find({dir[0]->host()}, kShort);
  EXPECT_EQ(find.getServer(), hosts.back()->host());
  EXPECT_EQ(find.getSiteServer(), hosts.back()->host());
  // Every entry was still pinged exactly once.
  for (std::size_t i = 0; i < modes.size(); ++i)
    if (modes[i].first != "refused")
      EXPECT_EQ(hosts[i]->requestsFor("/ping.html").size(), 1u) << modes[i].first;
}

// A failing discovery address is passed over; the first one that answers ends
// the loop.
TEST(FindServer, HostListFailureMatrix) {
  auto modes = failureModes();
  modes.push_back({"refused", Reply{}});
  for (const auto& [name, failing] : modes) {
    SCOPED_TRACE(name);
    auto dirs = servers(7);
    auto live = std::make_unique<LoopbackServer>("127.0.0.9");
    live->on("/ping.html", text("OK"));
    // The first address fails, and the second returns a list naming only the live host.
    dirs[0]->on("/servers/", failing);
    dirs[1]->on("/servers/", text(live->host()));
    for (int i = 2; i < 7; ++i) dirs[i]->on("/servers/", text("127.0.0.1:1"));
    auto addresses = hostsOf(dirs);
    // The refused case swaps in a dead address for the first one. Its server then records nothing,
    // so its request count is not checked.
    if (name == "refused") addresses[0] = closedHost();
    FindServerClass find(addresses, kShort);
    EXPECT_EQ(find.getServer(), live->host());
    EXPECT_EQ(find.getSiteServer(), live->host());
    if (name != "refused") EXPECT_EQ(dirs[0]->requestsFor("/servers/").size(), 1u);
    EXPECT_EQ(dirs[1]->requestsFor("/servers/").size(), 1u);
    for (int i = 2; i < 7; ++i) EXPECT_TRUE(dirs[i]->requests().empty()) << "address " << i + 1 << " was asked";
  }
}

TEST(FindServer, NoAddressAnswers) {
  auto dirs = servers(7);
  for (int i = 0; i < 7; ++i) dirs[i]->on("/servers/", status(404, "Not Found"));
  auto addresses = hostsOf(dirs);
  // All seven addresses fail, the fourth by refusal. Every other address is asked once, exactly
  // for /servers/, and both results are empty strings.
  addresses[3] = closedHost();
  FindServerClass find(addresses, kShort);
  EXPECT_EQ(find.getServer(), "");
  EXPECT_EQ(find.getSiteServer(), "");
  for (int i = 0; i < 7; ++i) {
    if (i == 3) continue;
    auto requests = dirs[i]->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/servers/");
  }
}

TEST(FindServer, EmptyHostListStopsDiscovery) {
  auto dirs = servers(3);
  auto live = std::make_unique<LoopbackServer>("127.0.0.9");
  live->on("/ping.html", text("OK"));
  dirs[0]->on("/servers/", status(500, "Internal Server Error"));
  // An empty body counts as an answer. Discovery stops at the second address with no hosts, so the
  // third address and the live host are never contacted.
  dirs[1]->on("/servers/", text(""));
  dirs[2]->on("/servers/", text(live->host()));
  FindServerClass find(hostsOf(dirs), kShort);
  EXPECT_EQ(find.getServer(), "");
  EXPECT_EQ(find.getSiteServer(), "");
  EXPECT_TRUE(dirs[2]->requests().empty());
  EXPECT_TRUE(live->requests().empty());
}

TEST(FindServer, SiteServerBeforeDiscoverySendsNothing) {
  auto dirs = servers(1);
  // The directory even lists itself. Calling getSiteServer before getServer still opens no
  // connection and returns an empty string.
  dirs[0]->on("/servers/", text(dirs[0]->host()));
  FindServerClass find(hostsOf(dirs), kShort);
  EXPECT_EQ(find.getSiteServer(), "");
  EXPECT_EQ(dirs[0]->connectionCount(), 0);
}

// Entries that are not a plain host[:port] are never pinged and never returned.
TEST(FindServer, UnsafeEntriesAreNotUsed) {
  auto dir = servers(1);
  auto hosts = servers(1);
  LoopbackServer& good = *hosts[0];
  good.on("/ping.html", text("OK"));
  // A handler for the path form as well, so an entry kept together with its /x path would show up
  // as a recorded request.
  good.on("/x/ping.html", text("OK"));
  const std::string h = good.host();
  // In order, the entries are a path, a space followed by an option, a user part, a quoted host
  // followed by a quote, a leading dash, a control byte, an empty field, a question mark, and then
  // the plain host. The trailing comma adds one more empty field. Only the plain host is pinged,
  // exactly once.
  std::string list = "\"" + h + "/x\",\"" + h + " -x\",\"user@" + h + "\",\"" + h + "\"\"\",\"-" + h + "\",\"" + h +
                     "\x01\",,\"" + h + "?\"," + h + ",";
  dir[0]->on("/servers/", text(list));
  FindServerClass find({dir[0]->host()}, kShort);
  EXPECT_EQ(find.getServer(), h);
  EXPECT_EQ(find.getSiteServer(), h);
  auto requests = good.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/ping.html");
}

// The bytes on the wire: exact header lines; one wsa line on every ping and
// none on the host-list request; cookies and the connection kept across the
// requests of one discovery.
TEST(FindServerWire, RequestBytes) {
  auto dirs = servers(2);
  auto hosts = servers(2, 10);
  dirs[0]->on("/servers/", status(404, "Not Found"));
  // The second directory lists itself first and last, and one of the two other hosts answers
  // "nope". The second directory is therefore pinged twice, on the connection that served the
  // list.
  Reply list = text(dirs[1]->host() + "," + hosts[0]->host() + "," + hosts[1]->host() + "," + dirs[1]->host());
  list.headers.push_back({"Set-Cookie", "route=r7; Path=/"});
  dirs[1]->on("/servers/", list);
  dirs[1]->on("/ping.html", text("OK"));
  hosts[0]->on("/ping.html", text("nope"));
  hosts[1]->on("/ping.html", text("OK"));

  FindServerClass find(hostsOf(dirs), kShort);
  EXPECT_EQ(find.getServer(), dirs[1]->host());
  EXPECT_EQ(find.getSiteServer(), dirs[1]->host());

  // Builds one expected request. Any extra header lines go between the request line and Host,
  // followed by the fixed Accept, Accept-Encoding and User-Agent lines.
  auto head = [](const LoopbackServer& s, const std::string& path, const std::string& extra) {
    return "GET " + path + " HTTP/1.1\r\n" + extra + "Host: " + s.host() +
           "\r\n"
           "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
           "Accept-Encoding: identity\r\n"
           "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n";
  };
  const std::string wsa = kWsaLine + "\r\n";
  EXPECT_EQ(dirs[0]->requests().at(0).raw, head(*dirs[0], "/servers/", ""));
  auto own = dirs[1]->requests();
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[0].raw, head(*dirs[1], "/servers/", ""));
  EXPECT_EQ(wsaLines(own[0]), 0);
  // The cookie goes back to the host that set it (libcurl puts it first).
  EXPECT_EQ(own[1].raw, "GET /ping.html HTTP/1.1\r\nCookie: route=r7\r\n" + head(*dirs[1], "/ping.html", wsa).substr(25));
  EXPECT_EQ(own[2].raw, own[1].raw);
  // All three requests to the second directory share connection 1, and that server saw only one
  // connection in total.
  for (const auto& r : own) EXPECT_EQ(r.connection, 1);
  EXPECT_EQ(dirs[1]->connectionCount(), 1);
  for (auto& h : hosts) {
    auto pings = h->requests();
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].raw, head(*h, "/ping.html", wsa));
  }
  for (const auto& r : own) EXPECT_EQ(wsaLines(r), r.target == "/ping.html" ? 1 : 0);
}

TEST(FindServer, CompiledInAddressesNeedNoTraffic) {
  // The default constructor uses the compiled-in addresses. Calling getSiteServer before any
  // discovery still returns an empty string without network traffic.
  FindServerClass find;
  EXPECT_EQ(find.getSiteServer(), "");
  EXPECT_EQ(korvalis::config::kPingToken.size(), 3u);
}
