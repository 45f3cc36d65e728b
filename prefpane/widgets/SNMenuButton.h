// A soft rounded button that opens a menu instead of sending an action: a click pops `buttonMenu`
// up with its top-left corner at the button's bottom-left corner. The pane uses it for choices
// that are a list of commands rather than a setting.
#pragma once

#include <QPointer>

#include "prefpane/widgets/SNSoftRoundedButton.h"

#include <QMenu>

class SNMenuButton : public SNSoftRoundedButton {
  Q_OBJECT

 public:
  explicit SNMenuButton(QWidget* parent = nullptr);
  explicit SNMenuButton(const QString& title, QWidget* parent = nullptr);

  // Not owned; the menu's own parent keeps it.
  void setButtonMenu(QMenu* menu) { buttonMenu_ = menu; }
  QMenu* buttonMenu() const { return buttonMenu_; }

  // Where the menu opens, in global coordinates.
  QPoint menuOrigin() const;

 public slots:
  void openMenu();

 private:
  QPointer<QMenu> buttonMenu_;
};
