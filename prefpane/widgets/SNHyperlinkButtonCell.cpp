#include "prefpane/widgets/SNHyperlinkButtonCell.h"

#include <QPainter>

#include <cmath>

#include "prefpane/widgets/ButtonTitles.h"

namespace {

constexpr int kImageDrop = 3;  // the image sits this much lower than the title's middle
constexpr int kImageGap = 4;   // between the image and the title

}  // namespace

SNHyperlinkButtonCell::SNHyperlinkButtonCell(QWidget* parent) : QAbstractButton(parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

SNHyperlinkButtonCell::SNHyperlinkButtonCell(const QString& title, QWidget* parent)
    : SNHyperlinkButtonCell(parent) {
  setText(title);
}

void SNHyperlinkButtonCell::setAttributedTitle(const tollan::AttributedString& title) {
  attributedTitle_ = title;
  hasAttributedTitle_ = true;
  setText(title.string());
  updateGeometry();
  update();
}

tollan::AttributedString SNHyperlinkButtonCell::attributedTitle() const {
  if (hasAttributedTitle_ && attributedTitle_.string() == text())
    return attributedTitle_;
  return tollan::buttonTitle(*this, QPalette::WindowText);
}

tollan::AttributedString SNHyperlinkButtonCell::linkTitle(const tollan::AttributedString& title,
                                                          bool highlighted) {
  const QColor colour = highlighted ? QColor::fromRgbF(0.7f, 0.7f, 0.7f, 1.0f) : QColor(Qt::black);
  QTextCharFormat link;
  link.setForeground(colour);
  link.setUnderlineColor(colour);
  link.setUnderlineStyle(QTextCharFormat::SingleUnderline);
  return title.withFirstRunAttributes(link);
}

QSize SNHyperlinkButtonCell::sizeHint() const {
  const QSizeF title = linkTitle(attributedTitle(), false).size();
  int width = int(std::ceil(title.width())) + 2;
  int height = int(std::ceil(title.height())) + 2;
  if (!icon().isNull()) {
    width += iconSize().width() + kImageGap;
    height = std::max(height, iconSize().height() + kImageDrop);
  }
  return QSize(width, height);
}

void SNHyperlinkButtonCell::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QRectF frame = rect();
  if (!icon().isNull()) {
    const QSize size = iconSize();
    const QRectF image(frame.x(), std::round((frame.height() - size.height()) / 2) + kImageDrop,
                       size.width(), size.height());
    icon().paint(&painter, image.toAlignedRect(), Qt::AlignCenter,
                 isEnabled() ? QIcon::Normal : QIcon::Disabled);
    frame.setLeft(image.right() + kImageGap);
  }
  tollan::AttributedString title = linkTitle(attributedTitle(), isDown());
  if (!isEnabled()) {
    // A link that cannot be followed (while signing in, say) reads as such.
    QTextCharFormat disabled;
    const QColor grey = palette().color(QPalette::Disabled, QPalette::Text);
    disabled.setForeground(grey);
    disabled.setUnderlineColor(grey);
    title = title.withFirstRunAttributes(disabled);
  }
  title.draw(&painter, tollan::titleFrame(frame.adjusted(1, 0, 0, 0), title),
             Qt::AlignLeft | Qt::AlignTop);
}
