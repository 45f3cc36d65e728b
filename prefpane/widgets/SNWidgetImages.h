// Where the drawn widgets find their artwork: the image resources the pane carries (button
// slices, the sheet divider and footer). A name without a resource answers a null pixmap, and the
// widget then draws without that image.
#pragma once

#include <QPixmap>
#include <QString>

namespace sn {

QPixmap widgetImageNamed(const QString& name);

}  // namespace sn
