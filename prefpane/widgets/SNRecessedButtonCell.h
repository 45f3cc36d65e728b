// The status button's look: a borderless button whose template image is drawn as an etched
// glyph, dark grey normally, dark red in the warning style, and white while the mouse is over it
// (unless a sheet covers the window). In the warning style its title is dark red too. The pane
// switches the warning style on while the system is not connected.
#pragma once

#include <QImage>
#include <QPushButton>

class SNRecessedButtonCell : public QPushButton {
  Q_OBJECT

 public:
  explicit SNRecessedButtonCell(QWidget* parent = nullptr);

  void setWarningStyle(bool warningStyle);
  bool warningStyle() const { return warningStyle_; }
  // Whether the mouse is inside the control.
  bool isRecessed() const { return recessed_; }

  // The template image drawn before the title.
  void setImage(const QImage& image);
  const QImage& image() const { return image_; }

  QSize sizeHint() const override;

  // The image's coverage at `size` as an alpha-only image.
  static QImage _maskFromImage(const QImage& image, QSize size);
  // The glyph: an etch one pixel below, then the mask filled white (highlighted) or with the
  // gradient of the style.
  static void _drawStylizedMask(QPainter* painter,
                                const QImage& mask,
                                QPoint point,
                                bool warning,
                                bool highlighted);

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QRect _imageRect() const;
  QRect _titleRect() const;
  bool _windowHasSheet() const;

  bool warningStyle_ = false;
  bool recessed_ = false;
  QImage image_;
};
