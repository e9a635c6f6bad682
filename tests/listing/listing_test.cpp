// The services' listing: defaults, limit and offset, count-only requests,
// offsets that do not fit, and what gets logged. The database is a stand-in
// executor that records the statements and answers a fixed count.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pkg/models/entities.hpp"
#include "pkg/models/filtered.hpp"
#include "pkg/platform/orm/orm.hpp"
#include "pkg/platform/pg/pg.hpp"
#include "pkg/services/services.hpp"
#include "support/results.hpp"

namespace {

using platform::pg::Error;
using platform::pg::Outcome;

// A one-row, one-column result holding `text`, as a count query answers.
platform::pg::Result countResult(const std::string& text) { return harness::oneColumn("count", 20, 8, {text}); }

struct StandIn final : platform::pg::Executor {
    std::vector<std::string> sent;
    Error pageError;  // what the page statement fails with, if anything

    Outcome exec(const platform::pg::Statement& st) override {
        sent.push_back(st.sql);
        return answer(st.sql);
    }
    platform::pg::Both execBoth(const platform::pg::Statement& a, const platform::pg::Statement& b) override {
        sent.push_back(a.sql);
        sent.push_back(b.sql);
        return {answer(a.sql), answer(b.sql)};
    }
    Outcome answer(const std::string& sql) {
        if (sql.rfind("SELECT count(*)", 0) == 0) return {{}, countResult("42")};
        if (pageError) return {pageError, {}};
        return {};  // no rows
    }
};

struct Run {
    std::vector<std::string> sent;
    models::FilteredResponse<models::Wallet> filtered;
    Error error;
    std::string log;
};

Run list(models::Params params, Error pageError = {}) {
    Run out;
    StandIn db;
    db.pageError = pageError;
    std::vector<models::Wallet> items;
    auto q = platform::orm::model(db, items);
    q.where("? = ?", platform::orm::Ident{"user_id"}, "u1");
    out.filtered.Params = params;
    testing::internal::CaptureStderr();
    out.error = services::ReadPage(q, items, out.filtered);
    out.log = testing::internal::GetCapturedStderr();
    out.sent = db.sent;
    return out;
}

size_t lines(const std::string& s, const std::string& needle) {
    size_t n = 0;
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
    return n;
}

constexpr int64_t max = std::numeric_limits<int64_t>::max();
constexpr int64_t min = std::numeric_limits<int64_t>::min();

TEST(Listing, DefaultsOnlyWhereNothingWasRead) {
    auto r = list({});
    EXPECT_EQ(r.filtered.Params.Page, 1);
    EXPECT_EQ(r.filtered.Params.Rpp, 20);
    EXPECT_EQ(r.filtered.Params.SortBy, "date_created DESC");
    EXPECT_EQ(r.filtered.Params.TotalRecords, 42);
    ASSERT_EQ(r.sent.size(), 2u);
    EXPECT_NE(r.sent[0].find(R"(WHERE ("user_id" = $1) ORDER BY "date_created" DESC LIMIT 20)"), std::string::npos)
        << r.sent[0];
    EXPECT_EQ(r.sent[0].find("OFFSET"), std::string::npos) << r.sent[0];
    // The count sees the same filter and nothing of the paging.
    EXPECT_EQ(r.sent[1], R"(SELECT count(*) FROM "wallets" AS "wallets" WHERE ("user_id" = $1))");
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.log, "");

    // Negative values are kept as they are.
    auto n = list({"amount", "", -2, -3, 0});
    EXPECT_EQ(n.filtered.Params.Page, -2);
    EXPECT_EQ(n.filtered.Params.Rpp, -3);
    EXPECT_EQ(n.filtered.Params.SortBy, "amount");
}

TEST(Listing, LimitAndOffset) {
    struct Case {
        int64_t page, rpp;
        const char* paging;  // the statement's tail; nullptr: only the count runs
        bool logged;
    } cases[] = {
        {2, 10, " LIMIT 10 OFFSET 10", false},
        {1, 5, " LIMIT 5", false},
        {0, 0, " LIMIT 20", false},
        {-1, 5, " LIMIT 5 OFFSET -10", false},  // written as is; the database refuses it
        {1, max, " LIMIT 9223372036854775807", false},
        {2, max, " LIMIT 9223372036854775807 OFFSET 9223372036854775807", false},
        {3, -1, nullptr, false},
        {1, min, nullptr, false},
        {min, -5, nullptr, false},
        // rpp * (page - 1) does not fit: refused like a page the database refuses.
        {3, max, nullptr, true},
        {max, 2, nullptr, true},
        {min, 1, nullptr, true},
        {-max, 3, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("page " + std::to_string(c.page) + " rpp " + std::to_string(c.rpp));
        auto r = list({"", "", c.page, c.rpp, 0});
        EXPECT_EQ(r.filtered.Params.TotalRecords, 42);
        EXPECT_TRUE(r.filtered.Items.empty());
        if (c.paging) {
            ASSERT_EQ(r.sent.size(), 2u);
            const std::string tail = std::string(R"(ORDER BY "date_created" DESC)") + c.paging;
            EXPECT_TRUE(r.sent[0].ends_with(tail)) << r.sent[0];
        } else {
            ASSERT_EQ(r.sent.size(), 1u);
            EXPECT_EQ(r.sent[0].rfind("SELECT count(*)", 0), 0u) << r.sent[0];
        }
        EXPECT_EQ(lines(r.log, "Error occured. "), c.logged ? 1u : 0u) << r.log;
        EXPECT_EQ(static_cast<bool>(r.error), c.logged);
    }
}

TEST(Listing, FailuresAreLoggedOnceAndReturned) {
    // A page the database refuses: no rows, the true count, one line.
    Error refused{Error::Kind::Postgres, "ERROR: column \"transactionDate\" does not exist", "42703"};
    auto r = list({"transactionDate", "", 1, 20, 0}, refused);
    EXPECT_EQ(r.error.sqlstate, "42703");
    EXPECT_EQ(r.filtered.Params.TotalRecords, 42);
    EXPECT_EQ(lines(r.log, "Error occured. ERROR: column \"transactionDate\" does not exist"), 1u) << r.log;
    EXPECT_EQ(lines(r.log, "\n"), 1u) << r.log;

    // A bad relation fails the query before anything is sent: count 0.
    for (const char* embed : {"user", "User,", ",User", "User,,User", "Nope"}) {
        auto e = list({"", embed, 0, 0, 0});
        EXPECT_EQ(e.error.kind, Error::Kind::NotARelation) << embed;
        EXPECT_TRUE(e.sent.empty()) << embed;
        EXPECT_EQ(e.filtered.Params.TotalRecords, 0) << embed;
        EXPECT_EQ(lines(e.log, "Error occured. "), 1u) << e.log;
    }

    // A known relation joins into both statements.
    auto j = list({"", "User", 0, 0, 0});
    ASSERT_EQ(j.sent.size(), 2u);
    for (const auto& sql : j.sent)
        EXPECT_NE(sql.find(R"(LEFT JOIN "users" AS "user" ON "user"."id" = "wallets"."user_id")"), std::string::npos)
            << sql;
}

}  // namespace
