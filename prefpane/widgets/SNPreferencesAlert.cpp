#include "prefpane/widgets/SNPreferencesAlert.h"

#include <QPixmap>
#include <QPushButton>

#include "prefpane/widgets/ImageExtensions.h"

SNPreferencesAlert::SNPreferencesAlert(QWidget* parent) : QMessageBox(parent) {
  setObjectName("SNPreferencesAlert");
  QImage icon = bundleImageNamed("tollan_64");
  if (!icon.isNull())
    setIconPixmap(QPixmap::fromImage(icon));
}

SNPreferencesAlert* SNPreferencesAlert::alertWithMessageText(QWidget* parent,
                                                             const QString& message,
                                                             const QString& defaultButton,
                                                             const QString& alternateButton,
                                                             const QString& otherButton,
                                                             const QString& informativeText) {
  auto* alert = new SNPreferencesAlert(parent);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setText(message);
  alert->setInformativeText(informativeText);
  // The platform alert's default title when none is given.
  alert->defaultButton_ = alert->addButton(defaultButton.isEmpty() ? QString("OK") : defaultButton,
                                           QMessageBox::AcceptRole);
  if (!alternateButton.isEmpty())
    alert->alternateButton_ = alert->addButton(alternateButton, QMessageBox::RejectRole);
  if (!otherButton.isEmpty())
    alert->otherButton_ = alert->addButton(otherButton, QMessageBox::DestructiveRole);
  alert->setDefaultButton(qobject_cast<QPushButton*>(alert->defaultButton_));
  if (alert->alternateButton_)
    alert->setEscapeButton(alert->alternateButton_);
  return alert;
}

int SNPreferencesAlert::_returnCode() const {
  return tollan::alertReturnCode(clickedButton(), defaultButton_, otherButton_);
}

void SNPreferencesAlert::beginSheet(std::function<void(int)> didEnd) {
  setWindowModality(Qt::WindowModal);
  connect(this, &QMessageBox::finished, this, [this, didEnd = std::move(didEnd)](int) {
    if (didEnd)
      didEnd(_returnCode());
  });
  open();
}

int SNPreferencesAlert::runModal() {
  setWindowModality(Qt::ApplicationModal);
  // exec() deletes an alert that deletes itself on close before it returns, so the answer is
  // read while the alert still exists.
  int returnCode = AlternateReturn;
  connect(this, &QMessageBox::finished, this,
          [this, &returnCode](int) { returnCode = _returnCode(); });
  exec();
  return returnCode;
}
