// Cost of a log statement on the calling thread: one that its component does not admit, and one
// that it admits (formatted, encoded and queued; the file work is the writer thread's).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/logging/KVLog.h"
#include "foundation/logging/KVLogWriter.h"
#include "platform/syslog/SystemLog.h"

namespace {

void BM_StatementNotAdmitted(benchmark::State& state) {
  KVLogSetLevel("*", KVLogLevelDebug);
  int i = 0;
  for (auto _ : state) {
    KVLog(SHHTTPRequest, KVLogLevelTrace, "Started (%s) %d", "GET alarm_systems.json", ++i);
  }
}
BENCHMARK(BM_StatementNotAdmitted);

void BM_StatementAdmitted(benchmark::State& state) {
  std::string path = std::filesystem::temp_directory_path() /
                     ("kvlog_bench_" + std::to_string(getpid()) + ".log");
  KVLogWriter::setBufferFilePath(path);
  KVLogSetLevel("*", KVLogLevelDebug);
  int i = 0;
  for (auto _ : state) {
    KVLog(SHHTTPRequest, KVLogLevelDebug, "Started (%s) %d", "GET alarm_systems.json", ++i);
  }
  KVLogWriter::flush(10000);
  KVLogWriter::setBufferFilePath("");
  std::filesystem::remove(path);
  std::filesystem::remove(path.substr(0, path.size() - 4) + "0.log");
}
BENCHMARK(BM_StatementAdmitted);

}  // namespace

BENCHMARK_MAIN();
