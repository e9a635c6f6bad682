#pragma once
// Text rules more than one layer follows: cutting a text at a divider, the
// snake-case form of a camel-case name (sort fields of clients, the aliases
// of joined relations), and the short escapes of quoted text.
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// Every piece of `s` between occurrences of `divider` (not empty), in
// order: n dividers give n + 1 pieces, empty ones included, and a text
// without the divider is one piece.
std::vector<std::string_view> Split(std::string_view s, std::string_view divider);

// "dateCreated" -> "date_created", "userID" -> "user_id", "ABCDef" ->
// "abc_def". The rule is two replacements of "${1}_${2}" at every
// non-overlapping leftmost match, then ASCII lower case:
//   first  (.)([A-Z][a-z]+)
//   then   ([a-z0-9])([A-Z])
// where "." is one UTF-8 character (a byte that starts none is one on its
// own). Hand-written scanners rather than a regex engine, so that a hostile,
// very long sort text costs linear time and no deep recursion.
std::string ToSnakeCase(std::string_view text);

// The two-character escape that every quoted text of the service (JSON
// strings, client bytes quoted in error texts) writes for `c`: \" \\ \n
// \r \t; "" for any other byte, which each writer renders its own way.
std::string_view ShortEscape(unsigned char c);

}  // namespace platform::text
