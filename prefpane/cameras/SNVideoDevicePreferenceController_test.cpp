/*
 * Runs the controller on a store in a test folder and a camera list set by hand, and checks both
 * what the table shows and what the setting holds. The fixture owns everything the controller
 * points to; make() builds it from the current store and camera list, so a test fills both first.
 * The large test is driven by a table of cases and calls the data source directly; the others go
 * through the table's model, its header or synthetic events on the slider.
 */
#include "prefpane/cameras/SNVideoDevicePreferenceController.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QTableView>

#include <gtest/gtest.h>

#include <functional>

#include "foundation/settings/SNSensorDefaults.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "platform/capture/DefaultCamera.h"
#include "platform/runloop/RunLoop.h"
#include "prefpane/cameras/CameraTestSupport.h"
#include "testing/bus/PrivateBusTest.h"
#include "testing/files/TestFolder.h"

using nlohmann::json;

namespace {

// The first text is the camera's unique ID, stored as uid; the second is its display name, stored
// as name and shown in the row.
const tollan::CaptureDeviceInfo kDesk{"usb-Logi_Desk_Cam_0001-video-index0", "Desk Cam"};
const tollan::CaptureDeviceInfo kHall{"clip:hall.mp4", "hall"};
const tollan::CaptureDeviceInfo kYard{"clip:yard.mp4", "yard"};

// Builds a stored entry as the controller writes it. Passing kAbsent leaves the sensitivity key
// out, which is not the same as storing null under it.
json entry(const tollan::CaptureDeviceInfo& camera, bool enabled, json sensitivity) {
  json e = {{"uid", camera.uniqueID}, {"name", camera.displayName}, {"enabled", enabled}};
  if (!sensitivity.is_discarded())
    e["motionSensitivity"] = sensitivity;
  return e;
}
// The discarded type is no real JSON value, so it cannot be confused with a sensitivity that a
// case wants stored.
const json kAbsent = json::value_t::discarded;

// What one row shows: its name, its check box and its level.
struct Row {
  std::string name;
  bool enabled;
  int level;
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Row& r) {
  return out << "{" << r.name << ", " << (r.enabled ? "on" : "off") << ", " << r.level << "}";
}

class SNVideoDevicePreferenceControllerTest : public tollan::PrivateBusSuite {
 public:  // the cases' steps act on the fixture
  void SetUp() override {
    // A fatal failure inside the base SetUp returns from that function alone; the macro makes this
    // one stop too.
    ASSERT_NO_FATAL_FAILURE(PrivateBusSuite::SetUp());
    store = SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorDefaults>>(folder.path());
  }
  void TearDown() override {
    // The controller holds a plain pointer to the store, so it goes first.
    controller.reset();
    store.reset();
  }

  void make() {
    // Since the constructor reads the store and the cameras at once, set both before calling this.
    SNVideoDevicePreferenceController::Sources sources;
    sources.cameras = &cameras;
    sources.defaults = store.get();
    sources.loop = &loop;
    sources.deviceFolder = "";  // the cases plug cameras by hand and reload
    sources.clipFolder = "";
    controller = std::make_unique<SNVideoDevicePreferenceController>(sources);
  }

  // Reads the rows through the data source by column position. A flag counts as on only when it is
  // the boolean true, and a name that is not text would throw, so cases must store names as text.
  std::vector<Row> shown() const {
    QTableView* table = controller->videoDevicesTableView();
    std::vector<Row> rows;
    for (int r = 0; r < controller->numberOfRowsInTableView(table); ++r) {
      const json enabled = controller->tableViewObjectValue(table, 0, r);
      rows.push_back({controller->tableViewObjectValue(table, 1, r).get<std::string>(),
                      enabled.is_boolean() && enabled.get<bool>(),
                      controller->tableViewObjectValue(table, 2, r).get<int>()});
    }
    return rows;
  }
  // Mind the order of the arguments: set(3, 2, 0) enters level 3 at column position 2 in row 0. It
  // bypasses the slider, and with it the check that drops an unchanged level.
  void set(json value, int position, int row) {
    controller->tableViewSetObjectValue(controller->videoDevicesTableView(), value, position, row);
  }
  json stored() const { return store->valueForKey("videoDevices"); }

  // Members are destroyed in reverse order, so controller, declared last, goes before the cameras,
  // loop and store it points to.
  tollan::TestFolder folder;
  std::shared_ptr<SNSensorDefaults> store;
  tollan::RunLoop loop;
  tollan::test::ListedCameras cameras;
  std::unique_ptr<SNVideoDevicePreferenceController> controller;
};

// Each case starts from a stored list and the connected cameras, then takes steps: an action
// (an edit, a camera plugged or unplugged and the pane reloading), what the table shows after
// it, and what the setting holds.
TEST_F(SNVideoDevicePreferenceControllerTest, MergesTheSettingWithTheConnectedCameras) {
  using Self = SNVideoDevicePreferenceControllerTest;
  struct Step {
    const char* what;
    std::function<void(Self&)> act;  // none: the first showing
    std::vector<Row> rows;
    json stored;
  };
  struct Case {
    const char* what;
    json stored;
    std::vector<tollan::CaptureDeviceInfo> connected;
    std::vector<Step> steps;
  };
  // Stands in for a camera report: swaps the list, then reloads. The list is captured by value
  // because the action runs after plug has returned. With Desk stored enabled and Hall disabled,
  // plug({kHall}) shows Hall enabled by default; the level edit that follows stores that, so both
  // are enabled once Desk is back.
  auto plug = [](std::vector<tollan::CaptureDeviceInfo> now) {
    return [now](Self& t) {
      t.cameras.cameras = now;
      t.controller->reloadContents();
    };
  };
  // The first case traced: the null setting counts as an empty list, Desk Cam joins it disabled at
  // 0.5 and, being the default, shows as on at level 2. set(3, 2, 0) makes that 0.75, finds no
  // stored entry for the uid and appends the row with enabled true. In the case with duplicates
  // both shown rows are merged onto the last stored entry in turn, so the edited second row is
  // what remains there.
  const Case cases[] = {
      {"empty setting, one camera",
       nullptr,
       {kDesk},
       {{"shown enabled as the default, nothing stored", nullptr, {{"Desk Cam", true, 2}},
         json::array()},
        {"the first edit stores it enabled",
         [](Self& t) { t.set(3, 2, 0); },
         {{"Desk Cam", true, 3}},
         json::array({entry(kDesk, true, 0.75)})}}},
      {"stored disabled, shown enabled until the first edit",
       json::array({entry(kDesk, false, 0.5)}),
       {kDesk},
       {{"shown enabled", nullptr, {{"Desk Cam", true, 2}}, json::array({entry(kDesk, false, 0.5)})},
        {"an edit of another column stores it enabled",
         [](Self& t) { t.set(1, 2, 0); },
         {{"Desk Cam", true, 1}},
         json::array({entry(kDesk, true, 0.25)})}}},
      {"unplugged and plugged back in",
       json::array({entry(kDesk, true, 0.25), entry(kHall, false, 0.75)}),
       {kDesk, kHall},
       {{"both shown", nullptr, {{"Desk Cam", true, 1}, {"hall", false, 3}},
         json::array({entry(kDesk, true, 0.25), entry(kHall, false, 0.75)})},
        {"unplugged: gone from the table, the default shown enabled, the entry kept",
         plug({kHall}),
         {{"hall", true, 3}},
         json::array({entry(kDesk, true, 0.25), entry(kHall, false, 0.75)})},
        {"an edit while unplugged keeps the unplugged entry",
         [](Self& t) { t.set(4, 2, 0); },
         {{"hall", true, 4}},
         json::array({entry(kDesk, true, 0.25), entry(kHall, true, 1.0)})},
        {"plugged back in: its stored values",
         plug({kDesk, kHall}),
         {{"Desk Cam", true, 1}, {"hall", true, 4}},
         json::array({entry(kDesk, true, 0.25), entry(kHall, true, 1.0)})}}},
      {"a new camera is appended disabled, stored names are kept",
       json::array({{{"uid", kYard.uniqueID}, {"name", "Back yard"}, {"enabled", true}}}),
       {kHall, kYard},
       {{"shown", nullptr, {{"Back yard", true, 2}, {"hall", false, 2}},
         json::array({{{"uid", kYard.uniqueID}, {"name", "Back yard"}, {"enabled", true}}})},
        {"unticking the only enabled one stores both rows",
         [](Self& t) { t.set(false, 0, 0); },
         {{"Back yard", false, 2}, {"hall", false, 2}},
         json::array({{{"uid", kYard.uniqueID}, {"name", "Back yard"}, {"enabled", false}},
                      entry(kHall, false, 0.5)})}}},
      {"between the steps: 0.6 shows level 2, level 2 stores 0.5",
       json::array({entry(kDesk, true, 0.6)}),
       {kDesk},
       {{"level 2", nullptr, {{"Desk Cam", true, 2}}, json::array({entry(kDesk, true, 0.6)})},
        {"set to 2", [](Self& t) { t.set(2, 2, 0); }, {{"Desk Cam", true, 2}},
         json::array({entry(kDesk, true, 0.5)})}}},
      {"absent, text and integer sensitivities",
       json::array({entry(kDesk, true, kAbsent), entry(kHall, true, "high"), entry(kYard, true, 1)}),
       {kDesk, kHall, kYard},
       {{"2, 2 and 4", nullptr, {{"Desk Cam", true, 2}, {"hall", true, 2}, {"yard", true, 4}},
         json::array({entry(kDesk, true, kAbsent), entry(kHall, true, "high"),
                      entry(kYard, true, 1)})},
        {"a level outside 0 to 4 stores 0.5", [](Self& t) { t.set(7, 2, 2); },
         {{"Desk Cam", true, 2}, {"hall", true, 2}, {"yard", true, 2}},
         json::array({entry(kDesk, true, kAbsent), entry(kHall, true, "high"),
                      entry(kYard, true, 0.5)})}}},
      {"duplicate uid entries: the last is replaced",
       json::array({{{"uid", kDesk.uniqueID}, {"name", "first"}, {"enabled", true},
                     {"motionSensitivity", 0.25}},
                    {{"uid", kDesk.uniqueID}, {"name", "second"}, {"enabled", false},
                     {"motionSensitivity", 1.0}}}),
       {kDesk},
       {{"both shown", nullptr, {{"first", true, 1}, {"second", false, 4}},
         json::array({{{"uid", kDesk.uniqueID}, {"name", "first"}, {"enabled", true},
                       {"motionSensitivity", 0.25}},
                      {{"uid", kDesk.uniqueID}, {"name", "second"}, {"enabled", false},
                       {"motionSensitivity", 1.0}}})},
        {"edit the second", [](Self& t) { t.set(3, 2, 1); },
         {{"first", true, 1}, {"second", false, 3}},
         json::array({{{"uid", kDesk.uniqueID}, {"name", "first"}, {"enabled", true},
                       {"motionSensitivity", 0.25}},
                      {{"uid", kDesk.uniqueID}, {"name", "second"}, {"enabled", false},
                       {"motionSensitivity", 0.75}}})}}},
      {"column position 3 gives and takes nothing",
       json::array({entry(kDesk, true, 0.75)}),
       {kDesk},
       {{"shown", nullptr, {{"Desk Cam", true, 3}}, json::array({entry(kDesk, true, 0.75)})},
        {"set at position 3",
         [](Self& t) {
           EXPECT_TRUE(t.controller->tableViewObjectValue(t.controller->videoDevicesTableView(),
                                                          3, 0)
                           .is_null());
           // A 0 taken for any of the three columns would change the row: the box would clear, the
           // name would become a number or the level would drop to 0.
           t.set(0, 3, 0);
         },
         {{"Desk Cam", true, 3}},
         json::array({entry(kDesk, true, 0.75)})}}},
      {"no camera connected", json::array({entry(kDesk, true, 0.5)}), {},
       {{"empty, nothing enabled", nullptr, {}, json::array({entry(kDesk, true, 0.5)})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old controller goes before the store and the camera list change, so it plays no part in
    // the next case.
    controller.reset();
    ASSERT_TRUE(store->setValue(c.stored, "videoDevices"));
    cameras.cameras = c.connected;
    make();
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.what);
      if (step.act)
        step.act(*this);
      EXPECT_EQ(shown(), step.rows);
      // Comparing the whole list also shows what must not be written: a mere showing leaves 0.6 as
      // 0.6, and setting level 2 is what turns it into 0.5.
      EXPECT_EQ(stored(), step.stored);
    }
  }
}

TEST_F(SNVideoDevicePreferenceControllerTest, RowsAre40HighAndShowNoSelection) {
  cameras.cameras = {kDesk, kHall};
  make();
  QTableView* table = controller->videoDevicesTableView();
  EXPECT_EQ(table->model()->rowCount(), 2);
  for (int row = 0; row < 2; ++row) {
    EXPECT_EQ(controller->tableViewHeightOfRow(table, row), 40.0);
    EXPECT_EQ(table->rowHeight(row), 40);
    EXPECT_TRUE(controller->tableViewShouldSelectRow(table, row));
  }
  EXPECT_EQ(table->selectionMode(), QAbstractItemView::NoSelection);
}

// Clicking the check box and moving the level slider go through the data source to the setting.
TEST_F(SNVideoDevicePreferenceControllerTest, TheTablesControlsEditTheSetting) {
  cameras.cameras = {kDesk, kHall};
  make();
  QTableView* table = controller->videoDevicesTableView();
  QAbstractItemModel* model = table->model();
  // Calls the model as the delegates do. This first edit already stores both rows: Desk Cam with
  // the enabled flag it was only shown with, and hall ticked at 0.5. The next one takes hall to
  // level 0, stored as 0.0.
  ASSERT_TRUE(model->setData(model->index(1, 0), Qt::Checked, Qt::CheckStateRole));
  ASSERT_TRUE(model->setData(model->index(1, 2), 0, Qt::EditRole));
  EXPECT_EQ(stored(), json::array({entry(kDesk, true, 0.5), entry(kHall, true, 0.0)}));
  EXPECT_EQ(model->data(model->index(1, 0), Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_EQ(model->data(model->index(1, 1), Qt::DisplayRole).toString(), "hall");
  EXPECT_EQ(model->data(model->index(1, 2), Qt::EditRole).toInt(), 0);
}

// Counts the stored list's writes.
struct WriteCounter : SNSensorDefaultsObserver {
  void sensorDefaultsDidChangeValueForKey(SNSensorDefaults*, const std::string& key) override {
    writes += key == "videoDevices";
  }
  int writes = 0;
};

// A drag of the level slider is one edit, written when the handle is let go; keys write each step.
TEST_F(SNVideoDevicePreferenceControllerTest, ADragOfTheLevelSliderIsOneWrite) {
  cameras.cameras = {kDesk};
  make();
  QTableView* table = controller->videoDevicesTableView();
  // The slider needs a real size, since the drag below is worked out from its geometry.
  controller->resize(500, 200);
  controller->show();
  // indexWidget returns the persistent editor, so this also checks that the controller opened one
  // without being asked.
  auto* slider = qobject_cast<QSlider*>(table->indexWidget(table->model()->index(0, 2)));
  ASSERT_TRUE(slider);
  ASSERT_EQ(slider->value(), 2);
  WriteCounter counter;
  // Declared after counter so that it is destroyed first, while the counter it refers to still
  // exists.
  tollan::ScopedObservation observation = store->addObserver(&counter);

  // Describes the slider to the style by hand, with its range and value, so that the style can
  // tell where the handle is; initStyleOption is protected in QSlider.
  QStyleOptionSlider option;
  option.initFrom(slider);
  option.orientation = slider->orientation();
  option.minimum = slider->minimum();
  option.maximum = slider->maximum();
  option.sliderPosition = option.sliderValue = slider->value();
  const QRect handle =
      slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
  auto mouse = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, slider->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(slider, &event);
  };
  // The press has to land on the handle to start a drag; on the groove it may step the value
  // instead.
  const QPoint at = handle.center();
  mouse(QEvent::MouseButtonPress, at, Qt::LeftButton);
  // The moves go far past the right end, far past the left end and then to x 0. The value starts
  // at 2, is clamped to the range and ends at 0 while the handle stays down.
  for (int x : {at.x() + slider->width(), at.x() - slider->width(), 0}) {
    mouse(QEvent::MouseMove, QPoint(x, at.y()), Qt::LeftButton);
    ASSERT_TRUE(slider->isSliderDown());
  }
  EXPECT_EQ(slider->value(), 0);
  EXPECT_EQ(counter.writes, 0) << "written while dragging";
  mouse(QEvent::MouseButtonRelease, QPoint(0, at.y()), Qt::NoButton);
  EXPECT_EQ(counter.writes, 1);
  EXPECT_EQ(stored(), json::array({entry(kDesk, true, 0.0)}));

  // Each key moves one level, 0 to 1 to 2, with the handle not held, so each is written and the
  // count goes to 2, then 3. Events sent straight to the slider need no focus.
  for (int step = 1; step <= 2; ++step) {
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    QApplication::sendEvent(slider, &key);
    EXPECT_EQ(counter.writes, 1 + step);
  }
  EXPECT_EQ(stored(), json::array({entry(kDesk, true, 0.5)}));
}

// Columns are told apart by their place in the table: moved, the level column gives the name.
TEST_F(SNVideoDevicePreferenceControllerTest, ColumnsAreToldApartByTheirPosition) {
  cameras.cameras = {kDesk};
  make();
  QTableView* table = controller->videoDevicesTableView();
  // Model columns now stand in the order 0, 2, 1, so model column 2 has position 1, the name's.
  table->horizontalHeader()->moveSection(2, 1);  // level now second, name third
  EXPECT_EQ(table->model()->data(table->model()->index(0, 2), Qt::DisplayRole).toString(),
            "Desk Cam");
}

// The row shown enabled while none is, is the camera the daemon arms: one rule on one list.
TEST_F(SNVideoDevicePreferenceControllerTest, ShowsTheSharedDefaultCameraEnabled) {
  for (const auto& list : std::vector<std::vector<tollan::CaptureDeviceInfo>>{
           {kDesk, kHall, kYard}, {kHall, kYard}, {kYard}}) {
    cameras.cameras = list;
    controller.reset();
    // With nothing stored no row is enabled on its own, so the tick can only come from the default
    // rule.
    ASSERT_TRUE(store->setValue(nullptr, "videoDevices"));
    make();
    const auto fallback = tollan::defaultVideoDevice(cameras);
    ASSERT_TRUE(fallback);
    std::vector<std::string> enabled;
    // Gathers all enabled rows, so a second tick fails the test as surely as a missing one.
    for (const Row& row : shown())
      if (row.enabled)
        enabled.push_back(row.name);
    EXPECT_EQ(enabled, std::vector<std::string>{fallback->displayName});
  }
}

}  // namespace
