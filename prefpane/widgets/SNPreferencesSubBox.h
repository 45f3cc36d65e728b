// A box that groups settings in the pane: a faint grey fill with hairlines along its top and
// bottom edges only, and no title or border of its own. It holds child widgets like any
// container; the pane puts one around each group of controls.
//
// Geometry is an unflipped box's (WidgetGeometry.h): in bounds B the outline R is B inset by one
// point, moved by (-0.5, +0.5) and widened by one, so that its hairlines fall on whole pixels.
#pragma once

#include <QWidget>

class SNPreferencesSubBox : public QWidget {
  Q_OBJECT

 public:
  explicit SNPreferencesSubBox(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};
