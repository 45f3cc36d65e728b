#include "daemon/core/KVPushMessage.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/JsonText.h"

namespace {

// A live-image request whose "info" holds objects nested `depth` deep.
std::string createImageNested(size_t depth) {
  std::string info;
  for (size_t i = 0; i < depth; ++i)
    info += "{\"a\":";
  info += "1" + std::string(depth, '}');
  return "{\"action\":\"create_image\",\"info\":" + info + "}";
}

using Kind = KVPushMessageKind;

struct Case {
  std::string text;
  Kind kind;
  const char* payload;  // the expected payload as JSON text, for Payload
};

// Each platform newline at either end is trimmed, nothing else is, and the words compare exactly.
TEST(KVPushMessageTest, TrimsTheNewlineSetThenComparesExactly) {
  const Case cases[] = {
      {"yes", Kind::Accepted, nullptr},
      {"yes\r\n", Kind::Accepted, nullptr},
      {"\n\x0b\x0cyes\r", Kind::Accepted, nullptr},
      {"yes\xc2\x85", Kind::Accepted, nullptr},                // U+0085
      {"\xe2\x80\xa8no\xe2\x80\xa9", Kind::Refused, nullptr},  // U+2028, U+2029
      {"r\n", Kind::Reconnect, nullptr},
      {"y", Kind::Notification, nullptr},
      {"k\r\n", Kind::KeepaliveEcho, nullptr},
      {"Yes", Kind::Unknown, nullptr},
      {" yes", Kind::Unknown, nullptr},  // a blank is not a newline
      {"yes\t", Kind::Unknown, nullptr},
      {"yes\xe2\x80\xaa", Kind::Unknown, nullptr},  // U+202A is not one either
      {"yesyes", Kind::Unknown, nullptr},
      {"", Kind::Unknown, nullptr},
      {"\r\n\xe2\x80\xa8", Kind::Unknown, nullptr},
      {"{\"action\":\"update\"}", Kind::Payload, R"({"action":"update"})"},
      {"\n[1,{\"a\":null}]\r\n", Kind::Payload, R"([1,{"a":null}])"},
      {"{} ", Kind::Unknown, nullptr},  // ends with a blank, not a bracket
      {"{ text ]", Kind::Unknown, nullptr},
      {"[1,2}", Kind::Unknown, nullptr},  // tried as JSON; the parser refuses it
      {"{\"a\":1}{\"b\":2}", Kind::Unknown, nullptr},
      {"[\"\xff\"]", Kind::Unknown, nullptr},  // not UTF-8 inside a string
      {"\"update\"", Kind::Unknown, nullptr},
      // The payload object is one level, so "info" may hold one less.
      {createImageNested(tollan::kJsonMaxNesting - 1), Kind::Payload, nullptr},
      {createImageNested(tollan::kJsonMaxNesting), Kind::Unknown, nullptr},
      {createImageNested(100000), Kind::Unknown, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    KVPushMessage message = KVPushClassifyMessage(c.text);
    EXPECT_EQ(message.kind, c.kind);
    if (c.payload) {
      EXPECT_EQ(message.payload, nlohmann::json::parse(c.payload));
    } else if (c.kind == Kind::Payload) {
      // As the connector and the controller do with it: copy and print.
      nlohmann::json copy = message.payload;
      EXPECT_EQ(nlohmann::json::parse(copy.dump()), message.payload);
    } else {
      EXPECT_TRUE(message.payload.is_null());
    }
  }
}

}  // namespace
