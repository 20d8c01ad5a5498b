/*
 * Checks the publisher's deployment outputs: the discovery files written into a folder, and the
 * nginx configuration rendered from an NginxDeployment. The host list and ping files are compared
 * byte for byte, and bad hosts must raise PublishError before any list is produced. The config is
 * searched for its access, rate and failing-listener rules. It is then handed to the real nginx
 * binary in test mode, so a syntax error shows up as a non-zero exit.
 */
#include "discoveryfiles.h"
#include "nginxconfig.h"
#include "publisherror.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

using namespace korvalis::publish;
namespace fs = std::filesystem;
using korvalis::test::readFile;
using korvalis::test::TempFolder;
using korvalis::test::writeFile;

TEST(DiscoveryFiles, HostListAndPingBodyAreExact) {
  TempFolder t;
  // Hosts are joined with commas in the order given, with no sorting and no trailing separator or
  // newline.
  writeDiscoveryFiles(t.path(), {"127.0.0.1:18090", "game.example.org", "127.0.0.2:18090"});
  EXPECT_EQ(readFile(t / "servers/index.txt"), "127.0.0.1:18090,game.example.org,127.0.0.2:18090");
  EXPECT_EQ(readFile(t / "ping.html"), "OK");
}

TEST(DiscoveryFiles, RefusesHostsThatWouldSplitOrBreakTheList) {
  // Each bad host is paired with a valid one, so the throw must come from that entry alone; the
  // streamed value names the failing case.
  for (const char* bad : {"", "a,b", "a b", "\"a\"", "http://a", "a/b", "a:", "-a"})
    EXPECT_THROW(renderHostList({"127.0.0.1:18090", bad}), PublishError) << bad;
  // An empty host list is refused as well.
  EXPECT_THROW(renderHostList({}), PublishError);
}

namespace {

// A valid deployment whose discovery, failing-discovery and game addresses are all distinct; the
// refusal test spoils one field of it at a time.
NginxDeployment deployment(const TempFolder& t) {
  NginxDeployment d;
  d.runtimeDir = t.path();
  d.siteDir = t / "site";
  d.discoveryListen = {"127.0.0.2:18072", "127.0.0.3:18073"};
  d.failingDiscoveryListen = {"127.0.0.1:18071"};
  d.gameListen = {"127.0.0.1:18090", "127.0.0.2:18090"};
  d.pingToken = "krv";
  d.packageRate = "300k";
  return d;
}

}  // namespace

TEST(NginxConfig, NginxAcceptsTheConfigAndEverythingStaysInTheRuntimeFolder) {
  TempFolder t;
  fs::create_directories(t / "site");
  fs::create_directories(t / "temp");
  const std::string conf = renderNginxConfig(deployment(t));
  EXPECT_NE(conf.find("if ($http_wsa != \"krv\") { return 403; }"), std::string::npos);
  EXPECT_NE(conf.find("limit_rate 300k;"), std::string::npos);
  EXPECT_NE(conf.find("listen 127.0.0.1:18071;\n    location / { return 503; }"), std::string::npos);
  EXPECT_NE(conf.find("wsa=\"$http_wsa\""), std::string::npos);
  // No path in the config may point outside the temp folder, so the check runs without system
  // folders.
  EXPECT_EQ(conf.find("/var/"), std::string::npos);
  writeFile(t / "nginx.conf", conf);
  // -t only tests the config, -p sets the prefix for relative paths and -e moves the error log
  // into the folder; all output goes to "out", so a failure prints nginx's own message.
  const std::string cmd = std::string(KORVALIS_NGINX) + " -q -t -p '" + t.path().string() + "/' -e '" +
                          (t / "error.log").string() + "' -c '" + (t / "nginx.conf").string() + "' >'" +
                          (t / "out").string() + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << readFile(t / "out");
}

TEST(NginxConfig, RefusesInputThatWouldChangeTheConfig) {
  TempFolder t;
  auto bad = [&](void (*spoil)(NginxDeployment&)) {
    NginxDeployment d = deployment(t);
    spoil(d);
    return d;
  };
  // A two-character token is refused, while the three-character one in the valid deployment is
  // accepted.
  EXPECT_THROW(renderNginxConfig(bad([](NginxDeployment& d) { d.pingToken = "kr"; })), PublishError);
  EXPECT_THROW(renderNginxConfig(bad([](NginxDeployment& d) { d.pingToken = "k\"; }"; })), PublishError);
  EXPECT_THROW(renderNginxConfig(bad([](NginxDeployment& d) { d.siteDir = "/tmp/a\";b"; })), PublishError);
  EXPECT_THROW(renderNginxConfig(bad([](NginxDeployment& d) { d.siteDir = "relative"; })), PublishError);
  EXPECT_THROW(renderNginxConfig(bad([](NginxDeployment& d) { d.runtimeDir = "/tmp/$x"; })), PublishError);
  EXPECT_THROW(renderNginxConfig(bad([](NginxDeployment& d) { d.gameListen = {"127.0.0.1:1;x"}; })), PublishError);
  EXPECT_THROW(renderNginxConfig(bad([](NginxDeployment& d) { d.gameListen = {"127.0.0.2:18072"}; })),
               PublishError);  // taken by a discovery address
  // A failing listener may not reuse a discovery address either.
  EXPECT_THROW(renderNginxConfig(bad([](NginxDeployment& d) { d.failingDiscoveryListen = {"127.0.0.3:18073"}; })),
               PublishError);
  EXPECT_THROW(renderNginxConfig(bad([](NginxDeployment& d) { d.packageRate = "fast"; })), PublishError);
}
