// The info dialog, offscreen: layout, captions, and its answer to the engine.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>
#include <QTextDocument>
#include <QTimer>

#include "loopback_server.h"
#include "mxWebUpdateInfo.h"

using namespace korvalis;

namespace {

// Runs `act` on the info dialog once it is the modal window.
void whenDialogOpens(std::function<void(Tfrm_ShowInfoUpdate&)> act) {
  // A timer polls every 10 ms because ShowInfoDialog blocks in the modal loop; it has no parent
  // and is released with deleteLater once the dialog is found.
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (auto* dlg = qobject_cast<Tfrm_ShowInfoUpdate*>(QApplication::activeModalWidget())) {
      // Stopping first makes `act` run once, even though it runs inside the modal loop.
      timer->stop();
      timer->deleteLater();
      act(*dlg);
    }
  });
  timer->start();
}

// Makes the protected ShowInfoDialog callable from the tests.
class DialogEngine : public TmxWebUpdateWithDialog {
 public:
  using TmxWebUpdateWithDialog::ShowInfoDialog;
};

}  // namespace

TEST(InfoDialog, Layout) {
  Tfrm_ShowInfoUpdate dlg;
  dlg.show();
  QApplication::processEvents();
  EXPECT_EQ(dlg.windowTitle(), "mxWebUpdate");
  // Panels stack from the bottom: 41 pixels for the buttons, 31 above for the check box, and the
  // remaining 453 - 72 = 381 for the page.
  EXPECT_EQ(dlg.size(), QSize(530, 453));
  EXPECT_FALSE(dlg.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(dlg.windowFlags() & Qt::WindowSystemMenuHint);
  EXPECT_EQ(dlg.Panel_Bottom->geometry(), QRect(0, 453 - 41, 530, 41));
  EXPECT_EQ(dlg.Panel2->geometry(), QRect(0, 453 - 41 - 31, 530, 31));
  EXPECT_EQ(dlg.Panel1->geometry(), QRect(0, 0, 530, 453 - 72));
  EXPECT_EQ(dlg.WebBrowser->size(), dlg.Panel1->size());
  EXPECT_TRUE(dlg.chk_FutureUpdate->isChecked());
  EXPECT_TRUE(dlg.btn_OK->isDefault());
  EXPECT_EQ(dlg.btn_OK->size(), QSize(75, 25));
  EXPECT_EQ(dlg.btn_Cancel->size(), QSize(75, 25));
  const QRect screen = dlg.screen()->availableGeometry();
  // The dialog opens centred on the available screen area.
  EXPECT_LE((dlg.geometry().center() - screen.center()).manhattanLength(), 4);  // rounding of odd sizes
  // The page comes from the network: nothing it refers to is loaded, local files included.
  EXPECT_FALSE(dlg.WebBrowser->loadResource(QTextDocument::ImageResource, QUrl("file:///etc/hostname")).isValid());
}

TEST(InfoDialog, BottomPanelResizeCentresTheButtons) {
  Tfrm_ShowInfoUpdate dlg;
  dlg.show();
  QApplication::processEvents();
  // Buttons 75 + 75 wide plus 6 pixels of gap give 156; (530 - 156) / 2 = 187.
  EXPECT_EQ(dlg.btn_OK->x(), (530 - 75 - 75 - 6) / 2);
  // (width - 156) / 2, toward zero; the cancel button 3 pixels after OK.
  for (auto [width, left] : {std::pair{301, 72}, {156, 0}, {101, -27}, {800, 322}}) {
    // For width 301: (301 - 156) / 2 = 72, and Cancel starts at 72 + 78 = 150.
    dlg.Panel_Bottom->resize(width, 41);
    EXPECT_EQ(dlg.btn_OK->x(), left) << width;
    EXPECT_EQ(dlg.btn_Cancel->x(), left + 75 + 3) << width;
  }
}

TEST(InfoDialog, ShowsTheFetchedPageWithTheHostsCaptionsAndAnswers) {
  korvalis::test::LoopbackServer server;
  korvalis::test::Reply page;
  page.body =
      "<html><head>\r\n<META NAME=\"mxProduct\" CONTENT=\"K\">\r\n<META NAME=\"mxVersion\" CONTENT=\"2\">\r\n"
      "</head><body><p>Что нового</p><img src=\"file:///etc/passwd\"></body></html>";
  server.on("/webupdate.php", page);

  DialogEngine engine;
  engine.ProductInfo().SetURL(server.url("/webupdate.php"));
  engine.InfoCaption().OkButton = "&Да";
  engine.InfoCaption().CancelButton = "&Нет";
  engine.InfoCaption().CheckForUpdate = "Проверять";
  bool afterShowInfo = false, afterShowInfoCalled = false;
  engine.OnAfterShowInfo = [&](TmxWebUpdate&, bool check) {
    afterShowInfoCalled = true;
    afterShowInfo = check;
  };
  // Fetch the page only; the dialog is opened below, one way of closing it at a time.
  engine.OnUpdateAvailable = [](TmxWebUpdate&, const std::string&, const std::string&, bool& can) { can = false; };
  // False because OnUpdateAvailable refuses; the fetched page stays loaded for the dialog.
  EXPECT_FALSE(engine.CheckForAnUpdate());
  ASSERT_EQ(engine.ProductVersion(), "2");

  struct Case {
    const char* how;
    bool checkIn;
    std::function<void(Tfrm_ShowInfoUpdate&)> close;
    bool result;
  } cases[] = {
      {"OK", true, [](Tfrm_ShowInfoUpdate& d) { d.btn_OK->click(); }, true},
      {"Cancel", false, [](Tfrm_ShowInfoUpdate& d) { d.btn_Cancel->click(); }, false},
      {"Escape", true,
       [](Tfrm_ShowInfoUpdate& d) {
         QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QApplication::sendEvent(&d, &esc);
       },
       false},
      {"Enter takes the default button", false,
       [](Tfrm_ShowInfoUpdate& d) {
         QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
         QApplication::sendEvent(&d, &enter);
       },
       true},
  };
  Tfrm_ShowInfoUpdate* first = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // The incoming check state sets the box; the dialog action toggles it, so AfterShowInfo must
    // report the opposite, even on Cancel or Escape.
    engine.OnBeforeShowInfo = [&](TmxWebUpdate&, bool&, bool& check) { check = c.checkIn; };
    QString text, ok, cancel, box;
    // Starts at the wrong value, so a dialog that never opened fails the comparison.
    bool checkedOnOpen = !c.checkIn;
    whenDialogOpens([&](Tfrm_ShowInfoUpdate& d) {
      text = d.WebBrowser->toPlainText();
      ok = d.btn_OK->text();
      cancel = d.btn_Cancel->text();
      box = d.chk_FutureUpdate->text();
      checkedOnOpen = d.chk_FutureUpdate->isChecked();
      d.chk_FutureUpdate->setChecked(!d.chk_FutureUpdate->isChecked());
      c.close(d);
    });
    afterShowInfoCalled = false;
    EXPECT_EQ(engine.ShowInfoDialog(), c.result);
    EXPECT_TRUE(text.contains("Что нового"));
    EXPECT_EQ(ok, "&Да");
    EXPECT_EQ(cancel, "&Нет");
    EXPECT_EQ(box, "Проверять");
    EXPECT_EQ(checkedOnOpen, c.checkIn);
    EXPECT_TRUE(afterShowInfoCalled);
    EXPECT_EQ(afterShowInfo, !c.checkIn);
    // Created once, reused for every later showing.
    if (!first) first = engine.InfoDialog();
    EXPECT_EQ(engine.InfoDialog(), first);
  }
}

TEST(InfoDialog, NotCreatedWhenTheHostSuppressesIt) {
  DialogEngine engine;
  engine.OnBeforeShowInfo = [](TmxWebUpdate&, bool& show, bool&) { show = false; };
  bool after = false;
  engine.OnAfterShowInfo = [&](TmxWebUpdate&, bool) { after = true; };
  // Suppression counts as accepted, with no dialog created and no AfterShowInfo.
  EXPECT_TRUE(engine.ShowInfoDialog());
  EXPECT_EQ(engine.InfoDialog(), nullptr);
  EXPECT_FALSE(after);
}

int main(int argc, char** argv) {
  // The application object must exist before any widget is built and lives through every test.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
