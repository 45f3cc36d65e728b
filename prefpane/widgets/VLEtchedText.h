// Etched text: a label whose text carries a soft white shadow one point below it, so that dark
// text reads as pressed into the pane's grey. The pane uses it for titles and captions. The label
// is the control; VLEtchedTextCell holds its drawing, as the interface's cell does.
//
// The shadow is white 1.0, or white 0.95 while the label's text colour is the application
// palette's disabled text colour (the colour the pane's lock gives the text it disables). Its
// offset of (0, -1) in unflipped terms is one pixel down here (WidgetGeometry.h).
#pragma once

#include <QColor>
#include <QLabel>

class QPainter;

class VLEtchedTextCell {
 public:
  // The platform's disabled-control text colour: the application palette's disabled text.
  static QColor disabledControlTextColor();
  // The shadow's colour for a text drawn in `textColor`.
  static QColor shadowColor(const QColor& textColor);
  // Draws the shadow of what `drawInterior` draws, then the interior itself.
  static void drawInteriorWithFrame(QPainter* painter,
                                    const QRect& frame,
                                    const QColor& textColor,
                                    const std::function<void(QPainter*)>& drawInterior);
};

class VLEtchedText : public QLabel {
  Q_OBJECT

 public:
  explicit VLEtchedText(QWidget* parent = nullptr);
  explicit VLEtchedText(const QString& text, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};
