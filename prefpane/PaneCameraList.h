// What the pane needs of the camera list in its Cameras tab: the list lives in the tab's
// container and reloads itself from the settings when the pane asks.
#pragma once

class PaneCameraList {
 public:
  virtual ~PaneCameraList() = default;
  virtual void reloadContents() = 0;
};
