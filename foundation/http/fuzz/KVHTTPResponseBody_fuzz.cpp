// Feeds arbitrary bytes to the HTTP layer's reading of an answer's body, as a hostile or broken
// service would send them. Besides memory errors (the target is built with AddressSanitizer and
// UndefinedBehaviorSanitizer), it checks what the services rely on: at most one of the two readings
// holds a value, that value is an object or an array, and it survives a copy and a round trip
// through its text, as the services copy what they read and print it in their log lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/http/KVHTTPResponseBody.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const nlohmann::json dictionary = KVHTTPResponseDictionary(body);
  const nlohmann::json array = KVHTTPResponseArray(body);
  if (!dictionary.is_null() && !dictionary.is_object())
    abort();
  if (!array.is_null() && !array.is_array())
    abort();
  if (!dictionary.is_null() && !array.is_null())
    abort();
  const nlohmann::json& value = dictionary.is_null() ? array : dictionary;
  if (value.is_null())
    return 0;
  const nlohmann::json copy = value;
  const std::string text = copy.dump();
  const nlohmann::json again =
      value.is_object() ? KVHTTPResponseDictionary(text) : KVHTTPResponseArray(text);
  if (again != copy)
    abort();
  return 0;
}
