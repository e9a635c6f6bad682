#pragma once
// The API described: the OpenAPI document compiled into the service, and the
// interactive reference page built from it, whose script is served from an
// installed bundle on disk.
#include <string>
#include <string_view>

#include "pkg/platform/http/http.hpp"

namespace api {

// pkg/api/openapi.json as it was when the service was built.
std::string_view OpenApiSource();

// The document in compact form, as GET /v1/openapi.json answers it. Throws
// std::runtime_error when the compiled-in source is not valid JSON.
std::string CompactOpenApiDocument();

// The reference page; it loads its script, its icon and the document by
// relative URLs, so it also works behind a path prefix.
std::string DocsPage();

// The page's Content-Security-Policy: only this origin, and what the bundle
// needs besides (inline styles, blob: workers, data: images), so that the
// page makes no request that leaves the machine.
std::string DocsPolicy();

// The operations of the document's routes; none of them blocks.
struct DocsOperations {
    platform::http::Handler document;  // GET /v1/openapi.json
    platform::http::Handler page;      // GET /docs
    platform::http::Handler favicon;   // GET /favicon.ico
    platform::http::Handler script;    // GET /docs/redoc.standalone.js
};

// Builds the document and the page, and reads the page's script from
// `docsDir` (DOCS_DIR; "" for settings::kDefaultDocsDir), once; a script
// missing then answers the not-found record.
DocsOperations ReadDocs(const std::string& docsDir);

}  // namespace api
