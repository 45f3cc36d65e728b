#include "prefpane/cameras/CamerasTab.h"

#include <QPointer>
#include <QVBoxLayout>

#include "prefpane/widgets/VLEtchedText.h"

namespace {

class CamerasTab : public PaneCameraList {
 public:
  explicit CamerasTab(SNVideoDevicePreferenceController* controller) : controller_(controller) {}

  void reloadContents() override {
    if (controller_)
      controller_->reloadContents();
  }

 private:
  // The container owns the list; the pane may outlive it while it is torn down.
  QPointer<SNVideoDevicePreferenceController> controller_;
};

}  // namespace

std::unique_ptr<PaneCameraList> tollan::makeCamerasTab(
    QWidget* container,
    SNVideoDevicePreferenceController::Sources sources) {
  auto* column = new QVBoxLayout(container);
  column->setContentsMargins(18, 14, 18, 14);
  column->setSpacing(8);
  auto* caption = new VLEtchedText(
      "Tick the cameras that watch this Mac during surveillance (at most three are used), and "
      "set how much motion each one needs to report.",
      container);
  caption->setWordWrap(true);
  column->addWidget(caption);
  auto* controller = new SNVideoDevicePreferenceController(std::move(sources), container);
  controller->setObjectName("videoDevicePrefsController");
  column->addWidget(controller, 1);
  return std::make_unique<CamerasTab>(controller);
}
