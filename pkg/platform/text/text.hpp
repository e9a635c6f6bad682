#pragma once
// Text rules more than one layer follows: cutting a text at a divider, the
// snake-case form of a camel-case name (sort fields of clients, the aliases
// of joined relations), the short escapes of quoted text, and the form in
// which the service keeps a client's text.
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

// Appends `s` with every byte that does not belong to a well-formed UTF-8
// sequence (stray continuation bytes, truncated or overlong sequences,
// UTF-16 surrogates, code points past U+10FFFF) replaced by U+FFFD, one per
// such byte.
void AppendValidUTF8(std::string& out, std::string_view s);
std::string ValidUTF8(std::string_view s);

// A client's text as the service stores, compares and answers it: valid
// UTF-8 (as ValidUTF8) without NUL characters. PostgreSQL refuses both
// invalid bytes and NUL in text, so turning them into what can be kept
// before any statement is built makes what is answered what is stored.
std::string StoredForm(std::string_view s);

}  // namespace platform::text
