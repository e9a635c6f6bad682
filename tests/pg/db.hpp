#pragma once
// Helpers for the tests that talk to a real server (API_TEST_DATABASE_URL).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pkg/platform/pg/pg.hpp"
#include "pkg/platform/pg/url.hpp"

namespace pgtest {

using namespace platform::pg;

inline std::optional<Config> testConfig() {
    const char* url = std::getenv("API_TEST_DATABASE_URL");
    if (!url || !*url) return std::nullopt;
    auto parsed = parseDatabaseURL(url);
    if (auto* err = std::get_if<std::string>(&parsed)) {
        ADD_FAILURE() << "API_TEST_DATABASE_URL: " << *err;
        return std::nullopt;
    }
    return std::get<Config>(parsed);
}

#define PG_CONFIG_OR_SKIP(var)                                         \
    auto var##Opt = ::pgtest::testConfig();                            \
    if (!var##Opt) GTEST_SKIP() << "API_TEST_DATABASE_URL is not set"; \
    ::platform::pg::Config var = *var##Opt

inline Statement sql(std::string text, std::vector<std::optional<std::string>> values = {}) {
    Statement st{std::move(text), {}};
    // Type 0 leaves the type for the server to infer; nullopt travels as NULL.
    for (auto& v : values) st.params.push_back(Param{std::move(v), 0});
    return st;
}

// The same statement, marked as one that only reads (it may travel ahead of
// a pending check).
inline Read readSql(std::string text, std::vector<std::optional<std::string>> values = {}) {
    std::vector<Param> params;
    for (auto& v : values) params.push_back(Param{std::move(v), 0});
    return Read{std::move(text), std::move(params)};
}

// The single value of a one-row, one-column answer; fails the test otherwise.
inline std::string one(const Outcome& o) {
    EXPECT_FALSE(o.error) << o.error.message;
    if (o.error || o.result.rows() != 1 || o.result.cols() < 1) {
        ADD_FAILURE() << "expected one row";
        return {};
    }
    return std::string(o.result.get(0, 0));
}

// A table of its own per test and process, dropped at the end.
class ScratchTable {
public:
    ScratchTable(Executor& db, const std::string& tag, const std::string& columns = "(id int, v text)")
        : db_(db), name_("pgtest_" + tag + "_" + std::to_string(::getpid())) {
        EXPECT_FALSE(db_.exec(sql("DROP TABLE IF EXISTS " + name_)).error);
        auto o = db_.exec(sql("CREATE TABLE " + name_ + " " + columns));
        EXPECT_FALSE(o.error) << o.error.message;
    }
    ~ScratchTable() { EXPECT_FALSE(db_.exec(sql("DROP TABLE IF EXISTS " + name_)).error); }
    ScratchTable(const ScratchTable&) = delete;
    ScratchTable& operator=(const ScratchTable&) = delete;

    const std::string& name() const { return name_; }
    int64_t count() { return std::stoll(one(db_.exec(sql("SELECT count(*) FROM " + name_)))); }

private:
    Executor& db_;
    std::string name_;
};

}  // namespace pgtest
