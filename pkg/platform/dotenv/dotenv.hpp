#pragma once
// The optional `.env` file: KEY=VALUE (or KEY: VALUE) lines that add
// variables to the process environment without replacing any that exist.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::dotenv {

// Parses a whole file text. Each key appears once, at the place of its first
// definition, with the value of its last one. nullopt means the file is
// rejected as a whole: a line that is neither blank, a comment nor a
// definition, or a line of 64 KiB or more.
std::optional<std::vector<std::pair<std::string, std::string>>> parse(std::string_view text);

// Reads and parses `path` and adds its variables to the environment, never
// replacing one that is already set (even to the empty string). A missing,
// unreadable or rejected file changes nothing and is not reported.
void load(const std::string& path = ".env");

}  // namespace platform::dotenv
