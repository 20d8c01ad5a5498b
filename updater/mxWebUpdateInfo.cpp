/*
 * Builds the Qt info dialog and the engine subclass that shows it. The page view shows a fetched
 * page's HTML but loads nothing it refers to. The dialog re-centres its buttons whenever the
 * bottom panel is resized. The subclass creates the dialog on first use and refreshes its
 * captions, check box and page on every call.
 */
#include "mxWebUpdateInfo.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace korvalis {

TInfoPageView::TInfoPageView(QWidget* parent) : QTextBrowser(parent) {
  setOpenLinks(false);
  setOpenExternalLinks(false);
}

// An empty QVariant for every type and URL means images, style sheets and other resources named by
// the page are never loaded.
QVariant TInfoPageView::loadResource(int, const QUrl&) { return {}; }

Tfrm_ShowInfoUpdate::Tfrm_ShowInfoUpdate(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName("frm_ShowInfoUpdate");
  setWindowTitle("mxWebUpdate");
  setFixedSize(kWidth, kHeight);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  Panel1 = new QWidget(this);
  Panel1->setObjectName("Panel1");
  auto* pageLayout = new QVBoxLayout(Panel1);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  WebBrowser = new TInfoPageView(Panel1);
  WebBrowser->setObjectName("WebBrowser");
  pageLayout->addWidget(WebBrowser);

  Panel2 = new QWidget(this);
  Panel2->setObjectName("Panel2");
  // With the page panel added at stretch 1, the page gets what the two fixed rows leave: 453 - 31
  // - 41 = 381 pixels.
  Panel2->setFixedHeight(31);
  chk_FutureUpdate = new QCheckBox(Panel2);
  chk_FutureUpdate->setObjectName("chk_FutureUpdate");
  chk_FutureUpdate->setChecked(true);
  chk_FutureUpdate->setGeometry(8, 7, kWidth - 16, 17);

  Panel_Bottom = new QWidget(this);
  Panel_Bottom->setObjectName("Panel_Bottom");
  Panel_Bottom->setFixedHeight(41);
  btn_OK = new QPushButton(Panel_Bottom);
  btn_OK->setObjectName("btn_OK");
  // Both buttons start at x 0; Panel_BottomResize gives them their real x.
  btn_OK->setGeometry(0, 8, 75, 25);
  btn_OK->setDefault(true);
  btn_Cancel = new QPushButton(Panel_Bottom);
  btn_Cancel->setObjectName("btn_Cancel");
  btn_Cancel->setGeometry(0, 8, 75, 25);
  connect(btn_OK, &QPushButton::clicked, this, &QDialog::accept);
  // Escape closes a QDialog with reject() as well.
  connect(btn_Cancel, &QPushButton::clicked, this, &QDialog::reject);
  Panel_Bottom->installEventFilter(this);

  layout->addWidget(Panel1, 1);
  layout->addWidget(Panel2);
  layout->addWidget(Panel_Bottom);
  Panel_BottomResize();
}

void Tfrm_ShowInfoUpdate::Panel_BottomResize() {
  // Example: panel 530 wide, buttons 75 each: (530 - 75 - 75 - 6) / 2 = 187, so OK sits at 187 and
  // Cancel at 187 + 75 + 3 = 265.
  const int left = (Panel_Bottom->width() - btn_OK->width() - btn_Cancel->width() - 6) / 2;
  btn_OK->move(left, btn_OK->y());
  btn_Cancel->move(btn_OK->x() + btn_OK->width() + 3, btn_Cancel->y());
}

bool Tfrm_ShowInfoUpdate::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Panel_Bottom && event->type() == QEvent::Resize) Panel_BottomResize();
  // The base result is returned, so the resize still reaches the panel.
  return QDialog::eventFilter(watched, event);
}

void Tfrm_ShowInfoUpdate::showEvent(QShowEvent* event) {
  if (QScreen* s = screen()) {
    QRect area = s->availableGeometry();
    // Runs on every show, so the dialog is centred on the available area of whichever screen it is
    // on.
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  QDialog::showEvent(event);
}

TmxWebUpdateWithDialog::TmxWebUpdateWithDialog() {
  // Runs pending Qt events during transfers so the window keeps repainting and responding.
  ProcessMessages = [] { QCoreApplication::processEvents(); };
  TerminateApplication = [] {
    if (auto* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  };
}

TmxWebUpdateWithDialog::~TmxWebUpdateWithDialog() = default;

bool TmxWebUpdateWithDialog::ExecuteInfoDialog(bool& checkForUpdate) {
  // Created once, without a parent, and reused, so InfoDialog() stays nullptr until this first
  // call.
  if (!frm_ShowInfoUpdate) frm_ShowInfoUpdate = std::make_unique<Tfrm_ShowInfoUpdate>();
  auto& dlg = *frm_ShowInfoUpdate;
  dlg.chk_FutureUpdate->setChecked(checkForUpdate);
  dlg.btn_OK->setText(QString::fromStdString(InfoCaption().OkButton));
  dlg.btn_Cancel->setText(QString::fromStdString(InfoCaption().CancelButton));
  dlg.chk_FutureUpdate->setText(QString::fromStdString(InfoCaption().CheckForUpdate));
  // The page already fetched, that is the last one of a redirection chain;
  // the dialog makes no request of its own.
  std::string html;
  for (const std::string& line : Info()) html.append(line).append("\n");
  dlg.WebBrowser->setHtml(QString::fromStdString(html));
  const bool ok = dlg.exec() == QDialog::Accepted;
  // Read back whichever button closed the dialog, including Escape.
  checkForUpdate = dlg.chk_FutureUpdate->isChecked();
  return ok;
}

}  // namespace korvalis
