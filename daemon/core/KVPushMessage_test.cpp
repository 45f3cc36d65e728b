#include "daemon/core/KVPushMessage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    KVPushMessage message = KVPushClassifyMessage(c.text);
    EXPECT_EQ(message.kind, c.kind);
    if (c.payload) {
      EXPECT_EQ(message.payload, nlohmann::json::parse(c.payload));
    } else {
      EXPECT_TRUE(message.payload.is_null());
    }
  }
}

}  // namespace
