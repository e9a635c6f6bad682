#pragma once
// The process's console: whole-line output on standard output, and the
// process log on standard error, each line written in one piece so that the
// lines of concurrent requests never interleave.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::log {

// Writes text plus a line end to standard output in one write, unbuffered.
void PrintLine(std::string_view text);
// Writes "YYYY/MM/DD HH:MM:SS " (local time), text and a line end to the
// process log (standard error) in one write. Text longer than
// kLogTextLimit bytes is cut (see CutForLog): a client's value quoted in
// an error must not fill the log.
void LogLine(std::string_view text);
inline constexpr size_t kLogTextLimit = 2048;
// The first kLogTextLimit bytes of text (fewer, to end on a whole UTF-8
// character) and "... (cut, <size> bytes)"; shorter text unchanged.
std::string CutForLog(std::string_view text);
// Writes text plus a line end to standard error, without the log prefix.
void ErrorLine(std::string_view text);

// Logs "Error occured. <text>" for a non-empty error text; does nothing for
// an empty one. It only notes the failure: the caller decides the answer.
void LogError(std::string_view errorText);

}  // namespace platform::log
