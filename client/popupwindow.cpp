/*
 * Builds a top-level window whose whole area is one TGameView on the given profile, starting at
 * 800 by 600. The page's title, its window.close() and its resize requests drive the window, and
 * closing the window deletes it.
 */
#include "popupwindow.h"

#include <QApplication>
#include <QVBoxLayout>

#include "browserview.h"

namespace korvalis::client {

TPopupWindow::TPopupWindow(QWebEngineProfile* profile)
    : QWidget(nullptr, Qt::Window), view_(new TGameView(profile, this)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowIcon(QApplication::windowIcon());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  resize(800, 600);

  auto* page = view_->page();
  connect(page, &QWebEnginePage::titleChanged, this, &QWidget::setWindowTitle);
  // window.close() from the page.
  connect(page, &QWebEnginePage::windowCloseRequested, this, &QWidget::close);
  connect(page, &QWebEnginePage::geometryChangeRequested, this, [this](const QRect& geometry) {
    // An empty requested geometry keeps the current size, and the requested position is never
    // applied.
    if (!geometry.isEmpty()) resize(geometry.size());
  });
}

}  // namespace korvalis::client
