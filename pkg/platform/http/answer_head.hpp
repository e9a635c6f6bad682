#pragma once
// The status line and header of an answer as they go on the wire.
#include <string>
#include <string_view>

#include "pkg/platform/http/http.hpp"

namespace platform::http::detail {

void appendStatusLine(std::string& out, unsigned version, int status);

// How the end of a body is told: by its length, by chunks, or by closing
// the connection.
enum class Framing { length, chunked, close };

// Lays out the status line and header of the answer in `ctx`; the body is
// written from the context itself (a whole one) or by the stream. Throws on
// an answer that cannot go on the wire (bad status, a header that would
// break the framing).
void serializeHead(const Context& ctx, unsigned version, bool keepAlive, bool head, std::string& out,
                   std::string_view& body, Framing framing = Framing::length);

}  // namespace platform::http::detail
