#include "prefpane/widgets/SNWidgetImages.h"

#include <QFile>

namespace sn {

QPixmap widgetImageNamed(const QString& name) {
  const QString path = QStringLiteral(":/prefpane/images/") + name + QStringLiteral(".png");
  if (!QFile::exists(path))
    return {};
  return QPixmap(path);
}

}  // namespace sn
