// How KVHTTPRequest reads an answer's body as JSON, kept apart from the request class so that it
// can be fuzzed without a transport or worker threads. The body comes from the network, so it is
// parsed with the nesting limit of platform/json: a deeper text is not JSON here.
//
//   nlohmann::json list = KVHTTPResponseArray(body);   // null unless the body is a JSON array
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The body parsed as JSON when it is an object, else null.
nlohmann::json KVHTTPResponseDictionary(std::string_view body);
// The body parsed as JSON when it is an array, else null.
nlohmann::json KVHTTPResponseArray(std::string_view body);

// How much of a body a log line shows.
inline constexpr size_t KVHTTPResponseLogTextBytes = 4096;

// A body for a log line: whole when it is at most KVHTTPResponseLogTextBytes long, else its first
// KVHTTPResponseLogTextBytes bytes and how long it was, so that one odd answer cannot fill the
// log: "<first 4096 bytes>... (104857600 bytes in all)".
std::string KVHTTPResponseLogText(std::string_view body);
