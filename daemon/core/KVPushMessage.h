// What a text received on the push channel means. The service's texts are short words ("yes",
// "no", "r", "y", "k") or a JSON payload; each is first trimmed of the platform's newline set at
// both ends and then compared exactly, case included. Kept apart from KVPushService so that the
// parser can be fuzzed without a socket or a run loop.
//
//   KVPushMessage message = KVPushClassifyMessage("yes\r\n");   // kind == Accepted
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

enum class KVPushMessageKind {
  Accepted,       // "yes": the login was accepted
  Refused,        // "no": the login was refused
  Reconnect,      // "r": reconnect quietly after a random pause
  Notification,   // "y": a notification without payload
  KeepaliveEcho,  // "k": the answer to our keepalive
  Payload,        // a JSON object or array
  Unknown,        // anything else, also text that looks like JSON but does not parse (or nests
                  // deeper than tollan::kJsonMaxNesting)
};

struct KVPushMessage {
  KVPushMessageKind kind = KVPushMessageKind::Unknown;
  // With Payload: the parsed object or array; null otherwise.
  nlohmann::json payload;
};

// Removes U+000A to U+000D, U+0085, U+2028 and U+2029 (as UTF-8) from both ends.
std::string_view KVPushTrimNewlines(std::string_view text);

KVPushMessage KVPushClassifyMessage(std::string_view text);
