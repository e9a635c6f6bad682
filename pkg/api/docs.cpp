/*
 * Serves the API reference: a fixed HTML page, the OpenAPI document and the script that renders
 * it. DocsRoutes prepares the document and the script once at registration, and the handlers share
 * them read-only through captured pointers. A broken document throws during registration, while an
 * unreadable script only turns its own route into a 404.
 */
#include "pkg/api/docs.hpp"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "pkg/api/api.hpp"
#include "pkg/settings/settings.hpp"

namespace api {
namespace {

// The URLs resolve against the page's own address: from /docs the document is /v1/openapi.json,
// and from /prefix/docs it is /prefix/v1/openapi.json.
constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Bookkeeping API reference</title>
<style>body { margin: 0; padding: 0; }</style>
</head>
<body>
<div id="reference"></div>
<script src="docs/redoc.standalone.js"></script>
<script>Redoc.init("v1/openapi.json", {}, document.getElementById("reference"));</script>
</body>
</html>
)html";

// The whole file, or nothing when it cannot be read.
bool readFile(const std::filesystem::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The iterators stop at a read error just as at the end of the file, so bad() has to tell the
    // two apart.
    return !in.bad();
}

}  // namespace

// Parses the source and writes it out again without the whitespace between tokens, which also
// proves at start that it is valid JSON.
std::string CompactOpenApiDocument() {
    const std::string_view source = OpenApiSource();
    rapidjson::Document d;
    d.Parse(source.data(), source.size());
    if (d.HasParseError())
        throw std::runtime_error(std::string("the compiled-in API document is not JSON: ") +
                                 rapidjson::GetParseError_En(d.GetParseError()));
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    return std::string(buf.GetString(), buf.GetSize());
}

std::string_view DocsPage() { return kPage; }

void DocsRoutes(platform::http::Engine& engine, const std::string& docsDir) {
    using platform::http::Blocking;
    using platform::http::Context;
    // Built once; every request thread only reads it.
    auto document = std::make_shared<const std::string>(CompactOpenApiDocument());
    // The lambda holds its own reference to the document, which therefore lives as long as the
    // handler and not just until DocsRoutes returns.
    engine.handle("GET", "/v1/openapi.json", {[document](Context& ctx) { ctx.answer(200, *document); }},
                  "api.OpenApiDocument", Blocking::never);

    engine.handle("GET", "/docs",
                  {[](Context& ctx) {
                      ctx.setHeader("Content-Type", "text/html; charset=utf-8");
                      ctx.answer(200, std::string(kPage));
                  }},
                  "api.Docs", Blocking::never);

    // An empty docsDir falls back to the default directory; the file name is fixed and nothing
    // from a request enters the path.
    const std::filesystem::path script =
        std::filesystem::path(docsDir.empty() ? settings::kDefaultDocsDir : docsDir) / "redoc.standalone.js";
    // Read once at start, like the document: a request never waits on the
    // disk. A bundle missing then is a missing page, not a fault.
    std::string body;
    std::shared_ptr<const std::string> bundle;
    // The pointer stays null when the read fails; a file that is readable but empty still makes a
    // bundle and is answered with 200.
    if (readFile(script, body)) bundle = std::make_shared<const std::string>(std::move(body));
    engine.handle("GET", "/docs/redoc.standalone.js",
                  {[bundle](Context& ctx) {
                      // A script installed after the start is not picked up until the service
                      // restarts.
                      if (!bundle) return NotFound(ctx);
                      ctx.setHeader("Content-Type", "application/javascript; charset=utf-8");
                      ctx.answer(200, *bundle);
                  }},
                  "api.DocsScript", Blocking::never);
}

}  // namespace api
