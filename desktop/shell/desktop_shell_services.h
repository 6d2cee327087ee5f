// The program's own ShellServices: the operations of the features that have joined the start,
// close and shutdown orders so far. Tests that record the order override the base instead.
#pragma once

#include "desktop/materials/material_ocr_install.h"
#include "desktop/shell/shell_services.h"

namespace vusk::desktop {

class DesktopShellServices : public ShellServices {
 public:
  // An OCR install cut off after its work was done gets its ready marker.
  Status recoverMaterialOCRReadyMarker() override { return desktop::recoverMaterialOCRReadyMarker(); }
};

}  // namespace vusk::desktop
