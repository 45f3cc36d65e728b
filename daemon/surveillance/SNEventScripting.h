// Runs the user's event scripts: the motion, activation and deactivation scripts whose paths the
// system settings hold. The daemon does not run them itself; it asks the active user agent, through
// the daemon server, to run the script in its session as its user. A path that is not set is
// skipped; one that names no file is logged and skipped.
//
//   SNEventScripting::executeActivationScript();   // surveillance starts
//
// Threading: the main thread.
#pragma once

#include <string>

class SNEventScripting {
 public:
  SNEventScripting() = delete;

  static void executeMotionScript();
  static void executeActivationScript();
  static void executeDeactivationScript();

  static void _executeScriptForDefaultsKey(const std::string& key);
};
