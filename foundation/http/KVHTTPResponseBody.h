// How KVHTTPRequest reads an answer's body as JSON, kept apart from the request class so that it
// can be fuzzed without a transport or worker threads. The body comes from the network, so it is
// parsed with the nesting limit of platform/json: a deeper text is not JSON here.
//
//   nlohmann::json list = KVHTTPResponseArray(body);   // null unless the body is a JSON array
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

// The body parsed as JSON when it is an object, else null.
nlohmann::json KVHTTPResponseDictionary(std::string_view body);
// The body parsed as JSON when it is an array, else null.
nlohmann::json KVHTTPResponseArray(std::string_view body);
