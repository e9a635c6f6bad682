// Reading the listing parameters from the query string, and the flat JSON
// form of a list answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/models/filtered.hpp"
#include "pkg/platform/http/http.hpp"

namespace {

// The query goes in undecoded, so callers must percent-encode it themselves and the real decoding
// is part of what is tested.
models::Params read(const std::string& query) {
    platform::http::Request req;
    req.method = "GET";
    req.target = "/v1/wallet?" + query;
    return controllers::ReadParams(platform::http::makeContext(std::move(req)));
}

// At a divider the first part is snake-cased, the second upper-cased and the rest dropped:
// "dateCreated desc nulls last" gives "date_created DESC". In "amount||desc" the second part is
// empty, which leaves the trailing blank in "amount ".
TEST(ReadParams, SortTextBecomesOneTerm) {
    struct Case {
        const char* query;
        const char* sort;
    } cases[] = {
        {"sortBy=dateCreated%7Cdesc", "date_created DESC"},
        {"sortBy=dateCreated|desc", "date_created DESC"},
        {"sortBy=dateCreated%20desc", "date_created DESC"},
        {"sortBy=dateCreated.desc", "date_created DESC"},
        {"sortBy=dateCreated/desc", "date_created DESC"},
        {"sortBy=dateCreated,desc", "date_created DESC"},
        {"sortBy=transactionTypeId|asc", "transaction_type_id ASC"},
        // "+" decodes to a blank before the text is split.
        {"sortBy=transactionDate+desc", "transaction_date DESC"},
        {"sortBy=dateCreated+desc+nulls+last", "date_created DESC"},
        // No divider: kept exactly as received, not snake-cased.
        {"sortBy=amount", "amount"},
        {"sortBy=transactionDate", "transactionDate"},
        // Each divider works on the result of the one before.
        {"sortBy=a.b.c", "a B"},
        {"sortBy=amount|desc.x", "amount desc X"},
        {"sortBy=x,y|z", "x Y Z"},
        {"sortBy=amount||desc", "amount "},
        {"sortBy=", ""},
        {"", ""},
        {"sortBy=amount&sortBy=name|desc", "amount"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.query).SortBy, c.sort) << c.query;
}

// The whole text must be an integer, so a blank on either side makes it 0, which the listing later
// replaces with its default. Values out of range go to the nearest limit instead: one above the
// maximum still gives the maximum.
TEST(ReadParams, PageAndRppIntegers) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    struct Case {
        const char* value;
        int64_t parsed;
    } cases[] = {
        {"", 0},
        {"7", 7},
        {"007", 7},
        {"%2B5", 5},  // an encoded "+": a literal "+" would decode to a blank
        {"-3", -3},
        {"-0", 0},
        {"abc", 0},
        {"1.5", 0},
        {"1e3", 0},
        {"1,000", 0},
        {"%205", 0},
        {"5%20", 0},
        {"+5", 0},  // decodes to " 5"
        {"%2B", 0},
        {"-", 0},
        {"0x10", 0},
        {"9223372036854775807", max},
        {"9223372036854775808", max},
        {"99999999999999999999", max},
        {"-9223372036854775808", min},
        {"-9223372036854775809", min},
        {"-99999999999999999999", min},
    };
    for (const auto& c : cases) {
        const std::string v = c.value;
        // Both parameters run through the same table because they must follow the same rule.
        EXPECT_EQ(read("page=" + v).Page, c.parsed) << "page=" << v;
        EXPECT_EQ(read("rpp=" + v).Rpp, c.parsed) << "rpp=" << v;
    }
}

TEST(ReadParams, FirstValueCountsAndEmbedIsKept) {
    // Page 2 shows that ";" separates pairs just as "&" does; otherwise the value would be
    // "2;page=3", which is no integer and would read as 0.
    const auto p = read("rpp=5&rpp=50&page=2;page=3&embed=Wallet,TransactionType&embed=User");
    EXPECT_EQ(p.Rpp, 5);
    EXPECT_EQ(p.Page, 2);
    EXPECT_EQ(p.Embed, "Wallet,TransactionType");
    // The total is never taken from the query; it stays 0 until the count fills it in.
    EXPECT_EQ(p.TotalRecords, 0);
    // The defaults are the service's business, not the reader's.
    const auto none = read("");
    EXPECT_EQ(none.Page, 0);
    EXPECT_EQ(none.Rpp, 0);
    EXPECT_EQ(none.Embed, "");
}

// The smallest possible element type. The response template finds the writeJson below through
// argument-dependent lookup, so that overload has to stay in the same namespace as Row.
struct Row {
    int v;
};
void writeJson(platform::json::Writer& w, const Row& r) { w.integer(r.v); }

TEST(FilteredResponseJson, FlatObjectWithNullForNoRows) {
    models::FilteredResponse<Row> f;
    // Filled by position: sort, embed, page, rpp, total. The total is the largest 64-bit integer,
    // whose digits would not survive a detour through a double.
    f.Params = {"date_created DESC", "User", 2, -1, 9223372036854775807};
    platform::json::Writer w;
    writeJson(w, f);
    EXPECT_EQ(w.str(), R"({"items":null,"sortBy":"date_created DESC","embed":"User","page":2,"rpp":-1,)"
                       R"("totalRecords":9223372036854775807})");

    // Only the items change, so the null above came from the empty vector alone. A second writer
    // is used because the first still holds the earlier text.
    f.Items = {{1}, {2}};
    platform::json::Writer w2;
    writeJson(w2, f);
    EXPECT_EQ(w2.str(), R"({"items":[1,2],"sortBy":"date_created DESC","embed":"User","page":2,"rpp":-1,)"
                        R"("totalRecords":9223372036854775807})");
}

}  // namespace
