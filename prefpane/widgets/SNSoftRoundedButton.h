// The pane's push button: a soft, rounded bezel built from three image slices (a left cap, a
// middle stretched to the button's width, a right cap) and an etched title. The slices come in
// three states, "soft_button_normal_", "soft_button_highlighted_" (pressed) and
// "soft_button_disabled_", each followed by "l", "m" or "r".
//
// The bezel is placed as in a flipped control that mirrors itself vertically before drawing:
// the slices' bottom edge sits five points above the frame's bottom, their left and right caps at
// whole-point positions, and the middle exactly fills the gap between the caps.
#pragma once

#include <QPushButton>

#include "prefpane/widgets/AttributedString.h"

class QPainter;

class SNSoftRoundedButtonCell {
 public:
  struct State {
    bool highlighted = false;
    bool enabled = true;
  };
  // Loads the three slices of the state and draws them.
  static void drawBezelWithFrame(QPainter* painter, const QRectF& frame, State state);
  // The placement of three given slices in `frame`; a null slice is left out.
  static void drawBezelSlices(QPainter* painter,
                              const QRectF& frame,
                              const QPixmap& left,
                              const QPixmap& middle,
                              const QPixmap& right);
  // Draws the title's white etch one point down, then the title; answers where it drew.
  static QRectF drawTitle(QPainter* painter,
                          const tollan::AttributedString& title,
                          const QRectF& frame);
};

class SNSoftRoundedButton : public QPushButton {
  Q_OBJECT

 public:
  explicit SNSoftRoundedButton(QWidget* parent = nullptr);
  explicit SNSoftRoundedButton(const QString& title, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  // The title as the cell draws it: the button's text in its font and text colour.
  tollan::AttributedString attributedTitle() const;
};
