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
