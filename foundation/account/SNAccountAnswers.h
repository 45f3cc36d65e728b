// Reading the service's answers to the account requests, shared by the three request objects.
// Values of another JSON type than the one expected count as missing, and answers are described in
// log lines by their shape only: an answer may carry the account token or personal data, so its
// values never reach a log line.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tollan::account {

// The value as a 32-bit record ID; nothing when it is not an integer in range.
std::optional<int> int32Value(const nlohmann::json& value);

// The member `key` of an object when it is text; nothing otherwise (not an object, no such key,
// another type).
std::optional<std::string> textMember(const nlohmann::json& object, const char* key);

// "keys: email, result", "array of 2", or "12 bytes, not JSON": what the answer is made of,
// without any of its values.
std::string answerShape(const std::string& body);

}  // namespace tollan::account
