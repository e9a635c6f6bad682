#pragma once
// In-process checks that operations answer 503 when the database cannot be
// reached: a pool pointed at a port nobody listens on, and a driver that
// dispatches requests on an engine whose guard is a stand-in (so nothing
// but the operation itself can answer).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/models/answers.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/platform/pg/pg.hpp"
#include "support/harness.hpp"

namespace harness {

inline platform::pg::Config unreachableDatabase() {
    platform::pg::Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = std::to_string(freePort());  // nothing listens there
    cfg.dbname = "nothing";
    cfg.sslmode = "disable";
    cfg.connectTimeoutSeconds = 2;
    cfg.acquireTimeout = std::chrono::milliseconds(2000);
    return cfg;
}

// A stand-in for the bearer guard: every request is "someone"'s.
inline platform::http::Handler anyCaller() {
    return [](platform::http::Context& ctx) { ctx.set("auth", models::Auth{"someone"}); };
}

struct InProcessRequest {
    const char* method;
    const char* target;
    const char* body;
};

inline void expectAll503(const platform::http::Engine& engine, const std::vector<InProcessRequest>& requests) {
    for (const auto& c : requests) {
        platform::http::Request req;
        req.method = c.method;
        req.target = c.target;
        req.body = c.body;
        if (*c.body) req.headers = {{"Content-Type", "application/json"}};
        auto ctx = platform::http::makeContext(std::move(req));
        testing::internal::CaptureStderr();
        engine.dispatch(ctx);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(ctx.status(), 503) << c.method << " " << c.target << ": " << ctx.body();
        EXPECT_EQ(ctx.body(), R"({"errorCode":"503001","message":"Database unavailable","statusCode":503})")
            << c.method << " " << c.target;
    }
}

}  // namespace harness
