// Tform_MainWindow offscreen: its frame and controls, and how it carries the
// flow (discovery off the GUI thread behind a painted caption, the message
// boxes, the progress bar, the end of the run).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QProgressBar>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <stdexcept>

#include "frm_MainWindow.h"

namespace korvalis::updater {
namespace {

namespace fs = std::filesystem;

// Stands in for the operating system: it records kills and client starts in log, returns the
// default for profile reads, and throws on any signature fetch.
struct FakeSystem : FlowSystem {
  std::vector<std::string> log;
  bool clientStarts = true;
  // Appending an empty element gives the temp folder with a trailing separator.
  fs::path programFolder() override { return fs::temp_directory_path() / ""; }
  std::string clientImageName() override { return "Korvalis"; }
  std::int32_t killProcessesByName(const std::string& name) override {
    log.push_back("kill:" + name);
    return 0;
  }
  std::string readProfileString(const fs::path&, const std::string&, const std::string&,
                                const std::string& def) override {
    return def;
  }
  void writeProfileString(const fs::path&, const std::string&, const std::string&, const std::string&) override {}
  bool startClient(const fs::path&, const std::string& image, const std::string& server,
                   const std::string& site) override {
    log.push_back("start:" + image + " " + server + " " + site);
    // clientStarts lets a test make the start fail.
    return clientStarts;
  }
  void extractZipFile(const fs::path&, const fs::path&) override {}
  std::string fetchSignature(const std::string&) override { throw std::runtime_error("none"); }
};

// Sees the window as discovery runs, then finds no server.
struct WatchingDiscovery : ServerDiscovery {
  QWidget* window = nullptr;
  bool offGuiThread = false, visible = false, exposed = false, closeRefused = false;
  QString caption;
  // Runs on the flow's discovery thread; the blocking call waits until the GUI thread runs the
  // lambda, so the window is sampled while discovery is still in progress.
  std::string getServer() override {
    // True when called from any thread other than the application's main thread.
    offGuiThread = QThread::currentThread() != QCoreApplication::instance()->thread();
    // Answered only while the GUI thread keeps handling events.
    QMetaObject::invokeMethod(
        window,
        [this] {
          visible = window->isVisible();
          exposed = window->windowHandle() && window->windowHandle()->isExposed();
          caption = window->windowTitle();
          // Counts as refused only if close() returns false and the window is still visible
          // afterwards.
          closeRefused = !window->close() && window->isVisible();
        },
        Qt::BlockingQueuedConnection);
    return server;
  }
  std::string getSiteServer() override { return server; }
  std::string server;
};

struct SeenBox {
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // The number of buttons the box offered.
  int buttons = 0;
};

// Answers every message box with its first button, remembering what it showed.
class BoxAnswerer {
 public:
  BoxAnswerer() {
    // Every 20 ms the timer looks for a visible modal message box; it fires inside the box's own
    // event loop, so the box's exec returns once the button is clicked.
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      // Records the box before clicking, since the click closes it.
      seen.push_back({box->windowTitle(), box->text(), box->icon(), static_cast<int>(box->buttons().size())});
      box->buttons().front()->click();
    });
    timer_.start();
  }
  std::vector<SeenBox> seen;

 private:
  QTimer timer_;
};

TEST(MainWindow, FrameControlsAndCreation) {
  FakeSystem system;
  WatchingDiscovery discovery;
  Tform_MainWindow form(system, discovery);
  // Building the form runs its creation handler, which kills running clients by image name;
  // nothing else is logged.
  EXPECT_EQ(system.log, std::vector<std::string>{"kill:Korvalis"}) << "the creation handler ran";
  EXPECT_TRUE(form.windowTitle().isEmpty());
  const Qt::WindowFlags flags = form.windowFlags();
  // A dialog with a title bar but none of the system menu, minimise, maximise, close or help
  // buttons.
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);
  EXPECT_TRUE(flags & Qt::WindowTitleHint);
  for (Qt::WindowType absent : {Qt::WindowSystemMenuHint, Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint,
                                Qt::WindowCloseButtonHint, Qt::WindowContextHelpButtonHint})
    EXPECT_FALSE(flags & absent) << absent;
  // Equal minimum and maximum sizes fix the window's size.
  EXPECT_EQ(form.minimumSize(), QSize(362, 72));
  EXPECT_EQ(form.maximumSize(), QSize(362, 72));
  EXPECT_EQ(form.pos(), QPoint(357, 283));
  EXPECT_EQ(form.font().family(), "MS Sans Serif");
  EXPECT_EQ(form.font().pointSize(), 8);
  // The window background matches the button colour.
  EXPECT_EQ(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));
  ASSERT_NE(form.ProgressBar, nullptr);
  EXPECT_EQ(form.ProgressBar->geometry(), QRect(15, 42, 321, 16));
  EXPECT_EQ(form.ProgressBar->minimum(), 0);
  EXPECT_EQ(form.ProgressBar->maximum(), 100);
  EXPECT_EQ(form.ProgressBar->value(), 0);
  // The embedded updater starts with run-update off and with terminate and overwrite on.
  EXPECT_FALSE(form.mxWebUpdate.Options().has(uoRunUpdate));
  EXPECT_TRUE(form.mxWebUpdate.Options().has(uoTerminate));
  EXPECT_TRUE(form.mxWebUpdate.Options().has(uoOverwrite));
  EXPECT_EQ(form.mxWebUpdate.ProductInfo().Version(), "0.1");
}

TEST(MainWindow, ProgressFollowsTotalThenDownloaded) {
  FakeSystem system;
  WatchingDiscovery discovery;
  Tform_MainWindow form(system, discovery);
  // The first argument sets the bar's maximum and the second its value, so 2000 and 500 give a
  // quarter-full bar.
  form.flow().mxWebUpdateDownload(2000, 500);
  EXPECT_EQ(form.ProgressBar->maximum(), 2000);
  EXPECT_EQ(form.ProgressBar->value(), 500);
  // A transfer of unknown length shows a busy bar.
  form.flow().mxWebUpdateDownload(0, 700);
  EXPECT_EQ(form.ProgressBar->minimum(), 0);
  // A range of 0 to 0 is Qt's busy indicator.
  EXPECT_EQ(form.ProgressBar->maximum(), 0);
}

TEST(MainWindow, NoServerRunsBehindThePaintedCaptionAndEndsAfterTheMessage) {
  FakeSystem system;
  WatchingDiscovery discovery;
  Tform_MainWindow form(system, discovery);
  discovery.window = &form;
  BoxAnswerer answerer;
  bool timedOut = false;
  // If nothing else ends the loop, this exits it after 20 seconds with code 1, so the test fails
  // instead of hanging.
  QTimer::singleShot(20000, [&] {
    timedOut = true;
    QCoreApplication::exit(1);
  });
  form.show();
  // Returns when the loop is exited; timedOut tells the guard timer apart from the form's own end.
  QApplication::exec();
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(form.endRequested());
  EXPECT_TRUE(discovery.offGuiThread);
  EXPECT_TRUE(discovery.visible);
  EXPECT_TRUE(discovery.exposed);
  EXPECT_EQ(discovery.caption, QString::fromUtf8(kSearchingCaption));
  EXPECT_TRUE(discovery.closeRefused) << "the window cannot be closed under the running flow";
  ASSERT_EQ(answerer.seen.size(), 1u);
  EXPECT_EQ(answerer.seen[0].text, QString::fromUtf8(kNoServerText));
  EXPECT_EQ(answerer.seen[0].icon, QMessageBox::NoIcon);
  EXPECT_EQ(answerer.seen[0].buttons, 1);
  EXPECT_EQ(answerer.seen[0].title, "KorvalisUpdater");
  // Only the kill from creation is logged, so no client was started.
  EXPECT_EQ(system.log, std::vector<std::string>{"kill:Korvalis"}) << "no client without a server";
}

TEST(MainWindow, DownloadErrorAndStartFailureBoxes) {
  FakeSystem system;
  // A failed client start is what the second box reports.
  system.clientStarts = false;
  WatchingDiscovery discovery;
  Tform_MainWindow form(system, discovery);
  BoxAnswerer answerer;
  // Called directly, without discovery; the two calls are expected to show the download error box
  // and then the cannot-start box, and to request the end of the run.
  form.flow().mxWebUpdateDownloadError();
  form.flow().mxWebUpdateDownloadError();
  ASSERT_EQ(answerer.seen.size(), 2u);
  EXPECT_EQ(answerer.seen[0].text, QString::fromUtf8(kDownloadErrorText));
  EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Critical);
  EXPECT_EQ(answerer.seen[0].buttons, 1);
  EXPECT_EQ(answerer.seen[1].text, QString::fromUtf8(kCannotStartText));
  EXPECT_EQ(answerer.seen[1].icon, QMessageBox::NoIcon);
  EXPECT_TRUE(form.endRequested());
}

}  // namespace
}  // namespace korvalis::updater

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The QApplication must exist before any test builds a widget; InitGoogleTest runs first, so
  // gtest removes its own flags from argv.
  QApplication app(argc, argv);
  // The message box test expects this name as the box title.
  QApplication::setApplicationName("KorvalisUpdater");
  // Closing a window must not quit the application, since later tests run their own event loops on
  // the same QApplication.
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
