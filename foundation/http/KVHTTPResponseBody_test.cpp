/*
 * Checks the two JSON readings of a body and its shortened form for the log. Each body in the
 * table goes through both readings, which must agree with the case's two flags, and the nested
 * ones are built around the parser's limit. The log text is tried on both sides of its cut.
 */
#include "foundation/http/KVHTTPResponseBody.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/JsonText.h"

namespace {

// A depth of 2 gives "[[]]"; the innermost array is empty.
std::string nestedArrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The flags tell which reading must hold a value; with both false, both must be null.
struct Case {
  const char* name;
  std::string body;
  bool dictionary;
  bool array;
};

class KVHTTPResponseBodyTest : public ::testing::TestWithParam<Case> {};

TEST_P(KVHTTPResponseBodyTest, ReadsObjectsAndArraysWithinTheNestingLimit) {
  const Case& c = GetParam();
  nlohmann::json dictionary = KVHTTPResponseDictionary(c.body);
  nlohmann::json array = KVHTTPResponseArray(c.body);
  EXPECT_EQ(dictionary.is_object(), c.dictionary);
  EXPECT_EQ(array.is_array(), c.array);
  // Where no object is expected the result must be null itself, not merely some other kind of
  // value.
  EXPECT_TRUE(c.dictionary || dictionary.is_null());
  EXPECT_TRUE(c.array || array.is_null());
  // The services copy what they read and print it in their failure lines.
  nlohmann::json copy = c.array ? array : dictionary;
  // A null value prints as "null", so this holds for the rejected bodies too.
  EXPECT_FALSE(copy.dump().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Bodies,
    KVHTTPResponseBodyTest,
    ::testing::Values(
        Case{"Object", R"({"id":4})", true, false},
        Case{"Array", R"([{"switch_status":true,"sensors":[{"ethernet_id":"525400abcdef"}]}])",
             false, true},
        Case{"Null", "null", false, false},
        Case{"NotJson", "<html>", false, false},
        Case{"ArrayAtTheLimit", nestedArrays(tollan::kJsonMaxNesting), false, true},
        // An alarm_systems.json answer nested 200,000 deep is no list of alarm systems.
        Case{"ArrayFarBeyondTheLimit", nestedArrays(200000), false, false},
        Case{"ObjectHoldingFarTooDeep", "{\"a\":" + nestedArrays(200000) + "}", false, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace

namespace {

// A log line shows a short answer whole and a long one cut, with its length.
TEST(KVHTTPResponseLogTextTest, ShowsAtMostTheFirst4KiBAndTheLength) {
  const std::string limit(KVHTTPResponseLogTextBytes, 'a');
  struct {
    const char* name;
    std::string body;
    std::string text;
  } cases[] = {
      {"empty", "", ""},
      {"short", "not json", "not json"},
      {"exactly 4 KiB", limit, limit},
      {"one byte more", limit + "b", limit + "... (4097 bytes in all)"},
      {"100 MB", std::string(100'000'000, 'c'),
       std::string(KVHTTPResponseLogTextBytes, 'c') + "... (100000000 bytes in all)"},
  };
  // Pins the constant, because the expected text for one byte more spells out 4097.
  EXPECT_EQ(KVHTTPResponseLogTextBytes, 4096u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KVHTTPResponseLogText(c.body), c.text);
  }
}

}  // namespace
