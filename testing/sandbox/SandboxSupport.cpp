/*
 * Supports tests in the sandbox by turning its environment variables into options for the fake
 * service and an account that names this machine as its sensor. The remaining functions split a
 * token and password into fragments and search log texts for them. Nothing is cached: the
 * environment is read on each call, and an unset variable reads as an empty string.
 */
#include "testing/sandbox/SandboxSupport.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace tollan::sandbox {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Percent-encoding as a query string carries the text: all but letters, digits and "-._~".
std::string urlEncoded(const std::string& text) {
  // Bytes are taken as unsigned, so those above 127 are valid for isalnum and print as two hex
  // digits: "a+b" becomes "a%2Bb".
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

}  // namespace

bool isInside() {
  // Only presence counts; a variable set to an empty string still means inside.
  return std::getenv("TOLLAN_SANDBOX") != nullptr;
}

std::string certificateFolder() {
  return environment("TOLLAN_TEST_CERTS");
}

fake::FakeService::Options serviceOptions(bool plainPort) {
  const std::string certs = certificateFolder();
  fake::FakeService::Options options;
  options.port = 443;
  if (plainPort)
    options.plainPort = 80;
  options.certificateFile = certs + "/service.crt";
  options.keyFile = certs + "/service.key";
  return options;
}

std::string ethernetID() {
  // Colons go and letters are lowered, so "02:00:5E:10:00:0A" gives "02005e10000a".
  std::string id;
  for (char c : environment("TOLLAN_SANDBOX_MAC"))
    if (c != ':')
      id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

fake::FakeAccount sensorAccount(const std::string& email,
                                const std::string& password,
                                const std::string& token,
                                int alarmSystemID,
                                int sensorID) {
  nlohmann::json sensor = {{"id", sensorID},
                           {"ethernet_id", ethernetID()},
                           {"alarm_system_id", alarmSystemID},
                           {"excluded", false},
                           {"status", 1},
                           {"location", "Office"}};
  nlohmann::json system = {{"id", alarmSystemID}, {"switch_status", false}, {"sensors", {sensor}}};
  return fake::FakeAccount{email, password, token, nlohmann::json::array({system})};
}

std::vector<std::string> secretParts(const std::string& token, const std::string& password) {
  // The token needs at least 9 characters and the password 6: shorter ones leave an empty tail,
  // which textsHolding finds in every text, or make substr throw.
  return {token,    token.substr(0, 8),    token.substr(8),    urlEncoded(token.substr(0, 9)),
          password, password.substr(0, 6), password.substr(5), urlEncoded(password.substr(0, 9))};
}

std::vector<std::string> textsHolding(const std::vector<std::string>& texts,
                                      const std::vector<std::string>& secrets) {
  // A text appears once for each secret it holds, so one line with the whole token is also
  // reported for its parts.
  std::vector<std::string> found;
  for (const std::string& text : texts)
    for (const std::string& secret : secrets)
      if (text.find(secret) != std::string::npos)
        found.push_back("\"" + secret + "\" in: " + text);
  return found;
}

}  // namespace tollan::sandbox
