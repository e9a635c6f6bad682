#include "pkg/api/app.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "pkg/api/api.hpp"
#include "pkg/settings/settings.hpp"

namespace api {
namespace {

struct File {
    std::string type;
    std::string body;
};
using Files = std::map<std::string, File, std::less<>>;

// Only what the build writes; anything else in the folder (an editor's
// backup, a source map) stays private.
std::string typeOf(const std::filesystem::path& name) {
    static const std::map<std::string, std::string, std::less<>> types = {
        {".html", "text/html; charset=utf-8"},
        {".js", "application/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".webmanifest", "application/manifest+json"},
    };
    auto it = types.find(name.extension().string());
    return it == types.end() ? std::string() : it->second;
}

// Every servable file directly in `dir`, read whole. The folder is read once,
// so a request never waits on the disk and no request text ever becomes a
// path: a name is only looked up in this table.
Files readFolder(const std::filesystem::path& dir) {
    Files files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string type = typeOf(it->path().filename());
        if (type.empty()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        if (!in) continue;
        std::string body(std::istreambuf_iterator<char>(in), {});
        if (in.bad()) continue;
        files.emplace(it->path().filename().string(), File{std::move(type), std::move(body)});
    }
    return files;
}

void serve(platform::http::Context& ctx, const Files& files, std::string_view name) {
    auto it = files.find(name);
    if (it == files.end()) return NotFound(ctx);
    ctx.setHeader("Content-Security-Policy", std::string(kAppContentSecurityPolicy));
    ctx.setHeader("X-Content-Type-Options", "nosniff");
    ctx.setHeader("Referrer-Policy", "no-referrer");
    // A rebuilt app is picked up at the next start; a browser asks again
    // rather than keep an old script beside a new page.
    ctx.setHeader("Cache-Control", "no-cache");
    ctx.setHeader("Content-Type", it->second.type);
    ctx.answer(200, it->second.body);
}

}  // namespace

AppOperations ReadApp(const std::string& appDir) {
    using platform::http::Context;
    auto files = std::make_shared<const Files>(readFolder(appDir.empty() ? settings::kDefaultAppDir : appDir));
    return {
        [files](Context& ctx) { serve(ctx, *files, "index.html"); },
        [files](Context& ctx) { serve(ctx, *files, ctx.param("file")); },
    };
}

}  // namespace api
