// The file icon of the logs sheet: shows the icon of one file, and a press on it drags the file
// itself out, so the user can drop the collected archive on the desktop, a folder or a mail
// message. The pane sets the file once the collection has made it.
//
//   SNFileImageView* view = new SNFileImageView(sheet);
//   view->setFile("/var/tmp/tollan_logs.zip");   // an empty path shows nothing and drags nothing
#pragma once

#include <QLabel>
#include <QString>

class QDrag;

class SNFileImageView : public QLabel {
  Q_OBJECT

 public:
  // The icon's size, and the margin around it that a drag starts from inside of.
  static constexpr int kIconSize = 128;
  static constexpr int kDragInset = 48;

  explicit SNFileImageView(QWidget* parent = nullptr);

  const QString& file() const { return file_; }
  void setFile(const QString& path);

  QSize sizeHint() const override;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  // Runs the drag the press made, until it is dropped or refused.
  virtual void execDrag(QDrag* drag);

 private:
  QString file_;
};
