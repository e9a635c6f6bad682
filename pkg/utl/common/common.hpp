#pragma once
// Console helpers shared by every package: whole-line output, the error
// noting helper, the host address for the listener-failure line, and the
// snake-case conversion of sort fields.
#include <cstddef>
#include <string>
#include <string_view>

namespace utl::common {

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

// Notes a failure and carries on: logs "Error occured. <text>" for a
// non-empty error text, does nothing for an empty one.
void CheckError(std::string_view errorText);

// The first non-loopback IPv4 interface address, "" when there is none.
// Exits the process with status 1 (after "Oops: <error>") when the host's
// addresses cannot be listed.
std::string GetIP();

// The two patterns of the snake-case conversion, with the replacement
// "${1}_${2}" applied to every non-overlapping leftmost match:
//   matchFirstCap  (.)([A-Z][a-z]+)
//   matchAllCap    ([a-z0-9])([A-Z])
// They are hand-written scanners rather than a regex engine so that a
// hostile, very long sort text costs linear time and no deep recursion.
struct Pattern {
    std::string (*replaceAll)(std::string_view);
};
extern const Pattern matchFirstCap;
extern const Pattern matchAllCap;

// "dateCreated" -> "date_created", "userID" -> "user_id", "ABCDef" -> "abc_def".
std::string ToSnakeCase(std::string_view text);

}  // namespace utl::common
