// The etched line that separates the parts of a sheet, and the bar along a sheet's bottom that
// holds its buttons. Each stretches its one image ("sheet_divider", "sheet_footer") over its
// whole bounds; the images are loaded at first use and kept for the life of the process.
#pragma once

#include <QWidget>

class VLSheetDividerView : public QWidget {
  Q_OBJECT

 public:
  explicit VLSheetDividerView(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class VLSheetFooterView : public QWidget {
  Q_OBJECT

 public:
  explicit VLSheetFooterView(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};
