// A link in the pane's text: no bezel, an optional image three points lower than usual, and the
// title underlined in the attributes of its first run throughout, black, or grey 0.7 while it is
// pressed. The pane's web-site, FAQ and store links are of this class; in Qt the cell and its
// control are one widget.
#pragma once

#include <QAbstractButton>

#include "prefpane/widgets/AttributedString.h"

class SNHyperlinkButtonCell : public QAbstractButton {
  Q_OBJECT

 public:
  explicit SNHyperlinkButtonCell(QWidget* parent = nullptr);
  explicit SNHyperlinkButtonCell(const QString& title, QWidget* parent = nullptr);

  // A title of several runs; without one, the button's text in its font.
  void setAttributedTitle(const tollan::AttributedString& title);
  tollan::AttributedString attributedTitle() const;

  // The title as it is drawn: the first run's attributes over the whole text, with the link's
  // colour and a single underline.
  static tollan::AttributedString linkTitle(const tollan::AttributedString& title,
                                            bool highlighted);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  tollan::AttributedString attributedTitle_;
  bool hasAttributedTitle_ = false;
};
