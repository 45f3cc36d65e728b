#include "prefpane/widgets/ImageExtensions.h"

#include <QDir>
#include <QImageReader>

#include "platform/syslog/SystemLog.h"

namespace {
constexpr const char* kImageFolder = ":/prefpane/images";
}

QImage bundleImageNamed(const QString& name) {
  if (!name.isEmpty() && !name.contains('/')) {
    // Any image type the platform reads, as the image-resource search of a bundle finds them.
    const QStringList candidates =
        QDir(kImageFolder).entryList({name + ".*"}, QDir::Files, QDir::Name);
    for (const QString& file : candidates) {
      if (QFileInfo(file).completeBaseName() != name)
        continue;
      QImage image(QString(kImageFolder) + "/" + file);
      if (!image.isNull())
        return image;
    }
  }
  tollan::systemLogf("Bundle image \"%s\" not found", name.toUtf8().constData());
  return QImage();
}
