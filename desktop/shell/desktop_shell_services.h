// The program's own ShellServices: the operations of the features that have joined the start,
// close and shutdown orders so far. Tests that record the order override the base instead.
#pragma once

#include <atomic>

#include "desktop/materials/material_ocr_install.h"
#include "desktop/research/pkulaw_console_helper.h"
#include "desktop/shell/app.h"
#include "desktop/shell/shell_services.h"

namespace vusk::desktop {

class DesktopShellServices : public ShellServices {
 public:
  // `pkulawWindow` makes the console helper's window (the GTK one, from the window layer); tests
  // that never start the helper leave it out.
  explicit DesktopShellServices(PkulawWebViewFactory pkulawWindow = {}, PkulawSettings pkulaw = {})
      : pkulaw_window_(std::move(pkulawWindow)), pkulaw_(std::move(pkulaw)) {}

  // An OCR install cut off after its work was done gets its ready marker.
  Status recoverMaterialOCRReadyMarker() override { return desktop::recoverMaterialOCRReadyMarker(); }
  bool runPkulawConsoleHelperIfRequested(int argc, char** argv) override {
    return desktop::runPkulawConsoleHelperIfRequested(argc, argv, pkulaw_, pkulaw_window_);
  }

  // The App whose engines these start and stop; set once it exists, before the window starts.
  void attach(App& app) { app_.store(&app); }

  void startHeartbeat() override {
    if (App* app = app_.load()) app->heartbeat().Start();
  }
  void stopHeartbeat() override {
    if (App* app = app_.load()) app->heartbeat().Stop();
  }
  void startLegalSchedule() override {
    if (App* app = app_.load()) app->legalSchedule().Start();
  }
  // Waits for a scan in progress.
  void stopLegalSchedule() override {
    if (App* app = app_.load()) app->legalSchedule().Stop();
  }

 private:
  PkulawWebViewFactory pkulaw_window_;
  PkulawSettings pkulaw_;
  std::atomic<App*> app_{nullptr};
};

}  // namespace vusk::desktop
