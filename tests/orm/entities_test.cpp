// Identity of new records and the JSON form of entities.
#include <gtest/gtest.h>

#include <set>

#include "pkg/models/json.hpp"

using namespace models;
using platform::clock::fromCivil;
using platform::clock::Time;
using platform::clock::Zone;

// 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool isUUIDv4(const std::string& s) {
    // The length is checked first, so the indexes up to 23 used below are in range.
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // Groups of 8, 4, 4 and 4 digits put the dashes at 8, 13, 18 and 23; the last 12 digits
        // then end at index 35.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Fails both for a missing dash and for a dash where a digit belongs.
        if (dash != (s[i] == '-')) return false;
        if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
    // variant fixes the top two bits to 10, leaving 8, 9, a or b.
    return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

TEST(Init, FreshVersion4IdAndEqualInstants) {
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        Wallet w;
        // Set before Init to show that Init leaves the other fields alone.
        w.Name = "kept";
        w.Init();
        EXPECT_TRUE(isUUIDv4(w.Id)) << w.Id;
        // Both dates must come from one clock reading, since two readings could differ.
        EXPECT_EQ(w.DateCreated, w.DateUpdated);
        EXPECT_EQ(w.DateCreated.zone, Zone::local());
        EXPECT_EQ(w.Name, "kept");
        ids.insert(w.Id);
    }
    // The set drops duplicates, so a size of 200 means that no id came twice.
    EXPECT_EQ(ids.size(), 200u);

    // The odd 5 ns show that Init does not cut the instant down to microseconds.
    const platform::clock::FixedClock clock(fromCivil({2024, 1, 10, 12, 0, 0, 5}, Zone::local()));
    User u;
    u.Init(clock);
    EXPECT_EQ(u.DateCreated, clock.t);
    EXPECT_EQ(u.DateUpdated, clock.t);
    EXPECT_EQ(u.DateCreated.nsec, 5);
}

TEST(Json, TransactionWithoutRelations) {
    Transaction t;
    t.Id = "t1";
    // The fraction is written without its trailing zeros, 123457000 ns as .123457.
    t.DateCreated = t.DateUpdated = fromCivil({2021, 6, 1, 10, 34, 56, 123457000}, Zone::utc());
    t.Description = "a \"b\" <c>";
    t.Amount = 0.1f;
    // A whole second has no fraction at all, and the offset of the zone is kept as +02:00 instead
    // of being converted to UTC.
    t.TransactionDate = fromCivil({2021, 6, 1, 12, 0, 0, 0}, Zone::fixed(2 * 3600));
    EXPECT_EQ(toJson(t),
              R"({"id":"t1","dateCreated":"2021-06-01T10:34:56.123457Z","dateUpdated":"2021-06-01T10:34:56.123457Z",)"
              R"("description":"a \"b\" \u003cc\u003e","transactionTypeId":"","transactionType":null,"walletId":"",)"
              R"("amount":0.1,"wallet":null,"transactionDate":"2021-06-01T12:00:00+02:00","subscriptionId":"",)"
              R"("subscription":null})");
}

TEST(Json, NestedRelationsAndZeroValues) {
    Transaction t;
    t.Amount = 100;
    // An emplaced relation is written as an object, an empty one as null, while the id field next
    // to it stays "" in both cases.
    t.Wallet.emplace();
    t.Wallet->Id = "w1";
    t.Wallet->Name = "Cash";
    t.Wallet->User.emplace();
    t.Wallet->User->Id = "u1";
    t.Wallet->User->Username = "ann";
    t.Wallet->User->Email = "a@x";
    // An instant that was never set is written as the first moment of year 1, not as null or an
    // empty text.
    const std::string zero = R"("0001-01-01T00:00:00Z")";
    // The user inside the wallet appears without password and active flag, and 100 without a
    // decimal point.
    EXPECT_EQ(toJson(t),
              R"({"id":"","dateCreated":)" + zero + R"(,"dateUpdated":)" + zero +
                  R"(,"description":"","transactionTypeId":"","transactionType":null,"walletId":"","amount":100,)"
                  R"("wallet":{"id":"w1","dateCreated":)" +
                  zero + R"(,"dateUpdated":)" + zero +
                  R"(,"name":"Cash","userId":"","user":{"id":"u1","dateCreated":)" + zero + R"(,"dateUpdated":)" +
                  zero + R"(,"username":"ann","email":"a@x"}},"transactionDate":)" + zero +
                  R"(,"subscriptionId":"","subscription":null})");
}

TEST(Json, SubscriptionKeyOrderAndNumbers) {
    Subscription s;
    s.HasEnd = true;
    s.CustomRange = -3;
    s.Amount = -3.25f;
    s.SubscriptionType.emplace();
    s.SubscriptionType->Type = "monthly";
    const std::string z = R"("0001-01-01T00:00:00Z")";
    // The texts are compared whole, so the order of the keys counts: each relation follows its id
    // field, and amount comes last.
    EXPECT_EQ(toJson(s), R"({"id":"","dateCreated":)" + z + R"(,"dateUpdated":)" + z +
                             R"(,"description":"","startDate":)" + z + R"(,"endDate":)" + z +
                             R"(,"hasEnd":true,"subscriptionTypeId":"","subscriptionType":{"id":"","dateCreated":)" +
                             z + R"(,"dateUpdated":)" + z +
                             R"(,"name":"","type":"monthly"},"customRange":-3,"walletId":"","wallet":null,)"
                             R"("transactionTypeId":"","transactionType":null,"lastTransactionDate":)" +
                             z + R"(,"amount":-3.25})");
}

TEST(Json, UsersListsAndTheMaintenanceRecord) {
    User u;
    u.Id = "u1";
    u.IsActive = true;
    u.Username = "ann";
    u.Password = "$2a$10$hash";
    u.Email = "a@x";
    const std::string z = R"("0001-01-01T00:00:00Z")";
    // The entity itself does write its password, so code that answers a client has to convert
    // Payload() instead.
    EXPECT_EQ(toJson(u), R"({"id":"u1","dateCreated":)" + z + R"(,"dateUpdated":)" + z +
                             R"(,"isActive":true,"username":"ann","password":"$2a$10$hash","email":"a@x"})");
    // The public view carries no password and no active flag.
    EXPECT_EQ(toJson(u.Payload()),
              R"({"id":"u1","dateCreated":)" + z + R"(,"dateUpdated":)" + z + R"(,"username":"ann","email":"a@x"})");

    // Two default records, so the list shows that empty names and dates are written and not left
    // out.
    std::vector<TransactionType> types(2);
    types[0].Type = "gain";
    types[1].Type = "expense";
    EXPECT_EQ(toJson(types), R"([{"id":"","dateCreated":)" + z + R"(,"dateUpdated":)" + z +
                                 R"(,"name":"","type":"gain"},{"id":"","dateCreated":)" + z + R"(,"dateUpdated":)" + z +
                                 R"(,"name":"","type":"expense"}])");
    // An empty list is [] and not null.
    EXPECT_EQ(toJson(std::vector<Wallet>{}), "[]");
    EXPECT_EQ(toJson(ApiModel{"Works"}), R"({"api":"Works"})");
}
