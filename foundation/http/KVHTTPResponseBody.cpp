/*
 * Reads a body as one wanted kind of JSON or as null, so callers need a single check for both
 * unreadable text and the wrong kind of value.
 */
#include "foundation/http/KVHTTPResponseBody.h"

#include "platform/json/JsonText.h"

nlohmann::json KVHTTPResponseDictionary(std::string_view body) {
  nlohmann::json value = tollan::parseJsonText(body);
  return value.is_object() ? value : nlohmann::json(nullptr);
}

nlohmann::json KVHTTPResponseArray(std::string_view body) {
  nlohmann::json value = tollan::parseJsonText(body);
  return value.is_array() ? value : nlohmann::json(nullptr);
}

std::string KVHTTPResponseLogText(std::string_view body) {
  if (body.size() <= KVHTTPResponseLogTextBytes)
    return std::string(body);
  // Copies only the part that is shown, however large the body is.
  std::string text(body.substr(0, KVHTTPResponseLogTextBytes));
  text += "... (" + std::to_string(body.size()) + " bytes in all)";
  return text;
}
