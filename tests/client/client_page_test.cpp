// Page events: downloads, status text, context menu, caption, pop-ups,
// external links, renderer crashes.
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>

#include <csignal>

#include "client_harness.h"
#include "popupwindow.h"

using namespace korvalis::clienttest;
using korvalis::client::TMainForm;
using korvalis::test::LoopbackServer;
using korvalis::test::Reply;

namespace {

// Forces a download named pack.bin. generatedSize makes the server produce that many bytes of its
// pattern, which the download test compares with LoopbackServer::pattern(0, size).
Reply attachment(std::uint64_t size) {
  Reply reply;
  reply.headers = {{"Content-Type", "application/octet-stream"},
                   {"Content-Disposition", "attachment; filename=\"pack.bin\""}};
  reply.generatedSize = size;
  return reply;
}

// Runs the script and spins the event loop until the callback has stored its result as a string.
// "<no answer>" after kWait tells a page that never replied apart from an empty result.
QString runScript(QWebEnginePage* page, const QString& script) {
  QString result;
  bool done = false;
  page->runJavaScript(script, [&](const QVariant& v) {
    result = v.toString();
    done = true;
  });
  if (!QTest::qWaitFor([&] { return done; }, kWait)) return QStringLiteral("<no answer>");
  return result;
}

// Checks both the active popup widget and every visible top-level QMenu, so a menu shown either
// way is found.
bool anyMenuVisible() {
  if (QApplication::activePopupWidget()) return true;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qobject_cast<QMenu*>(w) && w->isVisible()) return true;
  return false;
}

}  // namespace

// Every test builds its own harness, so servers, folder and form are fresh; only the profile and
// application are shared.
class ClientPageTest : public QObject {
  Q_OBJECT

 private slots:
  // A known icon lets the pop-up test compare the pop-up's icon pixel for pixel with the
  // application's.
  void initTestCase() {
    QPixmap icon(32, 32);
    icon.fill(Qt::darkGreen);
    QApplication::setWindowIcon(QIcon(icon));
  }

  // The save proposal must be the harness folder plus the server's file name. After completion the
  // last status message must be empty and the status bar hidden.
  void downloadLandsInProgramFolderAndStatusEmpties() {
    ClientHarness h;
    const std::uint64_t size = 3 * 1024 * 1024 + 17;
    h.game.on("/pack.bin", attachment(size));
    auto& form = h.startWithHosts();
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    QStringList statuses;
    // Records every status-bar message, so the final empty one can be checked.
    connect(form.statusBar(), &QStatusBar::messageChanged, &form, [&](const QString& t) { statuses << t; });

    h.page()->load(QUrl(QString::fromStdString(h.game.url("/pack.bin"))));
    const QString target = h.folder.filePath(QStringLiteral("pack.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(h.proposals, QStringList{target}, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!statuses.isEmpty() && statuses.last().isEmpty(), kWait);
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(std::uint64_t(file.size()), size);
    // The whole file must equal the server's generated pattern byte for byte.
    QVERIFY(file.readAll().toStdString() == LoopbackServer::pattern(0, size));
    QCOMPARE(form.statusText(), QString());
    QVERIFY(!form.statusBar()->isVisible());
  }

  // The server sends 1 MiB of 4 MiB and then stalls, so the status holds at 1048576 * 100 /
  // 4194304 = 25%. Cancelling must then empty it.
  void downloadStatusShowsPercentThenEmptiesWhenStopped() {
    ClientHarness h;
    Reply stalled = attachment(4 * 1024 * 1024);
    stalled.stallAfter = 1024 * 1024;  // a quarter, then silence
    h.game.on("/pack.bin", stalled);
    auto& form = h.startWithHosts();
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    QPointer<QWebEngineDownloadRequest> download;
    // Captures the request from the shared profile so the test can cancel it. The QPointer goes
    // null if the engine deletes the request.
    connect(gProfile, &QWebEngineProfile::downloadRequested, &form,
            [&](QWebEngineDownloadRequest* d) { download = d; });

    h.page()->load(QUrl(QString::fromStdString(h.game.url("/pack.bin"))));
    QTRY_COMPARE_WITH_TIMEOUT(form.statusText(), QStringLiteral("25%"), kWait);
    QVERIFY(download);
    download->cancel();
    QTRY_COMPARE_WITH_TIMEOUT(form.statusText(), QString(), kWait);
  }

  // An empty string from chooseSavePath counts as declining. The request must end cancelled, with
  // no file written.
  void declinedSaveDialogCancelsTheDownload() {
    ClientHarness h;
    h.game.on("/pack.bin", attachment(1000));
    auto& form = h.startWithHosts();
    form.chooseSavePath = [&h](const QString& proposed) {
      h.proposals << proposed;
      return QString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    QPointer<QWebEngineDownloadRequest> download;
    connect(gProfile, &QWebEngineProfile::downloadRequested, &form,
            [&](QWebEngineDownloadRequest* d) { download = d; });
    h.page()->load(QUrl(QString::fromStdString(h.game.url("/pack.bin"))));
    QTRY_COMPARE_WITH_TIMEOUT(h.proposals.size(), 1, kWait);
    QVERIFY(download);
    QCOMPARE(download->state(), QWebEngineDownloadRequest::DownloadCancelled);
    QVERIFY(!QFileInfo::exists(h.folder.filePath(QStringLiteral("pack.bin"))));
  }

  // The link fills the top 300 px. The mouse alternates between y=50 and y=30, so each try is a
  // real move and the engine reports the hover again.
  void hoveredLinkBecomesStatusText() {
    ClientHarness h;
    auto& form = h.startWithHosts();
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    QWidget* target = form.browser()->focusProxy();
    QVERIFY(target);
    const QString expected = QString::fromStdString(h.game.url("/next"));
    int step = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          QTest::mouseMove(target, QPoint(30, 30 + (++step % 2) * 20));
          return form.statusText() == expected;
        }(),
        kWait);
    // The form holds the link as status text, but the status bar itself stays hidden.
    QVERIFY(!form.statusBar()->isVisible());
  }

  // Each page sets its title on a contextmenu event, which proves the right click reached the
  // page.
  void noContextMenuInMainWindowOrPopUp() {
    ClientHarness h;
    const std::string listener =
        "<script>document.addEventListener('contextmenu', () => { document.title = 'menu asked'; });</script>";
    h.game.on("/", html("Game", listener + "<div style='height:400px'>x</div>"));
    h.game.on("/popup", html("Popup", listener + "<div style='height:400px'>x</div>"));
    auto& form = h.startWithHosts();
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    runScript(h.page(), QStringLiteral("window.open('/popup', '_blank', 'width=400,height=300'); 1"));
    QTRY_COMPARE_WITH_TIMEOUT(form.popups().size(), 1, kWait);
    auto* popupView = form.popups().first()->view();
    QTRY_COMPARE_WITH_TIMEOUT(popupView->page()->title(), QStringLiteral("Popup"), kWait);

    // The same checks run on the main browser and on the pop-up's view.
    for (QWebEngineView* view : {static_cast<QWebEngineView*>(form.browser()), static_cast<QWebEngineView*>(popupView)}) {
      QCOMPARE(view->contextMenuPolicy(), Qt::NoContextMenu);
      QWidget* target = view->focusProxy();
      QVERIFY(target);
      // The page sees the right click, so the engine did ask for a menu...
      QTRY_VERIFY_WITH_TIMEOUT(
          [&] {
            QTest::mouseClick(target, Qt::RightButton, {}, QPoint(40, 40));
            return view->page()->title() == QStringLiteral("menu asked");
          }(),
          kWait);
      // ...and after a full round trip to the page none has come up.
      QCOMPARE(runScript(view->page(), QStringLiteral("'alive'")), QStringLiteral("alive"));
      // The extra 300 ms gives a late menu time to appear before the check.
      QTest::qWait(300);
      QVERIFY(!anyMenuVisible());
    }
  }

  // The caption stays the application's own text even after the page renames itself.
  void pageTitleNeverChangesTheCaption() {
    ClientHarness h;
    auto& form = h.startWithHosts();
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    QCOMPARE(form.windowTitle(), QStringLiteral("Korvalis"));
    runScript(h.page(), QStringLiteral("document.title = 'Renamed'; 1"));
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Renamed"), kWait);
    QCOMPARE(form.windowTitle(), QStringLiteral("Korvalis"));
  }

  // The pop-up must be a parentless top-level window with the application icon and no context
  // menu. Closing it must leave the main window open, not closing, and with a working page.
  void popUpOpensAsItsOwnWindowAndClosesAlone() {
    ClientHarness h;
    h.game.on("/popup", html("Popup"));
    auto& form = h.startWithHosts();
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    runScript(h.page(), QStringLiteral("window.open('/popup', 'p', 'width=420,height=310'); 1"));
    QTRY_COMPARE_WITH_TIMEOUT(form.popups().size(), 1, kWait);
    auto* popup = form.popups().first();
    QTRY_COMPARE_WITH_TIMEOUT(popup->view()->page()->title(), QStringLiteral("Popup"), kWait);
    // Exactly one request shows the pop-up loaded its URL once.
    QCOMPARE(h.hits("/popup"), std::size_t(1));
    QVERIFY(popup->isWindow());
    QVERIFY(popup->isVisible());
    QCOMPARE(popup->parentWidget(), nullptr);
    QCOMPARE(popup->windowIcon().pixmap(32).toImage(), QApplication::windowIcon().pixmap(32).toImage());
    QCOMPARE(popup->view()->contextMenuPolicy(), Qt::NoContextMenu);

    // A QPointer shows the pop-up object was deleted, not merely hidden.
    QPointer<korvalis::client::TPopupWindow> watched = popup;
    popup->close();
    QTRY_VERIFY_WITH_TIMEOUT(watched.isNull(), kWait);
    QVERIFY(form.popups().isEmpty());
    QVERIFY(form.isVisible());
    QVERIFY(!form.closing());
    QCOMPARE(h.closedEvents, 0);
    // The main page still works.
    QCOMPARE(runScript(h.page(), QStringLiteral("document.title")), QStringLiteral("Game"));
  }

  // A mailto link goes to the shellOpen seam with its exact URL. A file link opens nothing and
  // produces no pop-up.
  void externalBlankLinksGoToTheSystemNotAPopUp() {
    ClientHarness h;
    h.game.on("/", html("Game",
                        "<a id='mail' href='mailto:player@example.org' target='_blank'>mail</a>"
                        "<a id='file' href='file:///etc/passwd' target='_blank'>file</a>"));
    auto& form = h.startWithHosts();
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    runScript(h.page(), QStringLiteral("document.getElementById('mail').click(); 1"));
    QTRY_COMPARE_WITH_TIMEOUT(h.opened, std::vector<std::string>{"mailto:player@example.org"}, kWait);
    runScript(h.page(), QStringLiteral("document.getElementById('file').click(); 1"));
    // A round trip later, still nothing new: no pop-up, no second shell open.
    QCOMPARE(runScript(h.page(), QStringLiteral("document.title")), QStringLiteral("Game"));
    QVERIFY(form.popups().isEmpty());
    QCOMPARE(h.opened.size(), std::size_t(1));
  }

  // Kills the renderer with SIGKILL. The form must reload the game page, seen as a second request
  // for "/", in a new renderer process, and the caption must stay unchanged.
  void rendererCrashReloadsTheGamePage() {
    ClientHarness h;
    auto& form = h.startWithHosts();
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    QCOMPARE(h.hits("/"), std::size_t(1));
    // The spy must exist before the kill so that it catches the signal.
    QSignalSpy died(h.page(), &QWebEnginePage::renderProcessTerminated);
    const qint64 pid = h.page()->renderProcessPid();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    QTRY_COMPARE_WITH_TIMEOUT(died.count(), 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(h.hits("/"), std::size_t(2), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    QVERIFY(h.page()->renderProcessPid() != pid);
    QCOMPARE(form.windowTitle(), QStringLiteral("Korvalis"));
  }
};

KORVALIS_CLIENT_TEST_MAIN(ClientPageTest)
#include "client_page_test.moc"
