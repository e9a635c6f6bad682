/*
 * Keeps the routes in one tree of path segments per method, decides which route a request takes
 * and runs its handlers. Registration ends in Engine::add, which stores the handler list and the
 * route's description under the same index and puts that index on the tree node where the path
 * ends. For a request, match records a plan on the Context and tells the server whether serving
 * may block; dispatch carries the plan out. Global stages are copied into each route as it is
 * registered, so they must be added first. Nothing here locks, while the network threads share one
 * Engine, so registration must be over before serving starts.
 */
#include <map>
#include <stdexcept>

#include "pkg/platform/http/http.hpp"
#include "pkg/platform/http/internal.hpp"
#include "pkg/platform/text/text.hpp"

namespace platform::http {

namespace {

// "/a/b" -> {"a","b"}; "/" -> {""}; "/a/" -> {"a",""}. Doubled slashes give
// empty segments, which no parameter matches, so they are never merged.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    // The path must begin with '/', which add checks first; on an empty one this would be
    // undefined. The pieces are views into `path` and live no longer than it does.
    path.remove_prefix(1);
    while (true) {
        size_t slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Leaves exactly one slash at the seam: "/api/" and "/users" give "/api/users". An empty `rel`
// keeps the base as it is, while "/" adds a trailing slash, so "" and "/" below "/api" are two
// different routes, "/api" and "/api/".
std::string joinPaths(std::string_view base, std::string_view rel) {
    if (rel.empty()) return std::string(base);
    std::string out(base);
    while (!out.empty() && out.back() == '/') out.pop_back();
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    out.push_back('/');
    out += rel;
    return out;
}

// Lexical clean of a path: repeated slashes collapsed, "." dropped, ".."
// removing the segment before it (or dropped at the root). "" becomes ".".
std::string cleanPath(std::string_view p) {
    bool rooted = !p.empty() && p.front() == '/';
    std::vector<std::string_view> parts;
    size_t dotdots = 0;  // leading ".." kept in a relative path
    while (!p.empty()) {
        size_t slash = p.find('/');
        std::string_view seg = p.substr(0, slash);
        p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // Only a real segment can be removed, not a kept "..": "../../a/../b" becomes
            // "../../b", while "/../a" becomes "/a".
            if (parts.size() > dotdots) parts.pop_back();
            else if (!rooted) {
                parts.push_back(seg);
                ++dotdots;
            }
            continue;
        }
        parts.push_back(seg);
    }
    std::string out;
    if (rooted) out.push_back('/');
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.push_back('/');
        out += parts[i];
    }
    // dispatch relies on this "." to recognise an empty prefix.
    if (out.empty()) out.push_back('.');
    return out;
}

// The redirect target is built from the decoded path (and a header the
// client controls), so everything outside the plain path characters is
// escaped again: no line breaks can reach the header, and no backslash or
// '?'/'#' can change what the browser makes of the location.
std::string escapePath(std::string_view p) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up give a valid index into `hex`: 0xC3 becomes "%C3". A
    // '%' is not among the plain characters and turns into "%25", so text that looks like an
    // escape stays literal.
    for (unsigned char c : p) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain) {
            for (char ok : std::string_view("-._~!$&'()*+,;=:@/"))
                if (c == static_cast<unsigned char>(ok)) plain = true;
        }
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// A stage passes the request on simply by returning without having ended it; the first one to end
// it keeps the later ones from running. If none does, the list just runs out and the server
// settles the answer.
void runList(const std::vector<Handler>& list, Context& ctx) {
    for (const auto& h : list) {
        h(ctx);
        if (ctx.ended()) break;
    }
}

}  // namespace

// The routes as a tree with one level per path segment. Parents own their children, and a handler
// list is referred to by index, so `lists` may grow without upsetting the nodes.
struct Engine::Tree {
    struct Node {
        // The transparent comparison lets match look up a string_view without building a string
        // for each segment.
        std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
        std::unique_ptr<Node> param;
        // One name per position: add refuses a second route that calls the same parameter
        // differently.
        std::string paramName;
        // Stays -1 on a node that is merely on the way to a longer route, as "/a" is when only
        // "/a/b" was registered.
        int route = -1;
    };
    struct List {
        std::vector<Handler> handlers;
        bool mayBlock = true;
    };
    std::map<std::string, Node, std::less<>> roots;  // by method
    // Runs in step with the engine's routes_: the same index gives the handlers here and the
    // RouteInfo there.
    std::vector<List> lists;

    // `rest` is what follows the '/' that ends the segments matched so far
    // (so "" is one empty segment); `done` means no segment is left.
    static int match(const Node& n, std::string_view rest, bool done, Fields& params) {
        if (done) return n.route;
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        bool last = slash == std::string_view::npos;
        std::string_view next = last ? std::string_view{} : rest.substr(slash + 1);
        // Fixed text is tried before the parameter, but a dead end below it falls back. With
        // "/users/me/keys" and "/users/:id/posts", the path "/users/me/posts" first enters "me",
        // finds no "posts" there and then matches with id = "me". Recursion enters existing nodes
        // only, so its depth is bounded by the longest route, not by the request's path.
        if (auto it = n.fixed.find(seg); it != n.fixed.end()) {
            int r = match(*it->second, next, last, params);
            if (r >= 0) return r;
        }
        if (n.param && !seg.empty()) {
            params.emplace_back(n.paramName, std::string(seg));
            int r = match(*n.param, next, last, params);
            if (r >= 0) return r;
            // Undoes this level's entry, so a failed branch leaves `params` as it found it.
            params.pop_back();
        }
        return -1;
    }

    // Methods are compared exactly, and a HEAD request finds no GET route. The check for a leading
    // slash turns away targets such as "*" and makes the substr valid.
    int find(std::string_view method, std::string_view path, Fields& params) const {
        auto root = roots.find(method);
        if (root == roots.end() || path.empty() || path.front() != '/') return -1;
        return match(root->second, path.substr(1), false, params);
    }
};

Engine::Engine() : tree_(std::make_unique<Tree>()) {}
// Defined here because destroying the tree needs the complete Tree type.
Engine::~Engine() = default;

// Reaches the routes registered after this call, not the earlier ones; the not-found answer uses
// whatever stages are present when it runs. Once one global stage may block, the flag stays set.
void Engine::use(Handler globalStage, Blocking blocking) {
    globals_.push_back(std::move(globalStage));
    globalsMayBlock_ = globalsMayBlock_ || blocking == Blocking::may;
}

// Global stages are left out here and added when a route is registered. The group keeps a plain
// pointer to this engine, which must still be there, at the same address, when the group registers
// routes.
RouterGroup Engine::group(std::string_view relativePath, std::vector<Handler> stages) {
    return RouterGroup(this, joinPaths("/", relativePath), std::move(stages));
}

void Engine::handle(std::string method, std::string_view path, std::vector<Handler> h, std::string name,
                    Blocking blocking) {
    std::vector<Handler> list = globals_;
    list.insert(list.end(), std::make_move_iterator(h.begin()), std::make_move_iterator(h.end()));
    add(std::move(method), joinPaths("/", path), std::move(list), std::move(name), blocking == Blocking::may);
}

// A later call replaces the handler. It runs after the global stages, and only if none of them
// answered.
void Engine::noRoute(Handler h, Blocking blocking) {
    notFound_ = std::move(h);
    notFoundMayBlock_ = blocking == Blocking::may;
}

void Engine::setOnRoute(std::function<void(const RouteInfo&)> cb) { onRoute_ = std::move(cb); }

// Both ways of registering end here. A mistake in a route throws std::logic_error, so it shows at
// registration and not on the first request.
void Engine::add(std::string method, std::string path, std::vector<Handler> list, std::string name, bool mayBlock) {
    if (method.empty()) throw std::logic_error("route without method: " + path);
    if (path.empty() || path.front() != '/') throw std::logic_error("route path must begin with '/': " + path);
    if (list.empty()) throw std::logic_error("route without handlers: " + method + " " + path);
    Tree::Node* n = &tree_->roots[method];
    for (std::string_view seg : segments(path)) {
        if (!seg.empty() && seg.front() == ':') {
            std::string_view pname = seg.substr(1);
            if (pname.empty()) throw std::logic_error("unnamed parameter in route " + path);
            if (!n->param) {
                n->param = std::make_unique<Tree::Node>();
                n->paramName = std::string(pname);
            } else if (n->paramName != pname) {
                // Without this, "/users/:id" and "/users/:uid/posts" would share a node, and one
                // of them would find its parameter under the wrong name.
                std::string what = "parameter :" + std::string(pname);
                what.append(" conflicts with :").append(n->paramName).append(" in route ");
                what.append(method).append(" ").append(path);
                throw std::logic_error(what);
            }
            n = n->param.get();
        } else {
            // operator[] puts in a null pointer for a new segment, which the next line fills; a
            // known segment continues in the existing node.
            auto& child = n->fixed[std::string(seg)];
            if (!child) child = std::make_unique<Tree::Node>();
            n = child.get();
        }
    }
    if (n->route >= 0) throw std::logic_error("duplicate route " + method + " " + path);
    // Taken before the push below, so it is the index the new list is about to get.
    n->route = static_cast<int>(tree_->lists.size());
    // `path` is moved only now, as the segments walked above were views into it and the duplicate
    // error still needed its text. The handler count is read here because the list itself is moved
    // next.
    RouteInfo info{std::move(method), std::move(path), std::move(name), list.size()};
    // The global stages copied into this list count as they are now.
    tree_->lists.push_back({std::move(list), mayBlock || globalsMayBlock_});
    routes_.push_back(info);
    if (onRoute_) onRoute_(routes_.back());
}

// Picks the plan without running any handler. The answer matters to the server: `never` is served
// straight on the network thread, where a stage that waits after all would hold up every
// connection of that thread.
Blocking Engine::match(Context& ctx) const {
    const Request& req = ctx.request();
    ctx.params_.clear();
    int r = tree_->find(req.method, req.path, ctx.params_);
    if (r >= 0) {
        // Matched on the segments as received; the operation reads them as
        // the text the service can store and answer.
        for (auto& param : ctx.params_) param.second = text::StoredForm(param.second);
        // Set after the conversion above, which can throw; the plan then stays unmatched and
        // dispatch matches again.
        ctx.plan_ = Context::Plan::route;
        ctx.route_ = static_cast<unsigned>(r);
        return tree_->lists[ctx.route_].mayBlock ? Blocking::may : Blocking::never;
    }
    ctx.params_.clear();
    const std::string& path = req.path;
    // Only a surplus slash is mended: "/users/" leads to "/users" if that exists for the same
    // method, but "/users" is not sent to "/users/". The size check leaves out "/" itself, which
    // would become empty.
    if (req.method != "CONNECT" && path.size() > 1 && path.back() == '/') {
        Fields ignored;
        if (tree_->find(req.method, std::string_view(path.data(), path.size() - 1), ignored) >= 0) {
            ctx.plan_ = Context::Plan::redirect;
            return Blocking::never;
        }
    }
    ctx.plan_ = Context::Plan::notFound;
    // Both count, since the not-found answer runs the global stages and then the handler.
    return globalsMayBlock_ || notFoundMayBlock_ ? Blocking::may : Blocking::never;
}

// Null for a redirect, a not-found answer or a request not matched yet, so callers must check
// before using it.
const RouteInfo* Engine::routeOf(const Context& ctx) const {
    return ctx.plan_ == Context::Plan::route ? &routes_[ctx.route_] : nullptr;
}

void Engine::dispatch(Context& ctx) const {
    // Normally the server has matched already. A second run of the same Context keeps its plan and
    // goes straight to the switch.
    if (ctx.plan_ == Context::Plan::unmatched) match(ctx);
    const Request& req = ctx.request();
    switch (ctx.plan_) {
        // The list already begins with the global stages, so they are not run separately.
        case Context::Plan::route: runList(tree_->lists[ctx.route_].handlers, ctx); return;
        case Context::Plan::redirect: {
            // match chose this plan for a path ending in '/', so dropping the last character gives
            // the path that exists. No stage runs for a redirect, not even a global one.
            std::string_view corrected(req.path.data(), req.path.size() - 1);
            std::string location;
            std::string prefix = cleanPath(req.header("X-Forwarded-Prefix"));
            // A prefix of "/api/" and a path of "/users/" give "/api/users". A prefix of "/" is
            // stripped to nothing and leaves "/users".
            if (prefix != ".") {
                while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
                location = prefix;
            }
            location += corrected;
            location = escapePath(location);
            // Added after the escaping, which would otherwise turn the '?' into "%3F"; the query
            // goes back as it was received.
            if (!req.rawQuery.empty()) {
                location.push_back('?');
                location += req.rawQuery;
            }
            ctx.setHeader("Location", std::move(location));
            // 307 makes the client repeat the same method and body, whereas after a 301 many
            // clients turn a POST into a GET.
            ctx.answerEmpty(req.method == "GET" ? 301 : 307);
            return;
        }
        case Context::Plan::notFound:
        case Context::Plan::unmatched: break;
    }
    // match leaves one of the other plans in place, so what arrives here is a request without a
    // route. A global stage may still answer it, and then the 404 is not sent.
    runList(globals_, ctx);
    if (ctx.ended()) return;
    if (notFound_) notFound_(ctx);
    else ctx.answerEmpty(404);
}

RouterGroup::RouterGroup(Engine* engine, std::string path, std::vector<Handler> stages)
    : engine_(engine), path_(std::move(path)), stages_(std::move(stages)) {}

// The new group gets its own copy of the stages, outer ones first, so the two are independent from
// then on.
RouterGroup RouterGroup::group(std::string_view relativePath, std::vector<Handler> stages) {
    std::vector<Handler> all = stages_;
    all.insert(all.end(), std::make_move_iterator(stages.begin()), std::make_move_iterator(stages.end()));
    return RouterGroup(engine_, joinPaths(path_, relativePath), std::move(all));
}

// The final order is global stages, group stages from the outside in, then the route's own.
// `blocking` must speak for the group's stages too, because group() takes no such setting for
// them.
void RouterGroup::handle(std::string method, std::string_view relativePath, std::vector<Handler> stagesAndOperation,
                         std::string name, Blocking blocking) {
    std::vector<Handler> list = engine_->globals_;
    // Copied, not moved, as the group may go on to register more routes.
    list.insert(list.end(), stages_.begin(), stages_.end());
    list.insert(list.end(), std::make_move_iterator(stagesAndOperation.begin()),
                std::make_move_iterator(stagesAndOperation.end()));
    engine_->add(std::move(method), joinPaths(path_, relativePath), std::move(list), std::move(name),
                 blocking == Blocking::may);
}

// This and the three below only fill in the method, in the upper case that requests are matched
// against.
void RouterGroup::GET(std::string_view rel, std::vector<Handler> h, std::string name, Blocking b) {
    handle("GET", rel, std::move(h), std::move(name), b);
}
void RouterGroup::POST(std::string_view rel, std::vector<Handler> h, std::string name, Blocking b) {
    handle("POST", rel, std::move(h), std::move(name), b);
}
void RouterGroup::PUT(std::string_view rel, std::vector<Handler> h, std::string name, Blocking b) {
    handle("PUT", rel, std::move(h), std::move(name), b);
}
void RouterGroup::DELETE(std::string_view rel, std::vector<Handler> h, std::string name, Blocking b) {
    handle("DELETE", rel, std::move(h), std::move(name), b);
}

}  // namespace platform::http
