#include "prefpane/widgets/SNMenuButton.h"

#include <QMenu>

SNMenuButton::SNMenuButton(QWidget* parent) : SNSoftRoundedButton(parent) {
  connect(this, &QAbstractButton::clicked, this, &SNMenuButton::openMenu);
}

SNMenuButton::SNMenuButton(const QString& title, QWidget* parent)
    : SNSoftRoundedButton(title, parent) {
  connect(this, &QAbstractButton::clicked, this, &SNMenuButton::openMenu);
}

QPoint SNMenuButton::menuOrigin() const {
  // The bounds point (minimum x, minimum y + height) of a flipped control: its bottom-left.
  return mapToGlobal(QPoint(0, height()));
}

void SNMenuButton::openMenu() {
  if (buttonMenu_)
    buttonMenu_->popup(menuOrigin());
}
