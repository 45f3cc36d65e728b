// For the Qt tests' programs, included once per program: LeakSanitizer's list of leaks that are
// not ours. fontconfig keeps its configuration for the life of a process that Qt made load it.
#pragma once

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
