/*
 * Builds the view around a TGamePage of its own on the given profile, and blocks the context menu
 * twice: by policy and by accepting the menu event.
 */
#include "browserview.h"

#include <QContextMenuEvent>

namespace korvalis::client {

TGamePage::TGamePage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

TGameView::TGameView(QWebEngineProfile* profile, QWidget* parent)
    : QWebEngineView(parent), page_(new TGamePage(profile, this)) {
  setPage(page_);
  setContextMenuPolicy(Qt::NoContextMenu);
}

void TGameView::contextMenuEvent(QContextMenuEvent* event) { event->accept(); }

}  // namespace korvalis::client
