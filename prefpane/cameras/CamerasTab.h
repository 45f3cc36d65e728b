// The Cameras tab of the pane: a short etched caption and the camera list below it, filling the
// tab's container. The pane keeps the returned handle and asks it to reload whenever it loads
// the settings into its controls; the widgets belong to the container.
#pragma once

#include <memory>

#include "prefpane/PaneCameraList.h"
#include "prefpane/cameras/SNVideoDevicePreferenceController.h"

namespace tollan {

std::unique_ptr<PaneCameraList> makeCamerasTab(
    QWidget* container,
    SNVideoDevicePreferenceController::Sources sources = {});

}  // namespace tollan
