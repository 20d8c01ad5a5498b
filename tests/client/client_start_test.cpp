// The start: loading page, server resolution, menu commands.
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QSignalSpy>
#include <QTest>
#include <QWebEnginePage>

#include <atomic>
#include <future>

#include "client_harness.h"

using namespace korvalis::clienttest;
using korvalis::test::Reply;

class ClientStartTest : public QObject {
  Q_OBJECT

 private slots:
  void twoArgumentsLoadLoadingPageThenGameWithoutDiscovery() {
    // With exactly two arguments, the first is the game host and the second the site host. The
    // discovery server gets no request, and the form loads the loading page first, then the game
    // address.
    ClientHarness h;
    auto& form = h.make({h.game.host(), "site.example"});
    QCOMPARE(form.windowTitle(), QStringLiteral("Загрузка..."));
    // Restored client area 1008 x 710 below the menu bar; three actions, no drop-downs.
    QCOMPARE(form.size(), QSize(1008, 710 + form.menuBar()->sizeHint().height()));
    QCOMPARE(form.menuBar()->actions().size(), 3);
    for (QAction* action : form.menuBar()->actions()) QVERIFY(!action->menu());
    QList<QUrl> loads;
    // onLoadURL is set before the window is shown, so every URL the form asks for is recorded in
    // order. The expected game URL has no trailing slash, while the page's final URL, checked
    // later, does.
    form.onLoadURL = [&loads](const QUrl& url) { loads << url; };
    form.showMaximized();
    QVERIFY(form.isMaximized());
    QVERIFY(!form.statusBar()->isVisible());
    // The single hit on the game server comes before the title check, so the title "Game" can only
    // come from that one request.
    QTRY_VERIFY_WITH_TIMEOUT(h.hits("/") == 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    const QList<QUrl> expected{form.loadingPageUrl(), QUrl("http://" + QString::fromStdString(h.game.host()))};
    QCOMPARE(loads, expected);
    QCOMPARE(h.page()->url(), QUrl("http://" + QString::fromStdString(h.game.host()) + "/"));
    QCOMPARE(form.windowTitle(), QStringLiteral("Korvalis"));
    QCOMPARE(form.serverHost(), h.game.host());
    QCOMPARE(form.siteServerHost(), std::string("site.example"));
    // No discovery request at all proves the two-argument path skips discovery entirely rather
    // than running it and ignoring the result.
    QCOMPARE(h.discovery.requests().size(), std::size_t(0));
    QCOMPARE(h.game.requestsFor("/").front().requestLine, std::string("GET / HTTP/1.1"));
  }

  void loadingPageShowsWhileDiscoveryRuns() {
    ClientHarness h;
    auto& form = h.make({});
    // The discovery callback blocks on a shared future until the test calls set_value. Everything
    // asserted before the release therefore happens while discovery is still unfinished.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> asked{false};
    const std::string server = h.game.host();
    // The future is captured by value, so the lambda keeps its own handle to the shared state. The
    // asked flag is atomic because the callback sets it while the test thread polls it.
    form.discoverServers = [&asked, released, server] {
      asked = true;
      released.wait();
      return std::pair<std::string, std::string>{server, "site.example"};
    };
    form.showMaximized();
    // The GUI thread is free: the loading page loads and renders meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(asked.load(), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Загрузка..."), kWait);
    QCOMPARE(h.page()->url(), form.loadingPageUrl());
    QCOMPARE(h.hits("/"), std::size_t(0));
    // No server yet: the profile command has no address to go to.
    QList<QUrl> loads;
    form.onLoadURL = [&loads](const QUrl& url) { loads << url; };
    // With no server host known yet, the profile command produces no load at all, not even a
    // malformed one.
    form.N1Click();
    QVERIFY(loads.isEmpty());
    release.set_value();
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    QCOMPARE(form.windowTitle(), QStringLiteral("Korvalis"));
  }

  void otherArgumentCountsRunDiscovery_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("none") << QStringList{};
    // One host alone, or three arguments, is not the two-argument form. Discovery still runs, and
    // the results below show that the address given on the command line is not used.
    QTest::newRow("one") << QStringList{"127.0.0.9:1"};
    QTest::newRow("three") << QStringList{"127.0.0.9:1", "b", "c"};
  }
  void otherArgumentCountsRunDiscovery() {
    QFETCH(QStringList, arguments);
    ClientHarness h;
    korvalis::test::LoopbackServer site{"127.0.0.1"};
    Reply ok;
    ok.body = "OK";
    h.game.on("/ping.html", ok);
    site.on("/ping.html", ok);
    Reply list;
    // The discovery list names the game first and the site second, and both answer OK on
    // /ping.html. serverHost and siteServerHost must come back in that order after one /servers/
    // request.
    list.body = h.game.host() + "," + site.host();
    h.discovery.on("/servers/", list);

    std::vector<std::string> args;
    for (const QString& a : arguments) args.push_back(a.toStdString());
    auto& form = h.make(args);
    form.showMaximized();
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    QCOMPARE(h.discovery.requestsFor("/servers/").size(), std::size_t(1));
    QCOMPARE(form.serverHost(), h.game.host());
    QCOMPARE(form.siteServerHost(), site.host());
    QVERIFY(h.messages.isEmpty());
  }

  void noServerShowsLoadingErrorAndEndsWithoutGameRequest() {
    // The harness's discovery server has no /servers/ handler here, so every discovery address
    // fails and no server is found.
    ClientHarness h;  // discovery answers 404: no server
    auto& form = h.make({});
    QList<QUrl> loads;
    form.onLoadURL = [&loads](const QUrl& url) { loads << url; };
    form.showMaximized();
    // Failure is reported once as "Loading error" followed by one termination. The window keeps
    // the loading page, and no close handshake runs.
    QTRY_COMPARE_WITH_TIMEOUT(h.terminations, 1, kWait);
    QCOMPARE(h.messages, QStringList{"Loading error"});
    QVERIFY(!h.discovery.requestsFor("/servers/").empty());
    QCOMPARE(form.serverHost(), std::string());
    // Only the loading page was ever asked for, and it stays.
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Загрузка..."), kWait);
    QCOMPARE(loads, QList<QUrl>{form.loadingPageUrl()});
    QVERIFY(h.game.requests().empty());
    QCOMPARE(h.closedEvents, 0);  // no close handshake
  }

  void profileMenuRequestsUsersProfile() {
    ClientHarness h;
    h.game.on("/users/profile", html("Profile"));
    // startWithHosts gives a form already started against the harness's game host, so the profile
    // command has an address to build from.
    auto& form = h.startWithHosts();
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    form.N1Click();
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Profile"), kWait);
    const auto requests = h.game.requestsFor("/users/profile");
    QCOMPARE(requests.size(), std::size_t(1));
    QCOMPARE(requests.front().requestLine, std::string("GET /users/profile HTTP/1.1"));
    QCOMPARE(form.windowTitle(), QStringLiteral("Korvalis"));
  }

  void profileAddressIsCompletedLikeAnAddressBar_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("expected");
    QTest::newRow("ip:port") << "127.0.0.1:8080" << "http://127.0.0.1:8080/users/profile";
    QTest::newRow("name") << "game.example" << "http://game.example/users/profile";
    QTest::newRow("name:port") << "game.example:8080" << "http://game.example:8080/users/profile";
  }
  void profileAddressIsCompletedLikeAnAddressBar() {
    QFETCH(QString, host);
    QFETCH(QString, expected);
    // No client runs here. QUrl::fromUserInput completes a bare host plus path by adding the http
    // scheme and keeping any port.
    QCOMPARE(QUrl::fromUserInput(host + "/users/profile"), QUrl(expected));
  }

  void reloadRequestsThePageAgain_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    // A key of 0 selects the menu path, calling the reload action directly instead of sending a
    // key.
    QTest::newRow("menu") << 0 << 0;
    QTest::newRow("F5") << int(Qt::Key_F5) << 0;
    QTest::newRow("Ctrl+R") << int(Qt::Key_R) << int(Qt::ControlModifier);
  }
  void reloadRequestsThePageAgain() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    ClientHarness h;
    auto& form = h.startWithHosts();
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    QCOMPARE(h.hits("/"), std::size_t(1));
    if (key == 0) {
      form.actReloadExecute();
    } else {
      form.activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(&form, kWait));
      // Keys go to the browser's focus proxy when it has one, otherwise to the browser widget
      // itself. The window must be active first for the key events to be delivered.
      QTest::keyClick(form.browser()->focusProxy() ? form.browser()->focusProxy() : form.browser(),
                      Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    }
    QTRY_COMPARE_WITH_TIMEOUT(h.hits("/"), std::size_t(2), kWait);
  }

  void siteMenuOpensTheSiteInTheSystemBrowser() {
    ClientHarness h;
    auto& form = h.make({h.game.host(), "site.example:81"});
    // Before the start has set the site: no precondition, an empty host.
    form.N3Click();
    form.showMaximized();
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    form.N3Click();
    // h.opened records each URL handed to the system browser in order, so both calls, the early
    // empty one and the later full one, must appear.
    QCOMPARE(h.opened, (std::vector<std::string>{"http://", "http://site.example:81"}));
  }

  void creationIsRetriedEverySecondWhileRefused() {
    ClientHarness h;
    auto& form = h.make({h.game.host(), "site.example"});
    int attempts = 0;
    // Creation is refused on the first two calls and allowed on the third. The first call happens
    // inside showMaximized, so attempts is already 1 right after it.
    form.browserCanBeCreated = [&attempts] { return ++attempts >= 3; };
    form.showMaximized();
    QCOMPARE(attempts, 1);
    QVERIFY(!form.browser());
    QCOMPARE(form.windowTitle(), QStringLiteral("Загрузка..."));
    // Menu commands need a browser; without one they do nothing.
    form.N1Click();
    form.actReloadExecute();
    QTRY_VERIFY_WITH_TIMEOUT(form.browser(), kWait);
    QCOMPARE(attempts, 3);
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    // Exactly one game hit and no profile request prove that the reload and profile commands
    // issued while no browser existed were dropped, not queued.
    QCOMPARE(h.hits("/"), std::size_t(1));
    QVERIFY(h.game.requestsFor("/users/profile").empty());
    // The browser fills the maximised client area.
    QCOMPARE(form.browser()->size(), form.centralWidget()->size());
    QCOMPARE(form.centralWidget(), static_cast<QWidget*>(form.browser()));
  }
};

KORVALIS_CLIENT_TEST_MAIN(ClientStartTest)
#include "client_start_test.moc"
