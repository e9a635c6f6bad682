#include "pkg/api/docs.hpp"

#include <openssl/evp.h>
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

// The page's one inline script; the policy names it by its hash.
constexpr std::string_view kInit = R"js(Redoc.init("v1/openapi.json", {}, document.getElementById("reference"));)js";

constexpr std::string_view kPageHead = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Bookkeeping API reference</title>
<link rel="icon" href="favicon.ico">
<style>body { margin: 0; padding: 0; }</style>
</head>
<body>
<div id="reference"></div>
<script src="docs/redoc.standalone.js"></script>
<script>)html";
constexpr std::string_view kPageTail = R"html(</script>
</body>
</html>
)html";

// A 16x16 coin, as an icon file holding one PNG image.
constexpr std::string_view kFavicon{
    "\x00\x00\x01\x00\x01\x00\x10\x10\x00\x00\x01\x00\x20\x00\x75\x00\x00\x00\x16\x00\x00\x00\x89\x50"
    "\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x10\x00\x00\x00\x10\x08\x06"
    "\x00\x00\x00\x1f\xf3\xff\x61\x00\x00\x00\x3c\x49\x44\x41\x54\x78\xda\x63\x60\xa0\x36\xb0\x5a\x31"
    "\xff\x3f\x3e\x4c\x91\x66\xbc\x86\x20\x2b\x90\xcf\xcf\xc6\x8a\x71\x1a\x42\x8c\x66\xbc\x86\x10\xab"
    "\x19\xdd\x90\x51\x03\x68\x61\x00\xd9\xd1\x48\x71\x42\xa2\x4a\x52\xa6\x4a\x66\x22\x07\x00\x00\xd9"
    "\x4b\x7f\x50\x58\xd8\xab\x0e\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    139};

// The 'sha256-...' source of a script's text, as a policy names it.
std::string scriptHash(std::string_view script) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(script.data(), script.size(), digest, &n, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("cannot hash the reference page's script");
    std::string b64(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(n));
    b64.resize(static_cast<size_t>(len));
    return "'sha256-" + b64 + "'";
}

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

std::string DocsPage() { return std::string(kPageHead) + std::string(kInit) + std::string(kPageTail); }

std::string DocsPolicy() {
    // Nothing from elsewhere: the page, its bundle and the document come
    // from this origin; the bundle adds styles inline, runs its search in
    // a worker made from a blob, and draws some images from data: URLs
    // (its maker's logo, linked from elsewhere, is thereby not loaded).
    return "default-src 'none'; script-src 'self' " + scriptHash(kInit) +
           "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; connect-src 'self'; "
           "worker-src blob:; base-uri 'none'; form-action 'none'";
}

DocsOperations ReadDocs(const std::string& docsDir) {
    using platform::http::Context;
    DocsOperations ops;
    // Built once; every request thread only reads it.
    auto document = std::make_shared<const std::string>(CompactOpenApiDocument());
    ops.document = [document](Context& ctx) { ctx.answer(200, *document); };

    auto page = std::make_shared<const std::string>(DocsPage());
    auto policy = std::make_shared<const std::string>(DocsPolicy());
    ops.page = [page, policy](Context& ctx) {
        ctx.setHeader("Content-Type", "text/html; charset=utf-8");
        ctx.setHeader("Content-Security-Policy", *policy);
        ctx.answer(200, *page);
    };
    ops.favicon = [](Context& ctx) {
        ctx.setHeader("Content-Type", "image/x-icon");
        ctx.setHeader("Cache-Control", "public, max-age=86400");
        ctx.answer(200, std::string(kFavicon));
    };

    const std::filesystem::path script =
        std::filesystem::path(docsDir.empty() ? settings::kDefaultDocsDir : docsDir) / "redoc.standalone.js";
    // Read once at start, like the document: a request never waits on the
    // disk. A bundle missing then is a missing page, not a fault.
    std::string body;
    std::shared_ptr<const std::string> bundle;
    if (readFile(script, body)) bundle = std::make_shared<const std::string>(std::move(body));
    ops.script = [bundle](Context& ctx) {
        if (!bundle) return NotFound(ctx);
        ctx.setHeader("Content-Type", "application/javascript; charset=utf-8");
        ctx.answer(200, *bundle);
    };
    return ops;
}

}  // namespace api
