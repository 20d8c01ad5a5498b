// The browser control as the client uses it, in the main window and in
// pop-ups alike: no context menu, and the page keeps its console to itself.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>

class QWebEngineProfile;

namespace korvalis::client {

class TGamePage : public QWebEnginePage {
  Q_OBJECT
 public:
  explicit TGamePage(QWebEngineProfile* profile, QObject* parent = nullptr);

 protected:
  // Console output is info-level to the engine; the log keeps errors only.
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                const QString&) override {}
};

class TGameView : public QWebEngineView {
  Q_OBJECT
 public:
  // The view owns its page.
  explicit TGameView(QWebEngineProfile* profile, QWidget* parent = nullptr);
  TGamePage* gamePage() const { return page_; }

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  TGamePage* page_;
};

}  // namespace korvalis::client
