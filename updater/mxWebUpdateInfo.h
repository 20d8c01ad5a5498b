// The engine's info dialog (Qt Widgets) and the engine subclass that shows it.
#pragma once

#include <QDialog>
#include <QTextBrowser>
#include <memory>

#include "mxWebUpdate.h"

class QCheckBox;
class QPushButton;

namespace korvalis {

// Shows a page's HTML without fetching anything it refers to: the page comes
// from the network and must not make the dialog read local files.
class TInfoPageView : public QTextBrowser {
 public:
  explicit TInfoPageView(QWidget* parent = nullptr);
  QVariant loadResource(int type, const QUrl& name) override;
};

class Tfrm_ShowInfoUpdate : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kWidth = 530, kHeight = 453;

  explicit Tfrm_ShowInfoUpdate(QWidget* parent = nullptr);

  QWidget* Panel1;
  QWidget* Panel2;
  QWidget* Panel_Bottom;
  QPushButton* btn_OK;
  QPushButton* btn_Cancel;
  QCheckBox* chk_FutureUpdate;
  TInfoPageView* WebBrowser;

  // Centres the two buttons in the bottom panel.
  void Panel_BottomResize();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
};

// The engine with its info dialog. Also binds the host hooks to Qt: waiting
// events are processed at each progress step, and the end of the application
// is a queued quit.
class TmxWebUpdateWithDialog : public TmxWebUpdate {
 public:
  TmxWebUpdateWithDialog();
  ~TmxWebUpdateWithDialog() override;

  // The dialog, once it has been shown; nullptr before.
  Tfrm_ShowInfoUpdate* InfoDialog() const { return frm_ShowInfoUpdate.get(); }

 protected:
  bool ExecuteInfoDialog(bool& checkForUpdate) override;

 private:
  std::unique_ptr<Tfrm_ShowInfoUpdate> frm_ShowInfoUpdate;
};

}  // namespace korvalis
