#pragma once
// Password hashes: bcrypt, version 2a, cost 10, in the 60-character text form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::password {

// A fresh salted hash of `password`, e.g. "$2a$10$...". Only the first 72
// bytes of the password count. nullopt when the password holds a NUL byte
// (bcrypt would see only the text before it) or no hash could be made.
std::optional<std::string> hash(std::string_view password);

// Whether `password` matches `storedHash`. A stored text that is not a
// well-formed bcrypt hash never matches; neither does a password holding a
// NUL byte.
bool verify(std::string_view password, std::string_view storedHash);

// Hashes and checks run on the compute threads (platform::compute), which
// must be started before serving.

// Hashes and checks handed to the compute threads and not yet done (queued
// or running), for the metrics.
size_t pendingHashes();
// Hashes and checks run since start (bcrypt's cost, for the metrics).
uint64_t hashesRun();

}  // namespace platform::password
