/*
 * Shows the connected cameras in a three-column table and writes edits back into the stored list.
 * _updateVideoDeviceTableView joins the stored list with the enumerated cameras into
 * videoDevices_, the one copy of the rows; Model keeps none and asks the controller for its
 * values. An edit goes from a cell delegate through Model::setData to tableViewSetObjectValue,
 * which changes the row, tells the view and merges the shown rows into the setting. Values are
 * addressed by a column's place on screen, so columnPosition stands between Qt's indexes and the
 * data. A model reset closes the level sliders, so a rebuild ends by opening them again.
 */
#include "prefpane/cameras/SNVideoDevicePreferenceController.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QSlider>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include <cmath>

#include "foundation/settings/SNSensorDefaults.h"
#include "platform/capture/CaptureDevice.h"
#include "platform/capture/DefaultCamera.h"
#include "platform/capture/VideoDeviceWatch.h"
#include "platform/runloop/RunLoop.h"
#include "prefpane/cameras/SNCameraDeviceCell.h"

using nlohmann::json;

namespace {

constexpr int kEnabledColumn = 0;
constexpr int kNameColumn = 1;
constexpr int kLevelColumn = 2;
constexpr double kRowHeight = 40.0;

// A value as the platform's number objects read it; none for what is not a number.
std::optional<double> numberValue(const json& value) {
  if (value.is_boolean())
    return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number())
    return value.get<double>();
  return std::nullopt;
}

// The flag may be a boolean or a number: true, 1 and 0.5 count as enabled; false, 0, null, text
// such as "yes" and a missing key do not.
bool isYes(const json& entry) {
  if (!entry.is_object())
    return false;
  auto it = entry.find(SNUserDefaultsVideoDeviceEnabledKey);
  if (it == entry.end())
    return false;
  auto number = numberValue(*it);
  return number && *number != 0.0;
}

// An integer the way the platform takes one from any value: numbers truncate, text is read as
// a decimal prefix, anything else is 0.
long long integerValue(const json& value) {
  // 3.9 gives 3, true gives 1 and the text "4 of 4" gives 4. Infinity and NaN become 0 because
  // converting them to an integer is undefined in C++.
  if (auto number = numberValue(value))
    return std::isfinite(*number) ? (long long)(*number) : 0;
  if (value.is_string())
    return std::strtoll(value.get<std::string>().c_str(), nullptr, 10);
  return 0;
}

// An entry that is no object, or whose uid is not text, matches no camera and raises no error.
bool hasUID(const json& entry, const std::string& uid) {
  if (!entry.is_object())
    return false;
  auto it = entry.find(SNUserDefaultsVideoDeviceUIDKey);
  return it != entry.end() && it->is_string() && it->get<std::string>() == uid;
}

std::optional<std::string> uidOf(const json& entry) {
  if (!entry.is_object())
    return std::nullopt;
  auto it = entry.find(SNUserDefaultsVideoDeviceUIDKey);
  if (it == entry.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

// The index of the last entry with that "uid"; -1 when none has it.
int lastIndexOf(const json& list, const std::optional<std::string>& uid) {
  if (!uid)
    return -1;
  // Searching from the end makes the last of several entries with one uid the match. For an empty
  // list i starts at -1 and the loop is not entered.
  for (int i = int(list.size()) - 1; i >= 0; --i)
    if (hasUID(list[size_t(i)], *uid))
      return i;
  return -1;
}

json storedList(SNSensorDefaults& defaults) {
  json stored = defaults.valueForKey(SNUserDefaultsVideoDevicesKey);
  return stored.is_array() ? stored : json::array();
}

// The check box column: the indicator centred in the cell, toggled by a click on it.
class EnabledCell : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Painting and hit testing both take the box from here, so a click counts just where the box is
  // drawn. The style supplies the size; its own position is dropped. A 16 by 16 indicator in a 44
  // by 40 cell lands 14 from the left and 12 from the top.
  static QRect indicatorRect(const QStyleOptionViewItem& option, const QWidget* widget) {
    QStyleOptionButton button;
    button.rect = option.rect;
    QStyle* style = widget ? widget->style() : QApplication::style();
    const QRect r = style->subElementRect(QStyle::SE_CheckBoxIndicator, &button, widget);
    return QStyle::alignedRect(option.direction, Qt::AlignCenter, r.size(), option.rect);
  }

  void paint(QPainter* painter,
             const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionButton button;
    button.rect = indicatorRect(option, option.widget);
    button.state = option.state & QStyle::State_Enabled;
    button.state |= index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On
                                                                          : QStyle::State_Off;
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &button, painter, option.widget);
  }

  bool editorEvent(QEvent* event,
                   QAbstractItemModel* model,
                   const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
    // A press or double click is reported as handled without changing anything; the toggle waits
    // for the release. A release with another button or beside the box is swallowed too.
    if (!(index.flags() & Qt::ItemIsEnabled) || event->type() != QEvent::MouseButtonRelease)
      return event->type() == QEvent::MouseButtonPress ||
             event->type() == QEvent::MouseButtonDblClick;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton ||
        !indicatorRect(option, option.widget).contains(mouse->position().toPoint()))
      return true;
    const bool on = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    return model->setData(index, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
  }
};

// The level column: a slider with five stops, open in every row.
class LevelCell : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  QWidget* createEditor(QWidget* parent,
                        const QStyleOptionViewItem&,
                        const QModelIndex& index) const override {
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setRange(0, 4);
    slider->setPageStep(1);
    slider->setTickPosition(QSlider::TicksBelow);
    slider->setTickInterval(1);
    slider->setFocusPolicy(Qt::NoFocus);
    slider->setAccessibleName(QStringLiteral("Motion sensitivity"));
    // A persistent index turns invalid when the model is reset, so a signal from a slider left
    // over from before a rebuild writes nothing instead of hitting whichever camera now has that
    // row.
    QPersistentModelIndex at(index);
    auto* self = const_cast<LevelCell*>(this);
    auto commit = [self, slider, at] {
      if (at.isValid())
        self->setModelData(slider, const_cast<QAbstractItemModel*>(at.model()), at);
    };
    // A drag is one edit, written when the handle is let go (each write asks for the lock's
    // rights and waits for the helper); a key, a click on the groove or the wheel writes each
    // step.
    connect(slider, &QSlider::valueChanged, self, [slider, commit](int) {
      if (!slider->isSliderDown())
        commit();
    });
    connect(slider, &QSlider::sliderReleased, self, commit);
    return slider;
  }

  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    auto* slider = static_cast<QSlider*>(editor);
    // Showing the model's value must not pass for a user's move: without the blocker setValue
    // would emit valueChanged and run commit from inside a refresh.
    const QSignalBlocker quiet(slider);
    slider->setValue(index.data(Qt::EditRole).toInt());
  }

  void setModelData(QWidget* editor,
                    QAbstractItemModel* model,
                    const QModelIndex& index) const override {
    const int level = static_cast<QSlider*>(editor)->value();
    // An unchanged level is not written, so a drag that ends where it began costs no store write,
    // and a stored 0.6, shown as level 2, is not turned into 0.5 by it.
    if (index.data(Qt::EditRole).toInt() != level)
      model->setData(index, level, Qt::EditRole);
  }

  void updateEditorGeometry(QWidget* editor,
                            const QStyleOptionViewItem& option,
                            const QModelIndex&) const override {
    // Slider and ticks take about 24 points; centred in the 40-point row.
    const int height = std::min(option.rect.height(), editor->sizeHint().height());
    // In a 180 by 40 cell at the origin, a slider 24 high gets x 12, y 8, width 156: 12 free at
    // each side and (40 - 24) / 2 above.
    editor->setGeometry(option.rect.x() + 12, option.rect.y() + (option.rect.height() - height) / 2,
                        option.rect.width() - 24, height);
  }

  // The open slider stands in for the cell's drawing. The base class would paint the level number
  // beneath it, since data() answers DisplayRole for this column.
  void paint(QPainter*, const QStyleOptionViewItem&, const QModelIndex&) const override {}
};

}  // namespace

int tollan::motionLevelForSensitivity(const json& sensitivity) {
  // The five steps are multiples of a quarter, which binary floating point holds exactly, so == is
  // dependable here. A missing key arrives as null and gives 2; true and the integer 1 give 4.
  const std::optional<double> value = numberValue(sensitivity);
  if (!value)
    return 2;
  if (*value == 1.0)
    return 4;
  if (*value == 0.75)
    return 3;
  if (*value == 0.5)
    return 2;
  if (*value == 0.25)
    return 1;
  if (*value == 0.0)
    return 0;
  return 2;
}

double tollan::motionSensitivityForLevel(long long level) {
  switch (level) {
    case 4:
      return 1.0;
    case 3:
      return 0.75;
    case 2:
      return 0.5;
    case 1:
      return 0.25;
    case 0:
      return 0.0;
    default:
      return 0.5;
  }
}

// The table's model: the controller's data source seen through Qt's item roles.
class SNVideoDevicePreferenceController::Model : public QAbstractTableModel {
 public:
  explicit Model(SNVideoDevicePreferenceController* controller)
      : QAbstractTableModel(controller), controller_(controller) {}

  // The caller has already replaced videoDevices_, so nothing happens between the two calls. The
  // reset makes the view ask for everything anew, closes persistent editors and invalidates
  // persistent indexes, which LevelCell's commit relies on.
  void reload() {
    beginResetModel();
    endResetModel();
  }
  // One signal spans the whole row, and the view answers it by refreshing the open slider through
  // setEditorData as well as repainting.
  void rowChanged(int row) { emit dataChanged(index(row, 0), index(row, columnCount() - 1)); }

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : controller_->numberOfRowsInTableView(table());
  }
  int columnCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : 3;
  }

  QVariant data(const QModelIndex& index, int role) const override {
    // What a cell means depends on where its column stands now, not on the model's column number.
    // A row out of range yields null, which comes out as unchecked, an empty name or level 2.
    const int position = controller_->columnPosition(index.column());
    const json value = controller_->tableViewObjectValue(table(), position, index.row());
    switch (position) {
      case kEnabledColumn:
        if (role == Qt::CheckStateRole)
          return isYes(json{{SNUserDefaultsVideoDeviceEnabledKey, value}}) ? Qt::Checked
                                                                           : Qt::Unchecked;
        return {};
      case kNameColumn:
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
          return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
        return {};
      case kLevelColumn:
        if (role == Qt::EditRole || role == Qt::DisplayRole)
          return value.is_number() ? value.get<int>() : 2;
        return {};
      default:
        return {};
    }
  }

  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    const int position = controller_->columnPosition(index.column());
    json newValue;
    // The comparison yields a JSON boolean, so the setting gets true or false and not Qt's 2 for
    // Checked.
    if (position == kEnabledColumn && role == Qt::CheckStateRole)
      newValue = value.toInt() == Qt::Checked;
    else if (position == kNameColumn && role == Qt::EditRole)
      newValue = value.toString().toStdString();
    else if (position == kLevelColumn && role == Qt::EditRole)
      newValue = value.toInt();
    else
      return false;
    // The controller emits the change through rowChanged, so none is sent here. True means the
    // edit was handed on, whether or not the store then accepted it.
    controller_->tableViewSetObjectValue(table(), newValue, position, index.row());
    return true;
  }

  Qt::ItemFlags flags(const QModelIndex& index) const override {
    Qt::ItemFlags flags = Qt::ItemIsEnabled;
    const int position = controller_->columnPosition(index.column());
    if (position == kEnabledColumn)
      flags |= Qt::ItemIsUserCheckable;
    if (position == kLevelColumn)
      flags |= Qt::ItemIsEditable;
    if (controller_->tableViewShouldSelectRow(table(), index.row()))
      flags |= Qt::ItemIsSelectable;
    return flags;
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal)
      return {};
    if (role == Qt::TextAlignmentRole)
      return section == kEnabledColumn ? int(Qt::AlignCenter)
                                       : int(Qt::AlignLeft | Qt::AlignVCenter);
    if (role != Qt::DisplayRole)
      return {};
    switch (section) {
      case kEnabledColumn:
        return QStringLiteral("Use");
      // Indented to the names and the sliders below them.
      case kNameColumn:
        return QStringLiteral("  Camera");
      case kLevelColumn:
        return QStringLiteral("  Motion sensitivity");
      default:
        return {};
    }
  }

 private:
  QTableView* table() const { return controller_->videoDevicesTableView_; }

  SNVideoDevicePreferenceController* controller_;
};

SNVideoDevicePreferenceController::SNVideoDevicePreferenceController(QWidget* parent)
    : SNVideoDevicePreferenceController(Sources{}, parent) {}

SNVideoDevicePreferenceController::Sources SNVideoDevicePreferenceController::Sources::withDefaults(
    Sources sources) {
  // The three pointers are borrowed, so what they point to must outlive the controller. A folder
  // is tested for being set, whatever its text.
  if (!sources.cameras)
    sources.cameras = &tollan::CaptureSystem::shared();
  if (!sources.defaults)
    sources.defaults = &SNSensorDefaults::systemDefaults();
  if (!sources.loop)
    sources.loop = &tollan::RunLoop::main();
  if (!sources.deviceFolder)
    sources.deviceFolder = "/dev";
  if (!sources.clipFolder)
    sources.clipFolder = tollan::clipCameraFolder();
  return sources;
}

SNVideoDevicePreferenceController::SNVideoDevicePreferenceController(Sources sources,
                                                                     QWidget* parent)
    : QWidget(parent), sources_(Sources::withDefaults(std::move(sources))) {
  // The table comes first because Model reaches it through the controller for column positions.
  // The model must be set before the header calls below, since the header has no sections to size
  // until then.
  videoDevicesTableView_ = new QTableView(this);
  model_ = new Model(this);
  videoDevicesTableView_->setModel(model_);
  videoDevicesTableView_->setItemDelegateForColumn(kEnabledColumn,
                                                   new EnabledCell(videoDevicesTableView_));
  videoDevicesTableView_->setItemDelegateForColumn(kNameColumn,
                                                   new SNCameraDeviceCell(videoDevicesTableView_));
  videoDevicesTableView_->setItemDelegateForColumn(kLevelColumn,
                                                   new LevelCell(videoDevicesTableView_));
  QHeaderView* header = videoDevicesTableView_->horizontalHeader();
  header->setSectionResizeMode(kEnabledColumn, QHeaderView::Fixed);
  header->setSectionResizeMode(kNameColumn, QHeaderView::Stretch);
  header->setSectionResizeMode(kLevelColumn, QHeaderView::Fixed);
  header->resizeSection(kEnabledColumn, 44);
  header->resizeSection(kLevelColumn, 180);
  header->setHighlightSections(false);
  videoDevicesTableView_->verticalHeader()->hide();
  videoDevicesTableView_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  videoDevicesTableView_->verticalHeader()->setDefaultSectionSize(
      int(tableViewHeightOfRow(videoDevicesTableView_, 0)));
  videoDevicesTableView_->setShowGrid(false);
  videoDevicesTableView_->setAlternatingRowColors(true);
  videoDevicesTableView_->setFocusPolicy(Qt::NoFocus);
  videoDevicesTableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  videoDevicesTableView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(videoDevicesTableView_);

  awakeFromNib();
}

// Defined here, where VideoDeviceWatch is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
SNVideoDevicePreferenceController::~SNVideoDevicePreferenceController() = default;

void SNVideoDevicePreferenceController::awakeFromNib() {
  // Rows may be picked, but a picked row looks like any other.
  videoDevicesTableView_->setSelectionMode(QAbstractItemView::NoSelection);
  // The watch is set up before the first listing, so a camera that appears in between can still be
  // reported.
  watch_ = std::make_unique<tollan::VideoDeviceWatch>(*sources_.loop, *sources_.deviceFolder,
                                                      *sources_.clipFolder,
                                                      [this] { _qtDevicesDidChange(); });
  _updateVideoDeviceTableView();
}

void SNVideoDevicePreferenceController::reloadContents() {
  _updateVideoDeviceTableView();
}

void SNVideoDevicePreferenceController::_qtDevicesDidChange() {
  _updateVideoDeviceTableView();
}

void SNVideoDevicePreferenceController::_updateVideoDeviceTableView() {
  // Nothing is written to the store here; entries added and flags set below live in videoDevices_
  // until an edit.
  json list = storedList(*sources_.defaults);
  const std::vector<tollan::CaptureDeviceInfo> devices = sources_.cameras->videoDevices();
  for (const tollan::CaptureDeviceInfo& device : devices) {
    if (lastIndexOf(list, device.uniqueID) >= 0)
      continue;  // existing entries keep their stored name
    // New cameras follow the stored ones, so rows keep the setting's order: with yard stored and
    // hall and yard connected, the rows are yard, hall.
    list.push_back({{SNUserDefaultsVideoDeviceUIDKey, device.uniqueID},
                    {SNUserDefaultsVideoDeviceNameKey, device.displayName},
                    {SNUserDefaultsVideoDeviceEnabledKey, false},
                    {SNUserDefaultsVideoDeviceMotionSensitivityKey, 0.5}});
  }
  json connected = json::array();
  for (const json& entry : list) {
    // An entry without a text uid can match no camera: it is not shown but stays in the setting.
    // Two entries with one uid are both shown.
    const std::optional<std::string> uid = uidOf(entry);
    bool isConnected = false;
    for (const tollan::CaptureDeviceInfo& device : devices)
      isConnected = isConnected || (uid && device.uniqueID == *uid);
    if (isConnected)
      connected.push_back(entry);
  }
  // Only shown rows count: if the enabled camera is unplugged, its stored true does not stop
  // another camera from being shown enabled.
  bool anyEnabled = false;
  for (const json& entry : connected)
    anyEnabled = anyEnabled || isYes(entry);
  if (!anyEnabled) {
    // Shown only: the daemon arms the same camera while none is enabled.
    if (auto fallback = tollan::defaultVideoDevice(devices)) {
      const int at = lastIndexOf(connected, fallback->uniqueID);
      if (at >= 0)
        connected[size_t(at)][SNUserDefaultsVideoDeviceEnabledKey] = true;
    }
  }
  videoDevices_ = std::move(connected);
  // The rows must be in place before the reset, since the view asks for them again, and the
  // sliders come after it, since the reset closes them.
  model_->reload();
  _reopenLevelEditors();
}

void SNVideoDevicePreferenceController::_reopenLevelEditors() {
  // The inverse of columnPosition: the model column that now stands third on screen.
  const int levelColumn = videoDevicesTableView_->horizontalHeader()->logicalIndex(kLevelColumn);
  for (int row = 0; row < model_->rowCount(); ++row)
    videoDevicesTableView_->openPersistentEditor(model_->index(row, levelColumn));
}

// Gives -1 for a column the header does not know, which the switches over positions treat as
// having no value.
int SNVideoDevicePreferenceController::columnPosition(int modelColumn) const {
  return videoDevicesTableView_->horizontalHeader()->visualIndex(modelColumn);
}

int SNVideoDevicePreferenceController::numberOfRowsInTableView(QTableView*) const {
  return int(videoDevices_.size());
}

json SNVideoDevicePreferenceController::tableViewObjectValue(QTableView*,
                                                             int columnPosition,
                                                             int row) const {
  if (row < 0 || size_t(row) >= videoDevices_.size())
    return nullptr;
  const json& entry = videoDevices_[size_t(row)];
  // A missing key becomes null rather than an error, so an entry without a sensitivity shows level
  // 2.
  auto field = [&](const char* key) -> json {
    auto it = entry.find(key);
    return it == entry.end() ? json(nullptr) : *it;
  };
  switch (columnPosition) {
    case kEnabledColumn:
      return field(SNUserDefaultsVideoDeviceEnabledKey);
    case kNameColumn:
      return field(SNUserDefaultsVideoDeviceNameKey);
    case kLevelColumn:
      return tollan::motionLevelForSensitivity(
          field(SNUserDefaultsVideoDeviceMotionSensitivityKey));
    default:
      return nullptr;
  }
}

void SNVideoDevicePreferenceController::tableViewSetObjectValue(QTableView*,
                                                                const json& value,
                                                                int columnPosition,
                                                                int row) {
  if (row < 0 || size_t(row) >= videoDevices_.size())
    return;
  json edited = videoDevices_[size_t(row)];
  switch (columnPosition) {
    case kEnabledColumn:
      edited[SNUserDefaultsVideoDeviceEnabledKey] = value;
      break;
    case kNameColumn:
      edited[SNUserDefaultsVideoDeviceNameKey] = value;
      break;
    case kLevelColumn:
      // Text is accepted as well: "4" stores 1.0. A value with no number in it reads as 0 and
      // stores 0.0, whereas a number outside 0 to 4 stores 0.5.
      edited[SNUserDefaultsVideoDeviceMotionSensitivityKey] =
          tollan::motionSensitivityForLevel(integerValue(value));
      break;
    default:
      break;
  }
  videoDevices_[size_t(row)] = edited;
  model_->rowChanged(row);

  // Every shown row goes into the stored list; entries of cameras not connected now stay.
  json merged = storedList(*sources_.defaults);
  // A shown entry replaces its match whole, and one without a match, such as a camera seen for the
  // first time, is appended. With Desk stored but unplugged and Hall shown, editing Hall leaves
  // Desk's entry alone and writes Hall's, including an enabled flag that was so far only shown.
  for (const json& shown : videoDevices_) {
    const int at = lastIndexOf(merged, uidOf(shown));
    if (at >= 0)
      merged[size_t(at)] = shown;
    else
      merged.push_back(shown);
  }
  // A refused write leaves the shown list as it is; the store reports it.
  sources_.defaults->setValue(merged, SNUserDefaultsVideoDevicesKey);
}

bool SNVideoDevicePreferenceController::tableViewShouldSelectRow(QTableView*, int) const {
  return true;
}

// The constructor asks once, for row 0, and uses the answer for the whole table, so a height that
// varied by row would have no effect.
double SNVideoDevicePreferenceController::tableViewHeightOfRow(QTableView*, int) const {
  return kRowHeight;
}
