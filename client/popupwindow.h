// A window that the page opens: a top-level window of its own with the
// application's icon.
#pragma once

#include <QWidget>

class QWebEngineProfile;

namespace korvalis::client {

class TGameView;

class TPopupWindow : public QWidget {
  Q_OBJECT
 public:
  // Deletes itself when closed.
  explicit TPopupWindow(QWebEngineProfile* profile);
  TGameView* view() const { return view_; }

 private:
  TGameView* view_;
};

}  // namespace korvalis::client
