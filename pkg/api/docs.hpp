#pragma once
// The API described: the OpenAPI document compiled into the service, and the
// interactive reference page built from it, whose script is served from an
// installed bundle on disk.
#include <string>
#include <string_view>

#include "pkg/platform/http/http.hpp"

namespace api {

// The setting naming the folder that holds redoc.standalone.js, and its
// default (relative to the working directory, where scripts/setup installs
// the npm packages).
inline constexpr const char* kDocsDirVariable = "DOCS_DIR";
inline constexpr const char* kDefaultDocsDir = "node_modules/redoc/bundles";

// pkg/api/openapi.json as it was when the service was built.
std::string_view OpenApiSource();

// The document in compact form, as GET /v1/openapi.json answers it. Throws
// std::runtime_error when the compiled-in source is not valid JSON.
std::string CompactOpenApiDocument();

// The reference page; it loads its script and the document by relative
// URLs, so it also works behind a path prefix.
std::string_view DocsPage();

// Registers GET /v1/openapi.json, GET /docs and GET /docs/redoc.standalone.js.
// Reads DOCS_DIR now (after .env is loaded), defaulting to kDefaultDocsDir.
void DocsRoutes(platform::http::Engine& engine);

}  // namespace api
