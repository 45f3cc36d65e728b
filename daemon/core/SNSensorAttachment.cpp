#include "daemon/core/SNSensorAttachment.h"

#include <cstdio>

std::string SNSensorAttachment::description() const {
  char text[64];
  std::snprintf(text, sizeof text, "<SNSensorAttachment %p: %s>", static_cast<const void*>(this),
                typeName());
  return text;
}
