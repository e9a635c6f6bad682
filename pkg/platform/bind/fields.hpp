#pragma once
// What the body decoders share, inside the package: ASCII case and blanks,
// the quoting of client bytes in error texts, the number,
// boolean and instant texts, and the field table's setters that every
// format fills a record through.
#include <optional>
#include <string>
#include <string_view>

#include "pkg/platform/bind/bind.hpp"
#include "pkg/platform/clock/time.hpp"

namespace platform::bind::detail {

inline constexpr std::string_view kInstantForm = "2006-01-02T15:04:05Z07:00";

char lowerASCII(char c);
std::string lowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
// Without the blanks (space, tab, CR, LF, VT, FF) at both ends.
std::string_view trimSpace(std::string_view s);
// A quoted rendering of arbitrary bytes for error texts: printable ASCII as
// is, the usual escapes, everything else below 0x20 as \xNN.
std::string quote(std::string_view s);
std::string quoteChar(unsigned char c);
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isNumberLiteral(std::string_view s);
std::optional<bool> boolWord(std::string_view s);
std::string instantError(std::string_view text);
std::string boolError(std::string_view text);
const char* kindType(Kind k);
std::string typeError(std::string_view prefix, std::string_view got, const Record& rec, std::string_view key,
                      Kind kind);
std::string topError(std::string_view prefix, std::string_view got, const Record& rec);
// A text field takes the stored form of `v` (platform::text::StoredForm).
void setText(const Slot& s, std::string v);
void setBool(const Slot& s, bool v);
// Every decoder stores an instant through here, so that all of them refuse
// the same ones (see fields.cpp).
std::optional<std::string> setTime(const Slot& s, clock::Time v, const Record& rec, std::string_view key);
// Forms, multipart and XML carry every value as text.
//   trim: blanks around boolean and instant texts are ignored (XML).
std::optional<std::string> setFromText(const Slot& s, std::string_view v, bool trim, const Record& rec,
                                       std::string_view key);
// The first value of each slot's form key, through setFromText.
std::optional<std::string> applyValues(const Values& values, const Record& rec);
// Media type without parameters, lower case, for the checks where case does not count.
std::string mediaTypeLower(std::string_view ct);

}  // namespace platform::bind::detail
