// The close handshake.
#include <QPointer>
#include <QThread>
#include <QTest>
#include <QWebEnginePage>

#include <atomic>

#include "client_harness.h"
#include "popupwindow.h"

using namespace korvalis::clienttest;

class ClientCloseTest : public QObject {
  Q_OBJECT

 private slots:
  void closeHidesFirstAndEndsOnceThePageIsGone() {
    ClientHarness h;
    // A leave-page prompt must not hold the close up.
    h.game.on("/", html("Game", "<script>window.onbeforeunload = e => { e.preventDefault(); e.returnValue = 'stay'; return 'stay'; };"
                                "document.body && document.body.addEventListener('click', () => {});</script>"));
    auto& form = h.startWithHosts();
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    // Give the page a user gesture so that its prompt would count.
    QTest::mouseClick(form.browser()->focusProxy(), Qt::LeftButton, {}, QPoint(20, 20));

    QPointer<QWebEnginePage> page = h.page();
    bool pageGoneAtClose = false;
    form.onClosed = [&] {
      ++h.closedEvents;
      pageGoneAtClose = page.isNull();
    };

    QVERIFY(!form.close());  // the first request is refused...
    QVERIFY(form.isHidden());  // ...but the window is hidden at once
    QVERIFY(form.closing());
    QVERIFY(!form.close());  // a request during the handshake is refused too
    QCOMPARE(h.closedEvents, 0);

    QTRY_COMPARE_WITH_TIMEOUT(h.closedEvents, 1, kWait);
    QVERIFY(pageGoneAtClose);
    QVERIFY(!form.browser());
    QVERIFY(h.messages.isEmpty());  // no prompt, no message
  }

  void closeBeforeTheBrowserExistsClosesAtOnce() {
    ClientHarness h;
    auto& form = h.make({h.game.host(), "site"});
    int attempts = 0;
    form.browserCanBeCreated = [&attempts] {
      ++attempts;
      return false;
    };
    form.showMaximized();
    QCOMPARE(attempts, 1);
    QVERIFY(form.close());
    QCOMPARE(h.closedEvents, 1);
    // The retry timer is stopped: no browser comes up after the close.
    form.browserCanBeCreated = [&attempts] {
      ++attempts;
      return true;
    };
    QTest::qWait(1500);
    QCOMPARE(attempts, 1);
    QVERIFY(!form.browser());
  }

  void openPopUpsCloseWithTheMainWindow() {
    ClientHarness h;
    h.game.on("/popup", html("Popup"));
    auto& form = h.startWithHosts();
    QTRY_COMPARE_WITH_TIMEOUT(h.page()->title(), QStringLiteral("Game"), kWait);
    h.page()->runJavaScript(QStringLiteral("window.open('/popup', 'a'); window.open('/popup', 'b');"));
    QTRY_COMPARE_WITH_TIMEOUT(form.popups().size(), 2, kWait);
    QList<QPointer<korvalis::client::TPopupWindow>> popups;
    for (auto* p : form.popups()) popups << p;

    QVERIFY(!form.close());
    for (const auto& p : popups) QVERIFY(!p || p->isHidden());
    QTRY_COMPARE_WITH_TIMEOUT(h.closedEvents, 1, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(popups[0].isNull() && popups[1].isNull(), kWait);
  }

  void discoveryEndingAfterTheCloseLoadsNothing() {
    ClientHarness h;
    auto& form = h.make({});
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
    const std::string server = h.game.host();
    form.discoverServers = [&, server] {
      while (!release) QThread::msleep(10);
      returned = true;
      return std::pair<std::string, std::string>{server, server};
    };
    QList<QUrl> loads;
    form.onLoadURL = [&loads](const QUrl& url) { loads << url; };
    form.showMaximized();
    QTRY_COMPARE_WITH_TIMEOUT(loads.size(), 1, kWait);  // the loading page
    QVERIFY(!form.close());
    QTRY_COMPARE_WITH_TIMEOUT(h.closedEvents, 1, kWait);
    release = true;
    QTRY_VERIFY_WITH_TIMEOUT(returned.load(), kWait);
    QTest::qWait(200);  // let the worker's finish reach the window
    QCOMPARE(loads.size(), 1);
    QVERIFY(h.game.requests().empty());
    QVERIFY(h.messages.isEmpty());
  }
};

KORVALIS_CLIENT_TEST_MAIN(ClientCloseTest)
#include "client_close_test.moc"
