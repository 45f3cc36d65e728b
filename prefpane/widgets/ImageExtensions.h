// Images of the pane bundle: the artwork that the pane and its widgets load by name. They are Qt
// resources compiled into the pane's widget library, so the pane finds its own images whatever
// program hosts it, and a name without an image is reported instead of drawing garbage.
//
//   QImage edit = bundleImageNamed("edit");   // null, with a system-log line, when missing
#pragma once

#include <QImage>
#include <QString>

// A new image made from the resource `name` (any image type), or a null image after logging
// "Bundle image \"name\" not found" to the system log.
QImage bundleImageNamed(const QString& name);
