// Whole update checks against the loopback server: the events each outcome
// fires, redirections, where the package lands, and starting it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>

#include "loopback_server.h"
#include "mxWebUpdate.h"
#include "platform.h"
#include "signature_fixture.h"
#include "temp_folder.h"

using namespace korvalis;
using korvalis::test::LoopbackServer;
using korvalis::test::readFile;
using korvalis::test::Reply;
using korvalis::test::TempFolder;
using korvalis::test::writeFile;
using Events = std::vector<std::string>;

namespace {

// Builds one META tag ending in CRLF; for example metaLine("mxVersion", "1.1") yields <META
// NAME="mxVersion" CONTENT="1.1"> and then CRLF, and updatePage strings such lines together into
// an info page.
std::string metaLine(const std::string& name, const std::string& value) {
  return "<META NAME=\"" + name + "\" CONTENT=\"" + value + "\">\r\n";
}

// Sets only the body and keeps Reply's defaults for everything else; the tests rely on that
// default being a successful answer, since a package served this way downloads with ":ok".
Reply html(const std::string& body) {
  Reply r;
  r.body = body;
  return r;
}

// A reply with the given status and a small body "no", so a failure still carries content; the
// tests use 404, 500 and 503 as failed transfers and add a Location header to a 302 for the
// redirect row.
Reply status(int code) {
  Reply r;
  r.status = code;
  r.reason = "Status";
  r.body = "no";
  return r;
}

// An engine whose handlers append what fired, in order. Consecutive progress
// events collapse into one "Download": their number depends on chunking.
class RecordingEngine : public TmxWebUpdate {
 public:
  // Compared as a whole vector, so both the order and the number of entries matter.
  Events events;
  // Returned by ExecuteInfoDialog; false means the dialog was closed without OK, and the check
  // then stops after AfterShowInfo.
  bool dialogAnswer = true;
  // Returned by OpenPackage; false makes the engine fire OnCannotExecute, as
  // ShellFailureFiresCannotExecute expects.
  bool openAnswer = true;
  std::vector<std::string> opened;  // file + " " + parameters
  // Counts TerminateApplication calls, so a test can check that the application was asked to end
  // without ending the test process.
  int terminateRequests = 0;

  RecordingEngine() {
    // Consecutive progress reports collapse to one entry, so a whole transfer logs a single
    // "Download" however many chunks the server sends; a different event in between starts a new
    // entry.
    OnDownload = [this](TmxWebUpdate&, std::int32_t, std::int32_t) {
      if (events.empty() || events.back() != "Download") events.push_back("Download");
    };
    OnDownloadError = [this](TmxWebUpdate&) { events.push_back("DownloadError"); };
    OnNoUpdateFound = [this](TmxWebUpdate&) { events.push_back("NoUpdateFound"); };
    OnBeforeGetInfo = [this](TmxWebUpdate&) { events.push_back("BeforeGetInfo"); };
    OnAfterGetInfo = [this](TmxWebUpdate&) { events.push_back("AfterGetInfo"); };
    OnCannotExecute = [this](TmxWebUpdate&) { events.push_back("CannotExecute"); };
    // Only the first flag (show) is set, from showInfo; the second is left as the engine passed
    // it.
    OnBeforeShowInfo = [this](TmxWebUpdate&, bool& show, bool&) {
      events.push_back("BeforeShowInfo");
      show = showInfo;
    };
    OnAfterShowInfo = [this](TmxWebUpdate&, bool check) {
      events.push_back(std::string("AfterShowInfo:") + (check ? "checked" : "unchecked"));
    };
    OnBeforeDownload = [this](TmxWebUpdate&, const std::string& f) { events.push_back("BeforeDownload:" + f); };
    OnAfterDownload = [this](TmxWebUpdate& e, const std::string& f) {
      events.push_back("AfterDownload:" + f + (e.DownloadResult() ? ":ok" : ":failed"));
    };
    // The overwrite flag is changed only when setOverwrite holds a value; otherwise the engine's
    // own choice from uoOverwrite stands.
    OnClientFileExists = [this](TmxWebUpdate&, std::string& f, bool& overwrite) {
      events.push_back("ClientFileExists:" + f);
      if (setOverwrite) overwrite = *setOverwrite;
    };
    OnGetClientFileName = [this](TmxWebUpdate&, std::string& f) { events.push_back("GetClientFileName:" + f); };
    // With SetUp's version 1.0 and updatePage's default 1.1 this records
    // "UpdateAvailable:1.0->1.1".
    OnUpdateAvailable = [this](TmxWebUpdate&, const std::string& actual, const std::string& offered, bool& can) {
      events.push_back("UpdateAvailable:" + actual + "->" + offered);
      can = canUpdate;
    };
    TerminateApplication = [this] { ++terminateRequests; };
  }

  bool showInfo = false;  // what OnBeforeShowInfo answers
  bool canUpdate = true;  // what OnUpdateAvailable answers
  // Empty means the ClientFileExists handler records the event but leaves the overwrite flag
  // untouched.
  std::optional<bool> setOverwrite;

  using TmxWebUpdate::GetDefaultFileName;

 protected:
  // Always reports the check box as cleared, so every dialog path logs "AfterShowInfo:unchecked".
  bool ExecuteInfoDialog(bool& check) override {
    events.push_back("Dialog");
    check = false;
    return dialogAnswer;
  }
  // Records the call instead of starting anything; parameters come from the page's
  // mxRunParameters, so entries read like target() + " -x".
  bool OpenPackage(const std::string& file, const std::string& params) override {
    opened.push_back(file + " " + params);
    return openAnswer;
  }
};

class CheckTest : public ::testing::Test {
 public:
  // Installed version 1.0 makes updatePage's default 1.1 an update; files go to the per-test
  // temporary folder, and uoOverwrite lets repeated checks replace pkg.zip.
  void SetUp() override {
    engine.ProductInfo().SetURL(server.url("/webupdate.php"));
    engine.ProductInfo().SetVersion("1.0");
    engine.SetTargetFolder(platform::pathToUtf8(dir.path()));
    engine.SetOptions({uoTerminate, uoOverwrite});
  }

  // Product Korvalis, the given version, a download address on this same server, a client-side
  // name and run parameters -x; the final body line is what RedirectionChainUsesTheLastPage reads
  // back through Info().
  std::string updatePage(const std::string& version = "1.1", const std::string& name = "pkg.zip") {
    return "<html><head>\r\n" + metaLine("mxProduct", "Korvalis") + metaLine("mxVersion", version) +
           metaLine("mxDownload", server.url("/pkg.zip")) + metaLine("mxClientSideName", name) +
           metaLine("mxRunParameters", "-x") + "</head><body>New release</body></html>\r\n";
  }

  // The full path of `name` inside the test folder, in the form FileName() and the event strings
  // carry.
  std::string target(const std::string& name = "pkg.zip") const {
    return platform::pathToUtf8(dir.path() / name);
  }

  // The events of a check that reaches the download of `file`.
  Events untilDownload(const std::string& file) const {
    // The single "Download" between BeforeGetInfo and AfterGetInfo is the collapsed progress of
    // the info page fetch.
    return {"BeforeGetInfo", "Download", "AfterGetInfo", "UpdateAvailable:1.0->1.1", "BeforeShowInfo",
            "GetClientFileName:" + file};
  }

  // Takes `a` by value, so the caller's list is left unchanged.
  static Events join(Events a, const Events& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Members are built in declaration order and destroyed in reverse, so the engine goes before the
  // folder and the server.
  LoopbackServer server;
  TempFolder dir;
  RecordingEngine engine;
  // 200003 bytes, large enough to span several progress reports; half of it, 100001, is where the
  // interrupted transfer is cut.
  const std::string package = std::string(200000, 'P') + "end";
};

}  // namespace

TEST_F(CheckTest, NewerVersionDownloadsThePackage) {
  server.on("/webupdate.php", html(updatePage()));
  server.on("/pkg.zip", html(package));
  EXPECT_TRUE(engine.CheckForAnUpdate());
  EXPECT_EQ(engine.events, join(untilDownload(target()), {"BeforeDownload:" + target(), "Download",
                                                          "AfterDownload:" + target() + ":ok"}));
  EXPECT_EQ(readFile(dir.path() / "pkg.zip"), package);
  EXPECT_EQ(engine.FileName(), target());
  EXPECT_EQ(engine.ProductVersion(), "1.1");
  EXPECT_EQ(engine.RunParameters(), "-x");
  EXPECT_FALSE(engine.Active());
  // uoTerminate without uoRunUpdate ends nothing and starts nothing.
  EXPECT_EQ(engine.terminateRequests, 0);
  EXPECT_TRUE(engine.opened.empty());
  // Each transfer is a request of its own, on a connection of its own.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.connectionCount(), 2);
  // Nothing of the credentials reaches the wire.
  for (const auto& r : server.requests())
    for (const auto& line : r.headerLines) EXPECT_NE(line.rfind("Authorization", 0), 0u) << line;
}

TEST_F(CheckTest, OutcomeTable) {
  // Built once and captured by reference in the arranging lambdas.
  const std::string page = updatePage();
  // `events` is a function because several expected lists contain target(), which needs the
  // fixture.
  struct Row {
    const char* situation;
    std::function<void(CheckTest&)> arrange;
    bool result;
    std::function<Events(CheckTest&)> events;
  } rows[] = {
      {"page fetch fails", [](CheckTest& t) { t.server.on("/webupdate.php", status(404)); }, false,
       [](CheckTest&) { return Events{"BeforeGetInfo", "DownloadError", "AfterGetInfo", "DownloadError"}; }},
      {"server unreachable",
       [](CheckTest& t) { t.engine.ProductInfo().SetURL("http://127.0.0.1:1/webupdate.php"); }, false,
       [](CheckTest&) { return Events{"BeforeGetInfo", "DownloadError", "AfterGetInfo", "DownloadError"}; }},
      {"page lacks the product name",
       [](CheckTest& t) { t.server.on("/webupdate.php", html(metaLine("mxVersion", "2.0"))); }, false,
       [](CheckTest&) { return Events{"BeforeGetInfo", "Download", "AfterGetInfo", "DownloadError"}; }},
      {"page lacks the version",
       [](CheckTest& t) { t.server.on("/webupdate.php", html(metaLine("mxProduct", "K"))); }, false,
       [](CheckTest&) { return Events{"BeforeGetInfo", "Download", "AfterGetInfo", "DownloadError"}; }},
      {"not newer", [](CheckTest& t) { t.server.on("/webupdate.php", html(t.updatePage("1.0"))); }, false,
       [](CheckTest&) { return Events{"BeforeGetInfo", "Download", "AfterGetInfo", "NoUpdateFound"}; }},
      {"OnUpdateAvailable clears CanUpdate",
       [&](CheckTest& t) {
         t.server.on("/webupdate.php", html(page));
         // The check then ends right after UpdateAvailable, with no error event and no file name
         // asked for.
         t.engine.canUpdate = false;
       },
       false,
       [](CheckTest&) { return Events{"BeforeGetInfo", "Download", "AfterGetInfo", "UpdateAvailable:1.0->1.1"}; }},
      {"dialog closed without OK",
       [&](CheckTest& t) {
         t.server.on("/webupdate.php", html(page));
         t.engine.showInfo = true;
         // With the dialog shown and answered No, the check stops before GetClientFileName.
         t.engine.dialogAnswer = false;
       },
       false,
       [](CheckTest&) {
         return Events{"BeforeGetInfo", "Download", "AfterGetInfo", "UpdateAvailable:1.0->1.1", "BeforeShowInfo",
                       "Dialog", "AfterShowInfo:unchecked"};
       }},
      {"dialog closed with OK",
       [&](CheckTest& t) {
         t.server.on("/webupdate.php", html(page));
         t.server.on("/pkg.zip", html(t.package));
         // dialogAnswer stays true from the loop reset, so OK leads on to choosing the file and
         // downloading.
         t.engine.showInfo = true;
       },
       true,
       [](CheckTest& t) {
         return Events{"BeforeGetInfo",
                       "Download",
                       "AfterGetInfo",
                       "UpdateAvailable:1.0->1.1",
                       "BeforeShowInfo",
                       "Dialog",
                       "AfterShowInfo:unchecked",
                       "GetClientFileName:" + t.target(),
                       "BeforeDownload:" + t.target(),
                       "Download",
                       "AfterDownload:" + t.target() + ":ok"};
       }},
      {"package exists and overwriting is refused by the handler",
       [&](CheckTest& t) {
         t.server.on("/webupdate.php", html(page));
         t.server.on("/pkg.zip", html(t.package));
         // A file already present makes the engine consult OnClientFileExists before any transfer.
         writeFile(t.dir.path() / "pkg.zip", "old");
         // The loop sets uoOverwrite, yet the handler's refusal wins and no BeforeDownload
         // follows.
         t.engine.setOverwrite = false;
       },
       false,
       [](CheckTest& t) {
         return t.join(t.untilDownload(t.target()), {"ClientFileExists:" + t.target(), "DownloadError"});
       }},
      {"package exists, no uoOverwrite, no handler",
       [&](CheckTest& t) {
         t.server.on("/webupdate.php", html(page));
         t.server.on("/pkg.zip", html(t.package));
         writeFile(t.dir.path() / "pkg.zip", "old");
         // With no options and no handler, the engine fails at once without a ClientFileExists
         // event.
         t.engine.SetOptions({});
         // The loop puts the handler back from `saved` after this row.
         t.engine.OnClientFileExists = nullptr;
       },
       false, [](CheckTest& t) { return t.join(t.untilDownload(t.target()), {"DownloadError"}); }},
      {"package exists, handler allows overwriting",
       [&](CheckTest& t) {
         t.server.on("/webupdate.php", html(page));
         t.server.on("/pkg.zip", html(t.package));
         writeFile(t.dir.path() / "pkg.zip", "old");
         t.engine.SetOptions({});
         // The handler's permission replaces the missing uoOverwrite.
         t.engine.setOverwrite = true;
       },
       true,
       [](CheckTest& t) {
         return t.join(t.untilDownload(t.target()), {"ClientFileExists:" + t.target(), "BeforeDownload:" + t.target(),
                                                     "Download", "AfterDownload:" + t.target() + ":ok"});
       }},
      {"package transfer fails",
       [&](CheckTest& t) {
         t.server.on("/webupdate.php", html(page));
         // The failed transfer still fires AfterDownload, after its DownloadError.
         t.server.on("/pkg.zip", status(500));
       },
       false,
       [](CheckTest& t) {
         return t.join(t.untilDownload(t.target()),
                       {"BeforeDownload:" + t.target(), "DownloadError", "AfterDownload:" + t.target() + ":failed"});
       }},
      {"package answer redirects",
       [&](CheckTest& t) {
         t.server.on("/webupdate.php", html(page));
         // The 302 is not followed: /elsewhere.zip exists, yet the row expects a failed download.
         Reply moved = status(302);
         moved.headers.push_back({"Location", t.server.url("/elsewhere.zip")});
         t.server.on("/pkg.zip", moved);
         t.server.on("/elsewhere.zip", html(t.package));
       },
       false,
       [](CheckTest& t) {
         return t.join(t.untilDownload(t.target()),
                       {"BeforeDownload:" + t.target(), "DownloadError", "AfterDownload:" + t.target() + ":failed"});
       }},
  };
  // Each row starts from the same state: every setting a row may change is reset, and both
  // addresses answer 404 until the row registers its own replies.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.situation);
    engine.events.clear();
    engine.showInfo = false;
    engine.canUpdate = true;
    engine.dialogAnswer = true;
    engine.setOverwrite.reset();
    engine.ProductInfo().SetURL(server.url("/webupdate.php"));
    engine.SetOptions({uoTerminate, uoOverwrite});
    // Only rows that write pkg.zip themselves see the ClientFileExists path.
    std::filesystem::remove(dir.path() / "pkg.zip");
    server.on("/webupdate.php", status(404));
    server.on("/pkg.zip", status(404));
    // One row clears this handler, so it is saved here and put back after the row.
    auto saved = engine.OnClientFileExists;
    row.arrange(*this);
    EXPECT_EQ(engine.CheckForAnUpdate(), row.result);
    EXPECT_EQ(engine.events, row.events(*this));
    EXPECT_FALSE(engine.Active());
    engine.OnClientFileExists = saved;
  }
}

TEST_F(CheckTest, RefusedOrFailedDownloadLeavesTheExistingFile) {
  server.on("/webupdate.php", html(updatePage()));
  writeFile(dir.path() / "pkg.zip", "old package");
  // No uoOverwrite, and setOverwrite is empty, so the handler leaves the refusal in place.
  engine.SetOptions({});
  EXPECT_FALSE(engine.CheckForAnUpdate());
  EXPECT_EQ(readFile(dir.path() / "pkg.zip"), "old package");
  // The existing file is judged before any connection is made for the package.
  EXPECT_TRUE(server.requestsFor("/pkg.zip").empty());

  // An interrupted transfer: the server closes halfway through the body.
  engine.SetOptions({uoOverwrite});
  Reply cut = html(package);
  // 200003 / 2 = 100001 bytes reach the client before the server closes.
  cut.closeAfter = package.size() / 2;
  server.on("/pkg.zip", cut);
  engine.events.clear();
  EXPECT_FALSE(engine.CheckForAnUpdate());
  EXPECT_EQ(engine.events.back(), "AfterDownload:" + target() + ":failed");
  EXPECT_EQ(readFile(dir.path() / "pkg.zip"), "old package");
  // No partial file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A body that does not come with its announced length is a failure too.
  Reply stall = html(package);
  // After 1000 bytes the server stops sending but keeps the connection, so only a client-side
  // limit or the throw below ends the transfer.
  stall.stallAfter = 1000;
  server.on("/pkg.zip", stall);
  // Abort the stall from the progress handler instead of waiting for the client's own limit.
  engine.OnDownload = [](TmxWebUpdate&, std::int32_t, std::int32_t got) {
    // This replaces the recording handler, so no "Download" entries are logged here.
    if (got >= 1000) throw std::runtime_error("stop");  // the info page is smaller
  };
  EXPECT_FALSE(engine.CheckForAnUpdate());
  EXPECT_EQ(readFile(dir.path() / "pkg.zip"), "old package");
}

TEST_F(CheckTest, ProgressReportsAnnouncedTotalAndPumpsMessages) {
  server.on("/webupdate.php", html(updatePage()));
  Reply pkg = html(package);
  server.on("/pkg.zip", pkg);
  std::vector<std::pair<std::int32_t, std::int32_t>> progress;
  Events order;
  // Records every report, unlike the collapsing handler.
  engine.OnDownload = [&](TmxWebUpdate&, std::int32_t total, std::int32_t got) {
    progress.emplace_back(total, got);
    order.push_back("Download");
  };
  // Called after each progress report, which is what gives the strict alternation checked below.
  engine.ProcessMessages = [&] { order.push_back("Messages"); };
  ASSERT_TRUE(engine.CheckForAnUpdate());
  // At least one report per transfer and one message pump after each, across the page and the
  // package.
  ASSERT_GE(order.size(), 4u);
  // Even indexes must be "Download" and odd ones "Messages"; for example order[0] is a report and
  // order[1] its pump.
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i % 2 ? "Messages" : "Download") << i;
  const auto pageSize = static_cast<std::int32_t>(updatePage().size());
  // The first report already covers the whole info page, with the total and the received count
  // both equal to its size.
  EXPECT_EQ(progress.front(), std::make_pair(pageSize, pageSize));
  // The last report is the complete package, 200003 of 200003 bytes.
  EXPECT_EQ(progress.back(), std::make_pair(static_cast<std::int32_t>(package.size()),
                                            static_cast<std::int32_t>(package.size())));

  // No announced length: Total is 0.
  pkg.noLength = true;
  // Registers the modified reply again, now without a length header.
  server.on("/pkg.zip", pkg);
  progress.clear();
  ASSERT_TRUE(engine.CheckForAnUpdate());
  // Without an announced length the total stays 0 while the received count still reaches 200003.
  EXPECT_EQ(progress.back(), std::make_pair(0, static_cast<std::int32_t>(package.size())));
}

TEST_F(CheckTest, ExceptionFromProgressHandlerIsAFailedTransfer) {
  server.on("/webupdate.php", html(updatePage()));
  // Throwing from here fails the info fetch but does not leave CheckForAnUpdate.
  engine.OnDownload = [](TmxWebUpdate&, std::int32_t, std::int32_t) { throw std::runtime_error("boom"); };
  EXPECT_FALSE(engine.CheckForAnUpdate());
  // No "Download" entry because the throwing handler records nothing; the first DownloadError is
  // the failed fetch and the second the failed check.
  EXPECT_EQ(engine.events, (Events{"BeforeGetInfo", "DownloadError", "AfterGetInfo", "DownloadError"}));
}

TEST_F(CheckTest, ExceptionFromOtherHandlersLeavesTheCheckAndClearsActive) {
  server.on("/webupdate.php", html(updatePage()));
  engine.OnAfterGetInfo = [](TmxWebUpdate& e) {
    // Active is true while the check runs.
    EXPECT_TRUE(e.Active());
    throw std::runtime_error("from handler");
  };
  EXPECT_THROW(engine.CheckForAnUpdate(), std::runtime_error);
  EXPECT_FALSE(engine.Active());

  // One thrown from the error event itself is not swallowed by the fetch.
  server.on("/webupdate.php", status(404));
  engine.OnAfterGetInfo = nullptr;
  // Unlike one from OnDownload, this exception propagates to the caller.
  engine.OnDownloadError = [](TmxWebUpdate&) { throw std::logic_error("error handler"); };
  EXPECT_THROW(engine.CheckForAnUpdate(), std::logic_error);
  EXPECT_FALSE(engine.Active());
}

TEST_F(CheckTest, NestedCheckReturnsFalseSilently) {
  // Version 1.0 is not newer, so the outer check ends with NoUpdateFound.
  server.on("/webupdate.php", html(updatePage("1.0")));
  std::optional<bool> nested;
  engine.OnAfterGetInfo = [&](TmxWebUpdate& e) {
    const auto before = engine.events.size();
    // The inner call happens while the outer check is active; it must fire no event and send no
    // request.
    nested = e.CheckForAnUpdate();
    EXPECT_EQ(engine.events.size(), before);
  };
  EXPECT_FALSE(engine.CheckForAnUpdate());
  ASSERT_TRUE(nested.has_value());
  EXPECT_FALSE(*nested);
  // No "AfterGetInfo" appears because the replaced handler does not record it.
  EXPECT_EQ(engine.events, (Events{"BeforeGetInfo", "Download", "NoUpdateFound"}));
  EXPECT_EQ(server.requestsFor("/webupdate.php").size(), 1u);
}

TEST_F(CheckTest, AbortBeforeTheFirstCheckFailsEveryCheck) {
  server.on("/webupdate.php", html(updatePage()));
  server.on("/pkg.zip", html(package));
  // The aborted state persists: both checks below fail after fetching the page, and the package is
  // never requested.
  engine.Abort();
  for (int i = 0; i < 2; ++i) {
    engine.events.clear();
    EXPECT_FALSE(engine.CheckForAnUpdate());
    EXPECT_EQ(engine.events, (Events{"BeforeGetInfo", "Download", "AfterGetInfo", "DownloadError"}));
  }
  // The info page is still fetched on each check.
  EXPECT_EQ(server.requestsFor("/webupdate.php").size(), 2u);
  EXPECT_TRUE(server.requestsFor("/pkg.zip").empty());
}

TEST_F(CheckTest, AbortDuringThePackageTransfer) {
  server.on("/webupdate.php", html(updatePage()));
  server.on("/pkg.zip", html(package));
  // Aborting here fails the package transfer without a DownloadError event, unlike a server
  // failure.
  engine.OnBeforeDownload = [](TmxWebUpdate& e, const std::string&) { e.Abort(); };
  EXPECT_FALSE(engine.CheckForAnUpdate());
  EXPECT_EQ(engine.events.back(), "AfterDownload:" + target() + ":failed");
  EXPECT_EQ(std::count(engine.events.begin(), engine.events.end(), "DownloadError"), 0);
}

TEST_F(CheckTest, RedirectionChainUsesTheLastPage) {
  // The first page's author and client name must not survive; only the last page in the chain
  // supplies values.
  server.on("/webupdate.php", html(metaLine("mxProduct", "First") + metaLine("mxVersion", "9.9") +
                                   metaLine("mxAuthor", "first") + metaLine("mxClientSideName", "first.zip") +
                                   metaLine("mxRedirection", server.url("/second.php"))));
  server.on("/second.php", html(updatePage()));
  server.on("/pkg.zip", html(package));
  EXPECT_TRUE(engine.CheckForAnUpdate());
  EXPECT_EQ(engine.ProductName(), "Korvalis");
  EXPECT_EQ(engine.ProductVersion(), "1.1");
  EXPECT_EQ(engine.Author(), "");
  // Empty once the chain reaches a page that does not redirect.
  EXPECT_EQ(engine.RedirectionURL(), "");
  EXPECT_EQ(engine.FileName(), target());
  // The last stored line is the final page's last line, without its CRLF.
  EXPECT_EQ(engine.Info().back(), "</head><body>New release</body></html>");
}

TEST_F(CheckTest, FailingSecondPageLeavesRedirectionUrlAtTheTarget) {
  server.on("/webupdate.php", html(metaLine("mxProduct", "First") + metaLine("mxVersion", "9.9") +
                                   metaLine("mxRedirection", server.url("/second.php"))));
  // The second fetch fails, so its address stays in RedirectionURL and the first page's values are
  // discarded.
  server.on("/second.php", status(503));
  EXPECT_FALSE(engine.CheckForAnUpdate());
  EXPECT_EQ(engine.events, (Events{"BeforeGetInfo", "Download", "DownloadError", "AfterGetInfo", "DownloadError"}));
  EXPECT_EQ(engine.RedirectionURL(), server.url("/second.php"));
  EXPECT_EQ(engine.ProductName(), "");
  EXPECT_EQ(engine.ProductVersion(), "");
}

TEST_F(CheckTest, RedirectCycleEndsAtTheLimit) {
  // Each page is complete in itself but redirects to the other, so only the page limit ends the
  // loop.
  server.on("/a.php", html(updatePage() + metaLine("mxRedirection", server.url("/b.php"))));
  server.on("/b.php", html(updatePage() + metaLine("mxRedirection", server.url("/a.php"))));
  engine.ProductInfo().SetURL(server.url("/a.php"));
  EXPECT_FALSE(engine.CheckForAnUpdate());
  EXPECT_EQ(engine.events, (Events{"BeforeGetInfo", "Download", "DownloadError", "AfterGetInfo", "DownloadError"}));
  // The total request count across both pages equals kMaxInfoPages.
  EXPECT_EQ(server.requestsFor("/a.php").size() + server.requestsFor("/b.php").size(),
            static_cast<std::size_t>(TmxWebUpdate::kMaxInfoPages));
  EXPECT_FALSE(engine.Active());
}

TEST_F(CheckTest, OnlyWebSchemesAreFetched) {
  TempFolder secrets;
  // A local file holding valid META tags; its values must never reach the engine.
  writeFile(secrets.path() / "secret.txt", metaLine("mxProduct", "Local") + metaLine("mxVersion", "9"));
  const std::string fileUrl = "file://" + platform::pathToUtf8(secrets.path() / "secret.txt");

  server.on("/webupdate.php", html(metaLine("mxRedirection", fileUrl)));
  EXPECT_FALSE(engine.CheckForAnUpdate());
  EXPECT_EQ(engine.events, (Events{"BeforeGetInfo", "Download", "DownloadError", "AfterGetInfo", "DownloadError"}));
  EXPECT_EQ(engine.ProductName(), "");

  // A package address with another scheme fails the same way, and nothing is written.
  std::string page = updatePage();
  // Replaces the download address in the page with the file address.
  page.replace(page.find(server.url("/pkg.zip")), server.url("/pkg.zip").size(), fileUrl);
  server.on("/webupdate.php", html(page));
  engine.events.clear();
  EXPECT_FALSE(engine.CheckForAnUpdate());
  EXPECT_EQ(engine.events, join(untilDownload(target()), {"BeforeDownload:" + target(), "DownloadError",
                                                          "AfterDownload:" + target() + ":failed"}));
  // A refused scheme creates no file, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pkg.zip"));
}

TEST_F(CheckTest, OversizedInfoPageIsAFailedFetch) {
  Reply big;
  // One byte over the limit; a "Download" event still fires before the fetch is rejected.
  big.generatedSize = TmxWebUpdate::kMaxInfoPageBytes + 1;
  server.on("/webupdate.php", big);
  EXPECT_FALSE(engine.CheckForAnUpdate());
  EXPECT_EQ(engine.events, (Events{"BeforeGetInfo", "Download", "DownloadError", "AfterGetInfo", "DownloadError"}));
}

TEST_F(CheckTest, ClientFileNamesLandDirectlyInTheFolder) {
  const char* names[] = {"..\\x.zip", "a/b/c.zip", "C:x.zip", "../x.zip", "/etc/x.zip", "d:\\dir\\x.zip"};
  server.on("/pkg.zip", html(package));
  for (const char* name : names) {
    SCOPED_TRACE(name);
    TempFolder folder;
    engine.SetTargetFolder(platform::pathToUtf8(folder.path()));
    server.on("/webupdate.php", html(updatePage("1.1", name)));
    ASSERT_TRUE(engine.CheckForAnUpdate());
    std::string leaf = name;
    // Keeps what follows the last '\\', '/' or ':'; every name here contains one, so
    // "d:\\dir\\x.zip" and "C:x.zip" both become "x.zip".
    leaf = leaf.substr(leaf.find_last_of("\\/:") + 1);
    EXPECT_EQ(engine.FileName(), platform::pathToUtf8(folder.path() / leaf));
    EXPECT_EQ(readFile(folder.path() / leaf), package);
    // Exactly one entry: no subfolder is created and nothing lands outside the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
  }
}

TEST_F(CheckTest, ClientFileNameWithoutANamePartIsAFailedDownload) {
  server.on("/pkg.zip", html(package));
  // None of these has a file name after its last separator.
  for (const char* name : {"", "..", "sub/", "a\\.."}) {
    SCOPED_TRACE(name);
    TempFolder outer;
    // A nested folder lets the test see writes one level up.
    const auto folder = outer.path() / "in";
    std::filesystem::create_directory(folder);
    engine.SetTargetFolder(platform::pathToUtf8(folder));
    server.on("/webupdate.php", html(updatePage("1.1", name)));
    engine.events.clear();
    EXPECT_FALSE(engine.CheckForAnUpdate());
    // Exactly one DownloadError per check.
    EXPECT_EQ(std::count(engine.events.begin(), engine.events.end(), "DownloadError"), 1);
    // Nothing written in the folder, nor beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outer.path()), {}), 1);
  }
}

TEST_F(CheckTest, FolderWithOrWithoutTrailingSeparator) {
  const std::string folder = platform::pathToUtf8(dir.path());
  server.on("/webupdate.php", html(updatePage("1.1", "p.zip")));
  engine.CheckForAnUpdate();  // reads ClientFileName
  // Exactly one "/" joins folder and name either way, for example folder + "/" gives folder +
  // "/p.zip".
  for (const std::string& f : {folder, folder + "/"}) {
    engine.SetTargetFolder(f);
    EXPECT_EQ(engine.GetDefaultFileName(), folder + "/p.zip") << f;
  }
}

TEST_F(CheckTest, EmptyOrMissingTargetFolderFallsBackToTheTemporaryFolder) {
  TempFolder temp;
  // TMPDIR points at a fresh folder, where the package is then expected to land.
  ASSERT_EQ(::setenv("TMPDIR", temp.path().c_str(), 1), 0);
  server.on("/webupdate.php", html(updatePage()));
  server.on("/pkg.zip", html(package));
  for (const std::string& folder : {std::string(), platform::pathToUtf8(dir.path() / "missing")}) {
    SCOPED_TRACE(folder);
    engine.SetTargetFolder(folder);
    ASSERT_TRUE(engine.CheckForAnUpdate());
    // The name is appended directly, so the temporary folder's string ends with a separator.
    EXPECT_EQ(engine.FileName(), platform::pathToUtf8(platform::tempFolder()) + "pkg.zip");
    EXPECT_EQ(readFile(temp.path() / "pkg.zip"), package);
    // A missing target folder is not created.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  }
  ::unsetenv("TMPDIR");
}

TEST_F(CheckTest, HandlerMayRenameThePackage) {
  server.on("/webupdate.php", html(updatePage()));
  server.on("/pkg.zip", html(package));
  // The handler may replace the path outright; only the new file is written.
  engine.OnGetClientFileName = [&](TmxWebUpdate&, std::string& f) { f = target("renamed.zip"); };
  ASSERT_TRUE(engine.CheckForAnUpdate());
  EXPECT_EQ(engine.FileName(), target("renamed.zip"));
  EXPECT_EQ(readFile(dir.path() / "renamed.zip"), package);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pkg.zip"));
}

class RunUpdateTest : public CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    // No uoOverwrite, so each check below needs pkg.zip absent, or the options changed.
    engine.SetOptions({uoRunUpdate, uoTerminate});
    server.on("/webupdate.php", html(updatePage()));
    server.on("/pkg.zip", html(package));
    engine.SetPublicKey(key.publicKeyText());
    // Signs an identical copy of the package, so the signature matches the served bytes; the
    // copy's folder goes away at the end of SetUp and only the signature text is kept.
    TempFolder signing;
    writeFile(signing.path() / "pkg.zip", package);
    signature = key.sign(signing.path() / "pkg.zip", true, "version:1.1");
  }

  // Events of a check whose package downloaded successfully.
  Events afterDownload() const {
    return join(untilDownload(target()),
                {"BeforeDownload:" + target(), "Download", "AfterDownload:" + target() + ":ok"});
  }

  korvalis::test::SigningKey key = korvalis::test::SigningKey::make();
  std::string signature;
};

TEST_F(RunUpdateTest, VerifiedPackageIsOpenedAndTheApplicationAskedToEnd) {
  // The signature is served at the package address with ".minisig" appended.
  server.on("/pkg.zip.minisig", html(signature));
  EXPECT_TRUE(engine.CheckForAnUpdate());
  EXPECT_EQ(engine.events, afterDownload());
  EXPECT_EQ(engine.opened, (std::vector<std::string>{target() + " -x"}));
  EXPECT_EQ(engine.terminateRequests, 1);

  // uoRunUpdate alone starts the package but asks nothing more.
  engine.SetOptions({uoRunUpdate, uoOverwrite});
  engine.events.clear();
  EXPECT_TRUE(engine.CheckForAnUpdate());
  EXPECT_EQ(engine.opened.size(), 2u);
  EXPECT_EQ(engine.terminateRequests, 1);
}

TEST_F(RunUpdateTest, UnverifiedPackageIsNeverOpened) {
  const auto other = korvalis::test::SigningKey::make();
  std::string tampered = signature;
  struct Case {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"no key", [&] { engine.SetPublicKey(""); }},
      {"no signature", [&] { server.on("/pkg.zip.minisig", status(404)); }},
      {"wrong key", [&] { engine.SetPublicKey(other.publicKeyText()); }},
      {"garbled signature", [&] { server.on("/pkg.zip.minisig", html("untrusted comment: x\n???\n")); }},
      {"signature of another file",
       [&] {
         TempFolder d;
         writeFile(d.path() / "f", package + "!");
         server.on("/pkg.zip.minisig", html(key.sign(d.path() / "f", true, "version:1.1")));
       }},
  };
  // Each case starts from a valid key and signature, then breaks one thing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine.events.clear();
    std::filesystem::remove(dir.path() / "pkg.zip");
    engine.SetPublicKey(key.publicKeyText());
    engine.SetOptions({uoRunUpdate, uoTerminate});
    server.on("/pkg.zip.minisig", html(signature));
    c.arrange();
    // The check still returns true because the download succeeded; only the start is refused.
    EXPECT_TRUE(engine.CheckForAnUpdate());
    // Pointer subtraction gives the case index, so after the third case the count below must be 3.
    EXPECT_EQ(engine.events, join(afterDownload(), {"CannotExecute"}));
    EXPECT_TRUE(engine.opened.empty());
    // The check still counts as a download, and uoTerminate still applies.
    EXPECT_EQ(engine.terminateRequests, &c - cases + 1);
  }
}

TEST_F(RunUpdateTest, ShellFailureFiresCannotExecute) {
  server.on("/pkg.zip.minisig", html(signature));
  // The package is verified and handed to OpenPackage, which reports failure.
  engine.openAnswer = false;
  EXPECT_TRUE(engine.CheckForAnUpdate());
  EXPECT_EQ(engine.events, join(afterDownload(), {"CannotExecute"}));
  EXPECT_EQ(engine.opened.size(), 1u);
}
