#include "platform/json/JsonText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested(size_t depth, const char* open, const char* close, const char* inner = "1") {
  std::string text;
  for (size_t i = 0; i < depth; ++i)
    text += open;
  text += inner;
  for (size_t i = 0; i < depth; ++i)
    text += close;
  return text;
}

// Objects nested `depth` deep: {"a":{"a":...1...}}.
std::string nestedObjects(size_t depth) {
  return nested(depth, "{\"a\":", "}");
}

struct Case {
  const char* name;
  std::string text;
  bool parses;
  size_t limit = tollan::kJsonMaxNesting;
};

class JsonTextTest : public ::testing::TestWithParam<Case> {};

TEST_P(JsonTextTest, ParsesWithinTheNestingLimitOnly) {
  const Case& c = GetParam();
  nlohmann::json value = tollan::parseJsonText(c.text, c.limit);
  EXPECT_EQ(!value.is_discarded(), c.parses);
  if (c.parses) {
    // What every user of a value does with it: copy, compare and print.
    nlohmann::json copy = value;
    EXPECT_EQ(copy, value);
    EXPECT_EQ(nlohmann::json::parse(copy.dump()), value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts,
    JsonTextTest,
    ::testing::Values(
        Case{"Scalar", "42", true},
        Case{
            "PushPayload",
            R"({"action":"create_image","info":{"attachments":[{"destination_url":"https://x"}]}})",
            true},
        Case{"ArraysAtTheLimit", nested(tollan::kJsonMaxNesting, "[", "]"), true},
        Case{"ArraysOneBeyond", nested(tollan::kJsonMaxNesting + 1, "[", "]"), false},
        Case{"ObjectsAtTheLimit", nestedObjects(tollan::kJsonMaxNesting), true},
        Case{"ObjectsOneBeyond", nestedObjects(tollan::kJsonMaxNesting + 1), false},
        Case{"MixedOneBeyond",
             nested(tollan::kJsonMaxNesting / 2,
                    "[",
                    "]",
                    nestedObjects(tollan::kJsonMaxNesting / 2 + 1).c_str()),
             false},
        Case{"HundredThousandDeep", nested(100000, "[", "]"), false},
        Case{"DeepObjectInInfo",
             "{\"action\":\"create_image\",\"info\":" + nestedObjects(100000) + "}", false},
        // Brackets inside strings are text, not nesting.
        Case{"BracketsInStrings", "[\"" + std::string(1000, '[') + "\"]", true},
        // Siblings do not add up: depth is how far down, not how many.
        Case{"ManyShallowSiblings",
             "[" +
                 [] {
                   std::string s;
                   for (int i = 0; i < 1000; ++i)
                     s += (i ? ",[[1]]" : "[[1]]");
                   return s;
                 }() +
                 "]",
             true},
        Case{"NotJson", "{\"a\":", false},
        Case{"TrailingGarbage", "[1] x", false},
        Case{"Empty", "", false},
        Case{"LowerLimitHonoured", "[[1]]", true, 2},
        Case{"LowerLimitOneBeyond", "[[[1]]]", false, 2}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
