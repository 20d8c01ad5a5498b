// The updater's main window: a small fixed dialog frame with a caption and a
// progress bar. Its creation and show events drive UpdateFlow, and it is the
// flow's FlowUi (messages are QMessageBoxes).
#pragma once

#include <QWidget>
#include <memory>

#include "mxWebUpdateInfo.h"
#include "updateflow.h"
#include "webupdateengine.h"

class QProgressBar;

namespace korvalis::updater {

class Tform_MainWindow : public QWidget, private FlowUi {
 public:
  static constexpr int kLeft = 357, kTop = 283, kClientWidth = 362, kClientHeight = 72;

  // Runs the creation handler.
  Tform_MainWindow(FlowSystem& system, ServerDiscovery& serverFinder);
  ~Tform_MainWindow() override;

  QProgressBar* ProgressBar;
  TmxWebUpdateWithDialog mxWebUpdate;

  UpdateFlow& flow() { return flow_; }
  // True once the flow has asked the application to end.
  bool endRequested() const { return endRequested_; }
  // The title of every message box: the application's name.
  static QString applicationTitle();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormShow();

  // FlowUi
  void setCaption(const std::string& text) override;
  void setProgressMaximum(std::int32_t maximum) override;
  void setProgressPosition(std::int32_t position) override;
  void showMessage(const std::string& text) override;
  void showError(const std::string& text) override;
  void reportError(const std::string& text) override;
  void requestEnd() override;
  void runAside(const std::function<void()>& work) override;

  WebUpdateEngine engine_;
  UpdateFlow flow_;
  bool shown_ = false;
  bool flowRunning_ = false;
  bool endRequested_ = false;
};

}  // namespace korvalis::updater
