// Debugging aids of the audio analysis: the process-wide switch SNAudioAnalysisDebug, which turns
// on the analyzer's "[AA]" trace lines in the system log and the CSV dumps of the correlation and
// the spectrogram band; the dump writer; and the precondition check of the analysis functions.
//
// The switch is off unless the build turns it on (TOLLAN_AUDIO_ANALYSIS_DEBUG) or a test sets it;
// the daemon never does.
#pragma once

#include <string>
#include <string_view>

extern bool SNAudioAnalysisDebug;

// Writes a trace line to the system log when SNAudioAnalysisDebug is set; printf formats.
void SNAudioAnalysisTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces "<folder>/<fileName>" atomically with `text`. The folder is "Desktop" in the user's home
// folder unless a test chose another. A failed write is ignored.
void SNAudioAnalysisWriteDump(std::string_view fileName, std::string_view text);
void SNAudioAnalysisSetDumpFolder(std::string folder);
std::string SNAudioAnalysisDumpFolder();

// A broken precondition is a programming error of the caller: report it and abort, in every
// build, instead of reading or writing past a buffer.
[[noreturn]] void SNAudioAnalysisAssertionFailed(const char* condition, const char* file, int line);
#define SNAudioAssert(condition) \
  ((condition) ? (void)0 : SNAudioAnalysisAssertionFailed(#condition, __FILE__, __LINE__))
