/*
 * Shows the icon of one file and starts a drag of that file on a mouse press. The stored path
 * governs both: setFile() picks the pixmap from it, and a press drags only while it is not empty.
 * The drag itself runs in a separate virtual step, so a subclass can replace it without changing
 * how the drag is built.
 */
#include "prefpane/widgets/SNFileImageView.h"

#include <QDrag>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QMimeData>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

namespace {

// The desktop's icon for the file's type; a session without an icon theme still shows a page.
QPixmap iconForFile(const QString& path) {
  const QSize size(SNFileImageView::kIconSize, SNFileImageView::kIconSize);
  QMimeType type = QMimeDatabase().mimeTypeForFile(path);
  // The type's own icon is tried first, then its generic one; the platform's icon provider is
  // asked only if the theme has neither.
  QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
  if (icon.isNull())
    icon = QFileIconProvider().icon(QFileInfo(path));
  QPixmap pixmap;
  if (!icon.isNull())
    pixmap = icon.pixmap(size);
  // A null pixmap has width 0, so a missing icon and one narrower than 64 pixels both go on to the
  // painted page.
  if (pixmap.width() >= SNFileImageView::kIconSize / 2)
    return pixmap.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);

  // A sheet of paper with a folded corner and the file's extension on it.
  pixmap = QPixmap(size);
  // A new pixmap's content is undefined until it is filled.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal fold = 28;
  QPolygonF page(
      {{24.5, 8.5}, {103.5 - fold, 8.5}, {103.5, 8.5 + fold}, {103.5, 119.5}, {24.5, 119.5}});
  painter.setPen(QPen(QColor(120, 120, 120), 1.5));
  painter.setBrush(QColor(250, 250, 250));
  painter.drawPolygon(page);
  painter.setBrush(QColor(220, 220, 220));
  painter.drawPolygon(
      QPolygonF({{103.5 - fold, 8.5}, {103.5 - fold, 8.5 + fold}, {103.5, 8.5 + fold}}));
  // Only the part after the last dot counts: "logs.tar.gz" is labelled "GZ".
  QString suffix = QFileInfo(path).suffix().toUpper();
  if (!suffix.isEmpty()) {
    QFont font = painter.font();
    font.setPixelSize(20);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(QColor(90, 90, 90));
    painter.drawText(QRectF(24, 64, 80, 32), Qt::AlignCenter, suffix);
  }
  return pixmap;
}

}  // namespace

SNFileImageView::SNFileImageView(QWidget* parent) : QLabel(parent) {
  setAlignment(Qt::AlignCenter);
}

QSize SNFileImageView::sizeHint() const {
  return QSize(kIconSize + 2 * kDragInset, kIconSize + 2 * kDragInset);
}

void SNFileImageView::setFile(const QString& path) {
  if (path != file_)
    file_ = path;
  if (file_.isEmpty())
    clear();
  else
    setPixmap(iconForFile(file_));
}

void SNFileImageView::mousePressEvent(QMouseEvent* event) {
  QLabel::mousePressEvent(event);
  if (file_.isEmpty())
    return;
  // The file itself goes with the drag; a refused drop leaves it where it is.
  const QRect from = rect().adjusted(kDragInset, kDragInset, -kDragInset, -kDragInset);
  // The drag takes ownership of this data, so deleting the drag also frees it.
  auto* data = new QMimeData;
  data->setUrls({QUrl::fromLocalFile(file_)});
  auto* drag = new QDrag(this);
  drag->setMimeData(data);
  if (!pixmap().isNull())
    drag->setPixmap(pixmap().scaled(from.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
  // Measured from the inner square's corner: a press at (100, 90) gives (52, 42).
  drag->setHotSpot(event->position().toPoint() - from.topLeft());
  execDrag(drag);
  drag->deleteLater();
}

void SNFileImageView::execDrag(QDrag* drag) {
  // Copy is the only action offered, so a drop target cannot ask for a move.
  drag->exec(Qt::CopyAction, Qt::CopyAction);
}
