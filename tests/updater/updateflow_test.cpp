// The update flow through its interfaces: fake system, discovery and UI; the
// real engine against a loopback server for the paths through an update check.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "flow_fixture.h"
#include "loopback_server.h"
#include "mxWebUpdate.h"
#include "packagecheck.h"
#include "temp_folder.h"
#include "updateflow.h"
#include "webupdateengine.h"

namespace korvalis::updater {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempFolder;
using test::writeFile;

// The program folder is given with a trailing separator.
fs::path withTrailingSeparator(const fs::path& folder) { return folder / ""; }

// This is how FakeUi::showError logs the download error text. Every failed-download expectation
// compares against it.
const std::string kError = std::string("error:") + kDownloadErrorText;

// Every visible effect in one ordered log.
struct FakeUi : FlowUi {
  // One ordered log of captions, messages, errors, reports and ends, together with the system
  // entries the fake system adds, lets each test check both order and count with one comparison.
  std::vector<std::string> log;
  std::string caption;
  // This flag is true only while runAside's work runs. The work runs synchronously here, so the
  // fakes can tell whether they are called from aside work.
  bool aside = false;
  int maximum = 100, position = 0;

  void setCaption(const std::string& text) override {
    caption = text;
    log.push_back("caption:" + text);
  }
  void setProgressMaximum(std::int32_t m) override { maximum = m; }
  void setProgressPosition(std::int32_t p) override {
    // ASSERT_LE returns from this void method on failure, leaving position unchanged. This checks
    // that the flow sets the maximum before any position beyond 100.
    ASSERT_LE(p, maximum) << "position set before its maximum";
    position = p;
  }
  void showMessage(const std::string& text) override { log.push_back("message:" + text); }
  void showError(const std::string& text) override { log.push_back("error:" + text); }
  void reportError(const std::string& text) override { log.push_back("report:" + text); }
  void requestEnd() override { log.push_back("end"); }
  void runAside(const std::function<void()>& work) override {
    aside = true;
    work();
    aside = false;
  }
};

// ui must point at the shared FakeUi before the flow runs, because writes, starts, extractions and
// signature fetches log through it. The FlowTest constructor sets it.
struct FakeSystem : FlowSystem {
  fs::path folder;
  std::vector<std::string> killed;
  // Holds the "version" key only when a test stores one. An absent key makes readProfileString
  // return the caller's default, while a stored "" is returned as "".
  std::map<std::string, std::string> versionKey;  // "version" -> value when present
  std::vector<std::string> written;
  std::optional<std::string> writeFails;
  std::optional<std::string> extractFails;
  bool clientStarts = true;
  std::map<std::string, std::string> signatures;  // by URL
  std::vector<std::string> signatureRequests;
  FakeUi* ui = nullptr;

  fs::path programFolder() override { return folder; }
  std::string clientImageName() override { return "Korvalis"; }
  std::int32_t killProcessesByName(const std::string& name) override {
    killed.push_back(name);
    return 0;
  }
  std::string readProfileString(const fs::path& file, const std::string& section, const std::string& key,
                                const std::string& def) override {
    EXPECT_EQ(file, folder / "settings.ini");
    EXPECT_EQ(section, "version");
    auto it = versionKey.find(key);
    return it == versionKey.end() ? def : it->second;
  }
  void writeProfileString(const fs::path& file, const std::string& section, const std::string& key,
                          const std::string& value) override {
    EXPECT_EQ(file, folder / "settings.ini");
    EXPECT_EQ(section + "/" + key, "version/version");
    // Throws before recording, so a failed write leaves `written` empty and logs no "written:"
    // entry.
    if (writeFails) throw std::runtime_error(*writeFails);
    written.push_back(value);
    ui->log.push_back("written:" + value);
  }
  bool startClient(const fs::path& f, const std::string& image, const std::string& server,
                   const std::string& site) override {
    EXPECT_EQ(f, folder);
    ui->log.push_back("start:" + image + " " + server + " " + site);
    return clientStarts;
  }
  void extractZipFile(const fs::path& archive, const fs::path& destination) override {
    EXPECT_EQ(destination, folder);
    // Logs the archive's file name and its whole content, so expectations check the exact bytes
    // that reached extraction. A configured failure is thrown only after the log entry.
    ui->log.push_back("extract:" + archive.filename().string() + ":" + readFile(archive));
    if (extractFails) throw std::runtime_error(*extractFails);
  }
  std::string fetchSignature(const std::string& url) override {
    // An unknown URL throws as a 404 would. Every request is recorded first, so tests can check
    // whether a signature was asked for at all.
    EXPECT_TRUE(ui->aside) << "the signature is fetched off the GUI thread";
    signatureRequests.push_back(url);
    auto it = signatures.find(url);
    if (it == signatures.end()) throw std::runtime_error("404 Not Found");
    return it->second;
  }
};

struct FakeDiscovery : ServerDiscovery {
  std::string server, site;
  FakeUi* ui = nullptr;
  std::vector<std::string> calls;
  std::string getServer() override {
    // Records the caption in effect when the server is looked up and whether the call came from
    // aside work.
    calls.push_back("getServer caption=" + ui->caption + (ui->aside ? " aside" : " gui"));
    return server;
  }
  std::string getSiteServer() override {
    calls.push_back("getSiteServer");
    return site;
  }
};

// Records what the flow asks of the engine, for the steps before the check.
struct RecordingEngine : UpdateEngine {
  std::vector<std::string> calls;
  void setInstalledVersion(const std::string& v) override { calls.push_back("version=" + v); }
  void setURL(const std::string& u) override { calls.push_back("url=" + u); }
  void setTargetFolder(const std::string& f) override { calls.push_back("target=" + f); }
  void checkForAnUpdate() override { calls.push_back("check"); }
  std::string productVersion() const override { return {}; }
  std::string updateURL() const override { return {}; }
  bool downloadResult() const override { return false; }
};

class FlowTest : public ::testing::Test {
 protected:
  FlowTest() {
    // The folder is stored with a trailing separator, so the "target=" call and the startClient
    // check expect the same form.
    system.folder = withTrailingSeparator(temp.path());
    system.ui = &ui;
    discovery.ui = &ui;
    // Discovery reports the loopback server as the game server, so the real engine fetches
    // webupdate.php and the package from it.
    discovery.server = web.host();
    discovery.site = "127.0.0.9:8080";
  }

  void runWith(UpdateEngine& engine) {
    // emplace destroys any flow from an earlier pass of the test's loop before building the new
    // one. FormCreate must come before FormShow.
    flow.emplace(system, discovery, engine, ui);
    flow->FormCreate();
    flow->FormShow();
  }
  // The whole run with the real engine bound to the flow.
  void run() {
    // The adapter needs the flow and the flow needs the adapter, so the flow is built with the
    // adapter first and then bound to it. The fixture's TmxWebUpdate is reused by every run() in
    // one test.
    WebUpdateEngine adapter(engine);
    flow.emplace(system, discovery, adapter, ui);
    adapter.bind(*flow);
    flow->FormCreate();
    flow->FormShow();
  }

  // The page names the product Korvalis and points mxDownload at /pkg.zip on the loopback server.
  // clientName sets the name the package is saved under.
  std::string page(const std::string& version, const std::string& clientName = "pkg.zip") const {
    return "<html><head>\n"
           "<META NAME=\"mxProduct\" CONTENT=\"Korvalis\">\n"
           "<META NAME=\"mxVersion\" CONTENT=\"" + version + "\">\n"
           "<META NAME=\"mxDownload\" CONTENT=\"" + web.url("/pkg.zip") + "\">\n"
           "<META NAME=\"mxClientSideName\" CONTENT=\"" + clientName + "\">\n"
           "</head><body>Korvalis</body></html>\n";
  }
  // Registers both the update page and a zip reply carrying kPackage. A later web.on for the same
  // path replaces it, which the transfer-failure test relies on.
  void offer(const std::string& version, const std::string& clientName = "pkg.zip") {
    test::Reply reply;
    reply.body = page(version, clientName);
    web.on("/webupdate.php", reply);
    test::Reply package;
    package.headers = {{"Content-Type", "application/zip"}};
    package.body = kPackage;
    web.on("/pkg.zip", package);
  }
  // The signature URL is the package URL plus ".minisig". FakeSystem's signature map is keyed by
  // exactly this string.
  std::string sigURL() const { return web.url("/pkg.zip") + ".minisig"; }
  // A package signed by `key` for the flow's signature source.
  void sign(const flowtest::MinisignKey& key, const std::string& comment) {
    // Signs a copy in the separate signing folder, so signing never adds files to the program
    // folder that folderListing compares.
    const fs::path file = signing.path() / "pkg.zip";
    writeFile(file, kPackage);
    system.signatures[sigURL()] = key.sign(file, comment);
  }
  // The expected log entry for starting the client with the discovered game and site servers.
  std::string start() const { return "start:Korvalis " + web.host() + " 127.0.0.9:8080"; }

  std::vector<std::string> folderListing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp.path()))
      names.push_back(entry.path().filename().string() + "=" + readFile(entry.path()));
    std::sort(names.begin(), names.end());
    return names;
  }

  // The explicit length keeps the bytes after the embedded '\0', so the package is handled as raw
  // bytes and not as a C string.
  const std::string kPackage = std::string("PK\x03\x04 package bytes\0 and more", 30);

  TempFolder temp;
  TempFolder signing{"flowsign"};
  test::LoopbackServer web;
  FakeUi ui;
  FakeSystem system;
  FakeDiscovery discovery;
  TmxWebUpdate engine;
  // Declared last, so the flow is destroyed before the engine, fakes and servers it refers to.
  std::optional<UpdateFlow> flow;
};

TEST_F(FlowTest, CreationReadsTheInstalledVersionAndTerminatesClients) {
  struct Case {
    std::optional<std::string> stored;
    std::string installed;
  };
  // With no stored key the installed version defaults to "0.1". A stored "1.5" is passed on as is,
  // and a stored empty string stays empty.
  for (const Case& c : {Case{std::nullopt, "0.1"}, Case{"1.5", "1.5"}, Case{"", ""}}) {
    SCOPED_TRACE(c.installed);
    system.versionKey.clear();
    system.killed.clear();
    if (c.stored) system.versionKey["version"] = *c.stored;
    RecordingEngine recording;
    UpdateFlow f(system, discovery, recording, ui);
    f.FormCreate();
    EXPECT_EQ(recording.calls, std::vector<std::string>{"version=" + c.installed});
    EXPECT_EQ(system.killed, std::vector<std::string>{"Korvalis"});
    EXPECT_FALSE(f.downloadErrorShown());
  }
}

TEST_F(FlowTest, ShowFindsTheServerOffTheGuiThreadWithTheCaptionUpThenChecks) {
  RecordingEngine recording;
  runWith(recording);
  EXPECT_EQ(discovery.calls,
            (std::vector<std::string>{std::string("getServer caption=") + kSearchingCaption + " aside", "getSiteServer"}));
  EXPECT_EQ(recording.calls,
            (std::vector<std::string>{"version=0.1", "url=http://" + web.host() + "/webupdate.php",
                                      "target=" + withTrailingSeparator(temp.path()).string(), "check"}));
  EXPECT_EQ(flow->serverHost(), web.host());
  EXPECT_EQ(flow->siteServerHost(), "127.0.0.9:8080");
}

// Without a server, the engine gets only the installed version from FormCreate. No client starts
// and no error is logged.
TEST_F(FlowTest, NoServerShowsOneMessageAndEndsWithoutCheckOrClient) {
  discovery.server.clear();
  discovery.site.clear();
  RecordingEngine recording;
  runWith(recording);
  EXPECT_EQ(ui.log, (std::vector<std::string>{std::string("caption:") + kSearchingCaption,
                                              std::string("message:") + kNoServerText, "end"}));
  EXPECT_EQ(recording.calls, std::vector<std::string>{"version=0.1"});
}

TEST_F(FlowTest, UnusablePageShowsOneErrorAndStartsTheClientOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> body;  // nullopt: the page answers 404
  };
  // The first case registers no page, so it relies on running before any /webupdate.php reply
  // exists. Later cases overwrite the reply.
  const Case cases[] = {
      {"page missing", std::nullopt},
      {"no product name", "<META NAME=\"mxVersion\" CONTENT=\"9.0\">\n"},
      {"no version", "<META NAME=\"mxProduct\" CONTENT=\"Korvalis\">\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui.log.clear();
    if (c.body) {
      test::Reply reply;
      reply.body = *c.body;
      web.on("/webupdate.php", reply);
    }
    run();
    // This failure path logs one "end". The paths that reach the client after a completed check
    // log two.
    EXPECT_EQ(ui.log, (std::vector<std::string>{std::string("caption:") + kSearchingCaption, kError, start(), "end"}));
    EXPECT_TRUE(flow->downloadErrorShown());
  }
}

// An offered version equal to the installed 1.2 is not newer, so the package is never requested.
TEST_F(FlowTest, NotNewerStartsTheClientWithoutMessage) {
  system.versionKey["version"] = "1.2";
  offer("1.2");
  run();
  EXPECT_EQ(ui.log, (std::vector<std::string>{std::string("caption:") + kSearchingCaption, start(), "end", "end"}));
  EXPECT_TRUE(web.requestsFor("/pkg.zip").empty());
}

// Without publisher.pub no signature is fetched. The downloaded package overwrites the older
// pkg.zip and is passed to extraction. The progress maximum and final position both equal the
// package size in bytes.
TEST_F(FlowTest, NewerWithoutKeyIsInstalledRecordedAndStarted) {
  offer("1.3");
  writeFile(temp.path() / "pkg.zip", "an older package");
  run();
  EXPECT_EQ(ui.log, (std::vector<std::string>{std::string("caption:") + kSearchingCaption,
                                              "extract:pkg.zip:" + kPackage, "written:1.3", start(), "end", "end"}));
  EXPECT_EQ(readFile(temp.path() / "pkg.zip"), kPackage) << "the package stays, replacing the older one";
  EXPECT_EQ(ui.maximum, static_cast<int>(kPackage.size()));
  EXPECT_EQ(ui.position, static_cast<int>(kPackage.size()));
  EXPECT_TRUE(system.signatureRequests.empty());
}

TEST_F(FlowTest, NewerWithGoodSignatureIsInstalled) {
  flowtest::MinisignKey key(signing.path());
  writeFile(temp.path() / "publisher.pub", key.publicKeyText());
  offer("1.3");
  // Both comments contain "version:1.3" as a whole token. The second has it after a tab-separated
  // timestamp and file token.
  for (const char* comment : {"version:1.3", "timestamp:1700000000\tfile:pkg.zip version:1.3"}) {
    SCOPED_TRACE(comment);
    ui.log.clear();
    sign(key, comment);
    run();
    EXPECT_EQ(ui.log, (std::vector<std::string>{std::string("caption:") + kSearchingCaption,
                                                "extract:pkg.zip:" + kPackage, "written:1.3", start(), "end", "end"}));
    EXPECT_EQ(system.signatureRequests.back(), sigURL());
    // After a verified install the folder holds exactly the signature, the package and the key
    // file. Both the signature and the package keep their served bytes.
    EXPECT_EQ(folderListing(), (std::vector<std::string>{"pkg.zip.minisig=" + system.signatures[sigURL()],
                                                         "pkg.zip=" + kPackage,
                                                         "publisher.pub=" + key.publicKeyText()}));
  }
}

TEST_F(FlowTest, RejectedPackageTakesTheFailedDownloadPathAndTouchesNothing) {
  flowtest::MinisignKey key(signing.path());
  flowtest::MinisignKey stranger(signing.path(), "stranger");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string clientName = "pkg.zip";
  };
  // "version:1.30" checks that "version:1.3" is not accepted as a prefix. "named like the client"
  // saves under the client's image name, and a snapshot check confirms the existing client file is
  // not replaced.
  const std::vector<Case> cases = {
      {"another publisher's key", [&] { sign(stranger, "version:1.3"); }},
      {"signed for an older version", [&] { sign(key, "version:1.2"); }},
      {"version token only as a prefix", [&] { sign(key, "version:1.30"); }},
      {"no signature published", [&] { system.signatures.clear(); }},
      {"garbage signature", [&] { system.signatures[sigURL()] = "not a signature\n"; }},
      {"unreadable key file", [&] {
         // A valid signature paired with a key file that cannot be parsed must still fail.
         sign(key, "version:1.3");
         writeFile(temp.path() / "publisher.pub", "garbage");
       }},
      // Downloaded under the client's own name, it must not replace the client.
      {"named like the client", [&] { sign(stranger, "version:1.3"); }, "Korvalis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui.log.clear();
    // Every case starts with no published signature and a fresh key file, client file and older
    // package. Each case's arrange step then adds only its own difference.
    system.signatures.clear();
    writeFile(temp.path() / "publisher.pub", key.publicKeyText());
    writeFile(temp.path() / "Korvalis", "the client");
    writeFile(temp.path() / "pkg.zip", "an older package");
    offer("1.3", c.clientName);
    c.arrange();
    // The snapshot is taken after arrange, so any file the failed run creates, removes or changes
    // shows up as a difference.
    const auto before = folderListing();
    run();
    EXPECT_EQ(ui.log, (std::vector<std::string>{std::string("caption:") + kSearchingCaption, kError, start(), "end"}));
    EXPECT_EQ(folderListing(), before);
    EXPECT_TRUE(system.written.empty());
  }
}

TEST_F(FlowTest, VerifiedPackageThatCannotBeSavedIsAFailedDownload) {
  flowtest::MinisignKey key(signing.path());
  writeFile(temp.path() / "publisher.pub", key.publicKeyText());
  offer("1.3");
  sign(key, "version:1.3");
  // A directory with content sits where pkg.zip would be saved, so saving fails after
  // verification. Neither the directory nor a leftover pkg.zip.unverified may result.
  fs::create_directories(temp.path() / "pkg.zip" / "in the way");
  run();
  EXPECT_EQ(ui.log, (std::vector<std::string>{std::string("caption:") + kSearchingCaption, kError, start(), "end"}));
  EXPECT_TRUE(fs::is_directory(temp.path() / "pkg.zip" / "in the way"));
  EXPECT_FALSE(fs::exists(temp.path() / "pkg.zip.unverified"));
}

TEST_F(FlowTest, TamperedPackageIsRejected) {
  flowtest::MinisignKey key(signing.path());
  writeFile(temp.path() / "publisher.pub", key.publicKeyText());
  offer("1.3");
  const fs::path original = signing.path() / "original.zip";
  // The signature covers kPackage plus one byte, so the served package does not match it.
  writeFile(original, kPackage + "x");  // the publisher signed other bytes
  system.signatures[sigURL()] = key.sign(original, "version:1.3");
  run();
  EXPECT_EQ(ui.log, (std::vector<std::string>{std::string("caption:") + kSearchingCaption, kError, start(), "end"}));
  EXPECT_FALSE(fs::exists(temp.path() / "pkg.zip"));
}

// Checked with and without a key file. A failed transfer must not fetch a signature, write the
// version or change the folder.
TEST_F(FlowTest, FailedPackageTransferShowsOneErrorAndUnpacksNothing) {
  for (bool withKey : {false, true}) {
    SCOPED_TRACE(withKey ? "with key" : "without key");
    ui.log.clear();
    flowtest::MinisignKey key(signing.path());
    if (withKey) writeFile(temp.path() / "publisher.pub", key.publicKeyText());
    writeFile(temp.path() / "pkg.zip", "an older package");
    offer("1.3");
    test::Reply broken;
    broken.body = kPackage;
    // The package reply is cut off early by the loopback server, so the transfer fails.
    broken.closeAfter = 5;
    web.on("/pkg.zip", broken);
    const auto before = folderListing();
    run();
    EXPECT_EQ(ui.log, (std::vector<std::string>{std::string("caption:") + kSearchingCaption, kError, start(), "end"}));
    EXPECT_EQ(folderListing(), before);
    EXPECT_TRUE(system.written.empty());
    EXPECT_TRUE(system.signatureRequests.empty());
  }
}

// An extraction error is reported, not shown as a download error. The run then ends without
// writing the version or starting the client.
TEST_F(FlowTest, InstallErrorIsReportedAndEndsTheRunWithoutClient) {
  offer("1.3");
  system.extractFails = "entry 'a/../../x' lies outside the program folder";
  run();
  EXPECT_EQ(ui.log, (std::vector<std::string>{std::string("caption:") + kSearchingCaption,
                                              "extract:pkg.zip:" + kPackage,
                                              "report:entry 'a/../../x' lies outside the program folder", "end"}));
  EXPECT_TRUE(system.written.empty());

  ui.log.clear();
  system.extractFails.reset();
  // A failed version write after a successful extraction ends the same way, with the write's
  // message reported.
  system.writeFails = "settings.ini: permission denied";
  run();
  EXPECT_EQ(ui.log, (std::vector<std::string>{std::string("caption:") + kSearchingCaption,
                                              "extract:pkg.zip:" + kPackage, "report:settings.ini: permission denied",
                                              "end"}));
}

// When startClient returns false, the cannot-start message follows the start entry. This happens
// both after a not-newer check and after a failed page fetch.
TEST_F(FlowTest, ClientThatCannotStartGetsItsMessage) {
  system.clientStarts = false;
  const std::string cannot = std::string("message:") + kCannotStartText;
  system.versionKey["version"] = "1.2";
  offer("1.2");
  run();
  EXPECT_EQ(ui.log, (std::vector<std::string>{std::string("caption:") + kSearchingCaption, start(), cannot, "end",
                                              "end"}));

  ui.log.clear();
  web.on("/webupdate.php", test::Reply{.status = 500, .reason = "Internal Server Error"});
  run();
  EXPECT_EQ(ui.log, (std::vector<std::string>{std::string("caption:") + kSearchingCaption, kError, start(), cannot,
                                              "end"}));
}

// A match needs the whole whitespace-separated token. A longer value, a longer word containing it,
// or empty text does not match.
TEST(PackageCheck, VersionTokenMatchesWholeWordsOnly) {
  EXPECT_TRUE(hasToken("version:1.2", "version:1.2"));
  EXPECT_TRUE(hasToken("timestamp:1\tfile:p.zip  version:1.2\n", "version:1.2"));
  EXPECT_FALSE(hasToken("version:1.20", "version:1.2"));
  EXPECT_FALSE(hasToken("oldversion:1.2", "version:1.2"));
  EXPECT_FALSE(hasToken("", "version:1.2"));
}

// A missing file gives nullopt. A readable file gives its content. A 10000-byte file or a
// directory in its place gives "", which means present but unusable.
TEST(PackageCheck, KeyFileAbsentOrUnusable) {
  TempFolder temp;
  EXPECT_EQ(readPublisherKey(temp.path()), std::nullopt);
  writeFile(temp.path() / "publisher.pub", "key text\n");
  EXPECT_EQ(readPublisherKey(temp.path()), std::optional<std::string>("key text\n"));
  writeFile(temp.path() / "publisher.pub", std::string(10000, 'k'));
  EXPECT_EQ(readPublisherKey(temp.path()), std::optional<std::string>(""));
  fs::remove(temp.path() / "publisher.pub");
  fs::create_directory(temp.path() / "publisher.pub");
  EXPECT_EQ(readPublisherKey(temp.path()), std::optional<std::string>(""));
}

}  // namespace
}  // namespace korvalis::updater
