// tollan-fake-service: the loopback fake of the online service as a program, for the sandbox and
// the end-to-end demo, where it runs beside the unchanged daemon.
//
//   tollan-fake-service --cert service.crt --key service.key [--address 127.0.0.1] [--port 443]
//                       [--plain-port 80] [--admin-port 8080] [--script script.json]
//                       [--log requests.json]
//
// The script file and POST /script on the control port take the JSON form of
// FakeService::applyScript. The control port (plain HTTP, on the same address) also answers
// GET /requests, DELETE /requests, POST /reset and GET /status, and the program adds the alert
// side (events, attachments and their upload targets), the push endpoint and their control
// routes (FakeControlRoutes.h), e.g.
//   curl -s http://127.0.0.1:8080/requests
//   curl -s -d '{"action":"update"}' http://127.0.0.1:8080/push
//   curl -s http://127.0.0.1:8080/alerts
// The program runs until SIGTERM or SIGINT, then writes the request log to --log if given.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "testing/fake_service/FakeAlertRoutes.h"
#include "testing/fake_service/FakeControlRoutes.h"
#include "testing/fake_service/FakePushEndpoint.h"
#include "testing/fake_service/FakeService.h"

using namespace tollan::fake;

namespace {

int usage() {
  std::cerr << "usage: tollan-fake-service --cert FILE --key FILE [--address ADDRESS] [--port N]\n"
               "                           [--plain-port N] [--admin-port N] [--script FILE]\n"
               "                           [--log FILE]\n";
  return 2;
}

bool parsePort(const char* text, uint16_t* port) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (!end || *end || value < 0 || value > 65535)
    return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  FakeService::Options options;
  options.port = 443;
  std::string scriptFile, logFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc)
      return usage();
    const char* value = argv[++i];
    uint16_t port = 0;
    if (arg == "--cert") {
      options.certificateFile = value;
    } else if (arg == "--key") {
      options.keyFile = value;
    } else if (arg == "--address") {
      options.address = value;
    } else if (arg == "--port" && parsePort(value, &port)) {
      options.port = port;
    } else if (arg == "--plain-port" && parsePort(value, &port)) {
      options.plainPort = port;
    } else if (arg == "--admin-port" && parsePort(value, &port)) {
      options.adminPort = port;
    } else if (arg == "--script") {
      scriptFile = value;
    } else if (arg == "--log") {
      logFile = value;
    } else {
      return usage();
    }
  }
  if (options.certificateFile.empty() || options.keyFile.empty())
    return usage();

  // Signals are taken by sigwait below; the service's thread must not see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  FakeService service(options);
  installAccountControlRoutes(service);
  installAlertControlRoutes(service, FakeAlertRoutes::install(service));
  auto push = std::make_shared<FakePushEndpoint>(service);
  installPushControlRoutes(service, push);
  if (!scriptFile.empty()) {
    std::ifstream in(scriptFile);
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json script = nlohmann::json::parse(text.str(), nullptr, false);
    std::string error;
    if (!in || script.is_discarded() || !service.applyScript(script, &error)) {
      std::cerr << "tollan-fake-service: bad script " << scriptFile << ": "
                << (error.empty() ? "not JSON" : error) << "\n";
      return 1;
    }
  }
  std::string error;
  if (!service.start(&error)) {
    std::cerr << "tollan-fake-service: " << error << "\n";
    return 1;
  }
  std::cout << "tollan-fake-service listening on " << options.address << ":" << service.port();
  if (options.plainPort)
    std::cout << ", plain " << service.plainPort();
  if (options.adminPort)
    std::cout << ", control " << service.adminPort();
  std::cout << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  if (!logFile.empty()) {
    std::ofstream out(logFile);
    out << service.requestLogJSON().dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
        << "\n";
  }
  return 0;
}
