// Reading JSON texts that come from outside the machine (push messages, HTTP answers) into
// nlohmann::json values, with a bound on how deeply arrays and objects may nest. The parser itself
// copes with any depth, but copying, comparing and printing a value recurse once per level, so a
// text nested a hundred thousand deep would overflow the stack of whoever touches the value next.
//
//   nlohmann::json value = tollan::parseJsonText(body);
//   if (value.is_discarded())
//     return;  // not JSON, or nested deeper than kJsonMaxNesting
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tollan {

// The service's deepest texts nest four or five levels (an answer's list of alarm systems, each
// with its list of sensors); 64 leaves ample room for a changed answer and keeps the recursion of
// any use of the value to a few kilobytes of stack.
inline constexpr size_t kJsonMaxNesting = 64;

// The value of `text`, or a discarded value (is_discarded()) when the text is not JSON or holds
// arrays and objects nested more than `maxNesting` deep. A top-level array or object is one level.
nlohmann::json parseJsonText(std::string_view text, size_t maxNesting = kJsonMaxNesting);

}  // namespace tollan
