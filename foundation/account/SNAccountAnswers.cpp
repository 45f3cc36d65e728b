#include "foundation/account/SNAccountAnswers.h"

#include <cstdint>
#include <limits>

#include "platform/json/JsonText.h"

namespace tollan::account {

std::optional<int> int32Value(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int>::max()))
      return std::nullopt;
    return static_cast<int>(v);
  }
  if (value.is_number_integer()) {
    int64_t v = value.get<int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
      return std::nullopt;
    return static_cast<int>(v);
  }
  return std::nullopt;
}

std::optional<std::string> textMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object())
    return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

std::string answerShape(const std::string& body) {
  nlohmann::json value = tollan::parseJsonText(body);
  if (value.is_discarded())
    return std::to_string(body.size()) + " bytes, not JSON";
  if (value.is_object()) {
    std::string keys = "keys:";
    bool first = true;
    for (const auto& item : value.items()) {
      keys += first ? " " : ", ";
      keys += item.key();
      first = false;
    }
    return value.empty() ? "no keys" : keys;
  }
  if (value.is_array())
    return "array of " + std::to_string(value.size());
  return std::string(value.type_name()) + ", " + std::to_string(body.size()) + " bytes";
}

}  // namespace tollan::account
