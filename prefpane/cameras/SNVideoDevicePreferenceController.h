// The Cameras tab's list: one row per connected camera with a check box that enables it for
// surveillance, its name and a motion sensitivity level from 0 to 4. The controller merges the
// system setting "videoDevices" with the cameras connected now (the same enumeration and unique
// IDs the daemon opens), follows cameras being plugged in and out and clip files coming and
// going, and writes every edit back to the setting. The pane holds it in its Cameras tab and
// calls reloadContents() whenever it loads the settings into its controls.
//
// While no shown row is enabled, the default camera (platform/capture's one rule, the same the
// daemon arms) is shown enabled without being stored; the first edit stores every shown row, and
// with them that one.
//
// Threading: the main thread; the connect and disconnect reports arrive on its run loop.
#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class QTableView;
class SNSensorDefaults;

namespace tollan {
class CaptureSystem;
class RunLoop;
class VideoDeviceWatch;
}  // namespace tollan

// Sensitivity levels: the stored "motionSensitivity" shown as a level, and a level entered
// written back. Comparisons are exact; every other value shows as 2 and writes 0.5.
namespace tollan {
int motionLevelForSensitivity(const nlohmann::json& sensitivity);
double motionSensitivityForLevel(long long level);
}  // namespace tollan

class SNVideoDevicePreferenceController : public QWidget {
  Q_OBJECT

 public:
  // Where the controller gets its cameras and settings, and which folders it watches; an
  // unset member means the process's own (CaptureSystem::shared(), the system store,
  // RunLoop::main(), /dev and the clip-camera folder).
  struct Sources {
    tollan::CaptureSystem* cameras = nullptr;
    SNSensorDefaults* defaults = nullptr;
    tollan::RunLoop* loop = nullptr;
    std::optional<std::string> deviceFolder;
    std::optional<std::string> clipFolder;

    // `sources` with each unset member made the process's own, as the pane's services are
    // completed (TollanPreferencePaneServices::withDefaults).
    static Sources withDefaults(Sources sources);
  };

  explicit SNVideoDevicePreferenceController(QWidget* parent = nullptr);
  SNVideoDevicePreferenceController(Sources sources, QWidget* parent = nullptr);
  ~SNVideoDevicePreferenceController() override;

  // Rebuilds the list from the setting and the connected cameras.
  void reloadContents();

  QTableView* videoDevicesTableView() const { return videoDevicesTableView_; }

  // The table's data source and delegate. Columns are told apart by their position in the
  // table's current column order: 0 "enabled", 1 "name", 2 the level; any other has no value.
  int numberOfRowsInTableView(QTableView* tableView) const;
  nlohmann::json tableViewObjectValue(QTableView* tableView, int columnPosition, int row) const;
  void tableViewSetObjectValue(QTableView* tableView,
                               const nlohmann::json& value,
                               int columnPosition,
                               int row);
  bool tableViewShouldSelectRow(QTableView* tableView, int row) const;
  double tableViewHeightOfRow(QTableView* tableView, int row) const;

  // The position of a model column in the table's current order.
  int columnPosition(int modelColumn) const;

 private:
  class Model;

  void awakeFromNib();
  void _qtDevicesDidChange();
  void _updateVideoDeviceTableView();
  void _reopenLevelEditors();

  QTableView* videoDevicesTableView_ = nullptr;
  nlohmann::json videoDevices_ = nlohmann::json::array();

  Sources sources_;
  Model* model_ = nullptr;
  std::unique_ptr<tollan::VideoDeviceWatch> watch_;
};
