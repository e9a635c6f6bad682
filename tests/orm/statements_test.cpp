// Golden statement texts: what each operation sends, without a database.
#include <gtest/gtest.h>

#include <functional>

#include "orm/recorder.hpp"
#include "pkg/models/entities.hpp"
#include "pkg/platform/orm/orm.hpp"

using namespace models;
using platform::clock::fromCivil;
using platform::clock::Time;
using platform::clock::Zone;
using platform::orm::Ident;
using platform::orm::model;
using platform::orm::tableOf;
using Kind = platform::pg::Error::Kind;
using Statement = platform::pg::Statement;

namespace {

// The offset is two hours, so the expected parameters read 08:34:56 in UTC. All nine digits are
// sent; rounding is left to the server.
const Time kAt = fromCivil({2021, 6, 1, 10, 34, 56, 123456789}, Zone::fixed(2 * 3600));

// The column lists are macros, not constants, so that they join with the neighbouring string
// literals at compile time.
#define TX_COLS                                                                                                    \
    "\"transactions\".\"id\", \"transactions\".\"date_created\", \"transactions\".\"date_updated\", "              \
    "\"transactions\".\"description\", \"transactions\".\"transaction_type_id\", \"transactions\".\"wallet_id\", " \
    "\"transactions\".\"amount\", \"transactions\".\"transaction_date\", \"transactions\".\"subscription_id\""
// These are the columns of the target table, without an alias, so in the result they keep their
// bare names.
#define WALLET_COLS                                                                                          \
    "\"wallets\".\"id\", \"wallets\".\"date_created\", \"wallets\".\"date_updated\", \"wallets\".\"name\", " \
    "\"wallets\".\"user_id\""
// For example JOINED("wallet", "name") gives "wallet"."name" AS "wallet__name". The prefix keeps
// columns of joined tables apart from equally named ones of the target table.
#define JOINED(a, c) "\"" a "\".\"" c "\" AS \"" a "__" c "\""
#define WALLET_AS(a) \
    JOINED(a, "id")  \
    ", " JOINED(a, "date_created") ", " JOINED(a, "date_updated") ", " JOINED(a, "name") ", " JOINED(a, "user_id")
// A joined user brings five columns; password and is_active are left out, although a select of
// User itself reads them.
#define USER_AS(a)  \
    JOINED(a, "id") \
    ", " JOINED(a, "date_created") ", " JOINED(a, "date_updated") ", " JOINED(a, "username") ", " JOINED(a, "email")

}  // namespace

TEST(CreateTable, TheSevenStatements) {
    using platform::orm::createTableSQL;
    // The flags stand for IF NOT EXISTS and for foreign keys, so plain gives the first without the
    // second and withKeys the reverse.
    const platform::orm::CreateOptions plain{true, false}, withKeys{false, true};
    // The pairs are compared as whole texts. They show that just the key and marked columns are
    // NOT NULL, that custom_range and amount alone have a default, and that a table without
    // relations gets no FOREIGN KEY even when keys are asked for.
    struct Case {
        std::string got;
        const char* want;
    } cases[] = {
        {createTableSQL(tableOf<ApiModel>(), plain), R"(CREATE TABLE IF NOT EXISTS "api" ("api" text))"},
        {createTableSQL(tableOf<User>(), plain),
         R"(CREATE TABLE IF NOT EXISTS "users" ("id" text NOT NULL, "date_created" timestamptz, "date_updated" timestamptz, "is_active" boolean, "username" text NOT NULL, "password" text NOT NULL, "email" text NOT NULL, PRIMARY KEY ("id")))"},
        {createTableSQL(tableOf<Wallet>(), withKeys),
         R"(CREATE TABLE "wallets" ("id" text NOT NULL, "date_created" timestamptz, "date_updated" timestamptz, "name" text, "user_id" text, PRIMARY KEY ("id"), FOREIGN KEY ("user_id") REFERENCES "users" ("id")))"},
        {createTableSQL(tableOf<TransactionType>(), withKeys),
         R"(CREATE TABLE "transactionTypes" ("id" text NOT NULL, "date_created" timestamptz, "date_updated" timestamptz, "name" text, "type" text NOT NULL, PRIMARY KEY ("id")))"},
        {createTableSQL(tableOf<SubscriptionType>(), withKeys),
         R"(CREATE TABLE "subscriptionTypes" ("id" text NOT NULL, "date_created" timestamptz, "date_updated" timestamptz, "name" text, "type" text NOT NULL, PRIMARY KEY ("id")))"},
        {createTableSQL(tableOf<Subscription>(), withKeys),
         R"(CREATE TABLE "subscriptions" ("id" text NOT NULL, "date_created" timestamptz, "date_updated" timestamptz, "description" text, "start_date" timestamptz, "end_date" timestamptz, "hasEnd" boolean, "subscription_type_id" text, "custom_range" bigint DEFAULT 1, "wallet_id" text, "transaction_type_id" text, "last_transaction_date" timestamptz, "amount" real DEFAULT 0, PRIMARY KEY ("id"), FOREIGN KEY ("subscription_type_id") REFERENCES "subscriptionTypes" ("id"), FOREIGN KEY ("wallet_id") REFERENCES "wallets" ("id"), FOREIGN KEY ("transaction_type_id") REFERENCES "transactionTypes" ("id")))"},
        {createTableSQL(tableOf<Transaction>(), withKeys),
         R"(CREATE TABLE "transactions" ("id" text NOT NULL, "date_created" timestamptz, "date_updated" timestamptz, "description" text, "transaction_type_id" text, "wallet_id" text, "amount" real DEFAULT 0, "transaction_date" timestamptz, "subscription_id" text, PRIMARY KEY ("id"), FOREIGN KEY ("transaction_type_id") REFERENCES "transactionTypes" ("id"), FOREIGN KEY ("wallet_id") REFERENCES "wallets" ("id"), FOREIGN KEY ("subscription_id") REFERENCES "subscriptions" ("id")))"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Statements, Insert) {
    Recorder db;
    Wallet w;
    w.Id = "w1";
    w.DateCreated = w.DateUpdated = kAt;
    // The name stays empty on purpose, to show a zero field between two set ones.
    w.UserID = "u1";
    Statement a = model(db, w).insertStatement();
    EXPECT_EQ(
        a.sql,
        R"(INSERT INTO "wallets" ("id", "date_created", "date_updated", "name", "user_id") VALUES ($1, $2, $3, DEFAULT, $4) RETURNING "name")");
    // DEFAULT uses up no parameter number, so five columns take four values and the user id is $4.
    EXPECT_EQ(values(a), (std::vector<std::string>{"w1", "2021-06-01T08:34:56.123456789Z",
                                                   "2021-06-01T08:34:56.123456789Z", "u1"}));

    // Nothing zero: no RETURNING; the conflict clause sits before it.
    TransactionType tt;
    tt.Id = "t1";
    tt.DateCreated = tt.DateUpdated = kAt;
    tt.Name = "Gain";
    tt.Type = "gain";
    EXPECT_EQ(
        model(db, tt).onConflict("DO NOTHING").insertStatement().sql,
        R"(INSERT INTO "transactionTypes" ("id", "date_created", "date_updated", "name", "type") VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING)");
    // With the name empty again RETURNING comes back, to read what the default gave. PostgreSQL's
    // grammar wants it after the conflict clause.
    tt.Name.clear();
    EXPECT_EQ(
        model(db, tt).onConflict("DO NOTHING").insertStatement().sql,
        R"(INSERT INTO "transactionTypes" ("id", "date_created", "date_updated", "name", "type") VALUES ($1, $2, $3, DEFAULT, $4) ON CONFLICT DO NOTHING RETURNING "name")");

    // Every kind of zero: false, 0, the zero instant, 0.0f.
    Subscription s;
    // With the id and one true flag set, hasEnd gets $2 and the other eleven columns go out as
    // DEFAULT. The same eleven are listed in RETURNING, so the record matches its row after the
    // insert.
    s.Id = "s1";
    s.HasEnd = true;
    EXPECT_EQ(
        model(db, s).insertStatement().sql,
        R"(INSERT INTO "subscriptions" ("id", "date_created", "date_updated", "description", "start_date", "end_date", "hasEnd", "subscription_type_id", "custom_range", "wallet_id", "transaction_type_id", "last_transaction_date", "amount") VALUES ($1, DEFAULT, DEFAULT, DEFAULT, DEFAULT, DEFAULT, $2, DEFAULT, DEFAULT, DEFAULT, DEFAULT, DEFAULT, DEFAULT) RETURNING "date_created", "date_updated", "description", "start_date", "end_date", "subscription_type_id", "custom_range", "wallet_id", "transaction_type_id", "last_transaction_date", "amount")");
}

TEST(Statements, TheListingExample) {
    Recorder db;
    std::vector<Transaction> list;
    // Both tables have a date_created, yet the bare name in ORDER BY is not ambiguous: PostgreSQL
    // looks at the names of the output columns first, and the joined one is called
    // transaction_type__date_created. The direction is split off before quoting.
    Statement st = model(db, list)
                       .relation("TransactionType")
                       .where("? = ?", Ident{"wallet_id"}, "w1")
                       .order("date_created DESC")
                       .limit(20)
                       .selectStatement();
    EXPECT_EQ(
        st.sql,
        "SELECT " TX_COLS
        ", " JOINED("transaction_type", "id") ", " JOINED("transaction_type", "date_created") ", " JOINED(
            "transaction_type",
            "date_updated") ", " JOINED("transaction_type",
                                        "name") ", " JOINED("transaction_type",
                                                            "type") R"( FROM "transactions" AS "transactions" LEFT JOIN "transactionTypes" AS "transaction_type" ON "transaction_type"."id" = "transactions"."transaction_type_id" WHERE ("wallet_id" = $1) ORDER BY "date_created" DESC LIMIT 20)");
    EXPECT_EQ(values(st), std::vector<std::string>{"w1"});
}

// Each case builds one statement and compares its text and its parameters; the parameters are
// numbered in the order in which the text uses them.
TEST(Statements, SelectShapes) {
    struct Case {
        const char* name;
        // The builder gets the recorder so that the loop can also check that building sends
        // nothing.
        std::function<Statement(Recorder&)> build;
        const char* sql;
        std::vector<std::string> params;
    } cases[] = {
        {"key and column condition",
         [](Recorder& db) {
             // Each lambda has a static record of its own, so the id set here does not reach the
             // other cases.
             static Wallet w;
             w.Id = "w1";
             return model(db, w).wherePK().where("? = ?", Ident{"user_id"}, "u1").selectStatement();
         },
         "SELECT " WALLET_COLS R"( FROM "wallets" AS "wallets" WHERE "wallets"."id" = $1 AND ("user_id" = $2))",
         {"w1", "u1"}},
        {"empty key is NULL",
         [](Recorder& db) {
             // The unset id is sent as NULL, not as empty text, so the comparison matches no row.
             static Wallet w;
             return model(db, w).wherePK().selectStatement();
         },
         "SELECT " WALLET_COLS R"( FROM "wallets" AS "wallets" WHERE "wallets"."id" = $1)",
         {"NULL"}},
        {"or-condition, no added grouping",
         [](Recorder& db) {
             // Each fragment gets its own parentheses and no more. AND binds tighter than OR, so
             // this reads as username, or email together with is_active; a caller who wants the
             // other grouping has to put the OR inside one fragment.
             static User u;
             return model(db, u)
                 .where("? = ?", Ident{"username"}, "ann")
                 .whereOr("? = ?", Ident{"email"}, "a@x")
                 .where("? = ?", Ident{"is_active"}, true)
                 .selectStatement();
         },
         R"(SELECT "users"."id", "users"."date_created", "users"."date_updated", "users"."is_active", "users"."username", "users"."password", "users"."email" FROM "users" AS "users" WHERE ("username" = $1) OR ("email" = $2) AND ("is_active" = $3))",
         {"ann", "a@x", "true"}},
        {"relation User of a wallet",
         [](Recorder& db) {
             // The alias of the join comes from the relation's name, not from its table, so the
             // table "users" is joined as "user".
             static std::vector<Wallet> l;
             return model(db, l).relation("User").selectStatement();
         },
         "SELECT " WALLET_COLS ", " USER_AS(
             "user") R"( FROM "wallets" AS "wallets" LEFT JOIN "users" AS "user" ON "user"."id" = "wallets"."user_id")",
         {}},
        {"nested path and a joined-column condition",
         [](Recorder& db) {
             // The alias of a nested join starts with that of its parent, wallet__user, and its
             // columns carry both, as in wallet__user__id. One path to the user joins and selects
             // the wallet as well. The text "wallet." in the condition passes through unquoted.
             static std::vector<Transaction> l;
             return model(db, l)
                 .relation("Wallet.User")
                 .where("wallet.? = ?", Ident{"user_id"}, "u1")
                 .selectStatement();
         },
         "SELECT " TX_COLS ", " WALLET_AS("wallet") ", " USER_AS(
             "wallet__user") R"( FROM "transactions" AS "transactions" LEFT JOIN "wallets" AS "wallet" ON "wallet"."id" = "transactions"."wallet_id" LEFT JOIN "users" AS "wallet__user" ON "wallet__user"."id" = "wallet"."user_id" WHERE (wallet."user_id" = $1))",
         {"u1"}},
        {"paths ending in columns, and _",
         [](Recorder& db) {
             // A path ending in a column selects just that column, and "_" joins without selecting
             // any. The two Wallet paths share one join and add their columns to it.
             static std::vector<Transaction> l;
             return model(db, l)
                 .relation("Wallet.name")
                 .relation("TransactionType._")
                 .relation("Wallet.user_id")
                 .selectStatement();
         },
         "SELECT " TX_COLS ", " JOINED("wallet", "name") ", " JOINED(
             "wallet",
             "user_id") R"( FROM "transactions" AS "transactions" LEFT JOIN "wallets" AS "wallet" ON "wallet"."id" = "transactions"."wallet_id" LEFT JOIN "transactionTypes" AS "transaction_type" ON "transaction_type"."id" = "transactions"."transaction_type_id")",
         {}},
        {"a nested join right after its parent, a repeated join reused",
         [](Recorder& db) {
             // The joins are asked for in the order wallet, type, user but written wallet, user,
             // type, because a nested join follows its parent. The last call finds the wallet
             // already joined and adds neither a join nor columns.
             static std::vector<Transaction> l;
             return model(db, l)
                 .relation("Wallet._")
                 .relation("TransactionType._")
                 .relation("Wallet.User._")
                 .relation("Wallet")
                 .selectStatement();
         },
         "SELECT " TX_COLS
         R"( FROM "transactions" AS "transactions" LEFT JOIN "wallets" AS "wallet" ON "wallet"."id" = "transactions"."wallet_id" LEFT JOIN "users" AS "wallet__user" ON "wallet__user"."id" = "wallet"."user_id" LEFT JOIN "transactionTypes" AS "transaction_type" ON "transaction_type"."id" = "transactions"."transaction_type_id")",
         {}},
        {"row lock of the target table only",
         [](Recorder& db) {
             // OF "wallets" keeps the lock off the joined users row.
             static Wallet w;
             return model(db, w).relation("User._").wherePK().forUpdate().selectStatement();
         },
         "SELECT " WALLET_COLS
         R"( FROM "wallets" AS "wallets" LEFT JOIN "users" AS "user" ON "user"."id" = "wallets"."user_id" WHERE "wallets"."id" = $1 FOR UPDATE OF "wallets")",
         {"NULL"}},
        {"ordering, negative limit and offset written",
         [](Recorder& db) {
             // A known direction is split off and keeps its case, so "api desc" gives "api" desc,
             // while "x sideways" is quoted whole. Negative numbers are written as they are, for
             // the server to refuse.
             static std::vector<ApiModel> l;
             return model(db, l).order("api desc").order("x sideways").limit(-1).offset(-5).selectStatement();
         },
         R"(SELECT "api"."api" FROM "api" AS "api" ORDER BY "api" desc, "x sideways" LIMIT -1 OFFSET -5)",
         {}},
        {"zero limit and offset mean none",
         [](Recorder& db) {
             // Zero is the same as not set, so LIMIT 0 can't be asked for this way.
             static std::vector<ApiModel> l;
             return model(db, l).limit(0).offset(0).selectStatement();
         },
         R"(SELECT "api"."api" FROM "api" AS "api")",
         {}},
        {"count keeps joins and conditions only",
         [](Recorder& db) {
             // Order, limit and offset are left out because the count is meant for all pages. The
             // join has to stay, as the condition refers to its alias.
             static std::vector<Transaction> l;
             return model(db, l)
                 .relation("Wallet._")
                 .where("wallet.? = ?", Ident{"user_id"}, "u1")
                 .order("amount")
                 .limit(10)
                 .offset(10)
                 .countStatement();
         },
         R"(SELECT count(*) FROM "transactions" AS "transactions" LEFT JOIN "wallets" AS "wallet" ON "wallet"."id" = "transactions"."wallet_id" WHERE (wallet."user_id" = $1))",
         {"u1"}},
    };
    for (const auto& c : cases) {
        Recorder db;
        Statement st = c.build(db);
        EXPECT_EQ(st.sql, c.sql) << c.name;
        EXPECT_EQ(values(st), c.params) << c.name;
        // The ...Statement methods just build; a statement found here would mean that one of them
        // ran a query.
        EXPECT_TRUE(db.sent.empty()) << c.name;
    }
}

// A plain ? takes the next argument. An Ident is written into the text as a quoted name, while
// another value becomes a numbered parameter and never part of the SQL.
TEST(Statements, FragmentsAndValues) {
    struct Case {
        const char* name;
        // Takes the common base of the queries, since fragments do not depend on the entity.
        std::function<void(platform::orm::QueryBase&)> add;
        // In the positional case ?0 is the first argument, and each use of a value gets a
        // parameter of its own, so ?1 used twice gives $1 and $2. In the escaped case \? becomes a
        // plain question mark, and a marker with no argument left, or an index out of range such
        // as ?7, stays as written.
        const char* where;
        // Numbers are compared as text in their shortest form, such as 1e-07. Empty text stays ""
        // in a condition, unlike in an insert, where it becomes DEFAULT, and nullptr gives NULL.
        std::vector<std::string> params;
    } cases[] = {
        {"identifier and value", [](auto& q) { q.where("? = ?", Ident{"a.b"}, "v"); }, R"(("a"."b" = $1))", {"v"}},
        {"positional",
         [](auto& q) { q.where("?1 = ?0 OR ?1 = ?0", Ident{"a"}, "v"); },
         R"(($1 = "a" OR $2 = "a"))",
         {"v", "v"}},
        {"escaped and unmatched", [](auto& q) { q.where(R"(? \? ? ?7)", 1); }, "($1 ? ? ?7)", {"1"}},
        {"kinds",
         [](auto& q) { q.where("? ? ? ? ?", true, int64_t{-42}, 0.1f, kAt, nullptr); },
         "($1 $2 $3 $4 $5)",
         {"true", "-42", "0.1", "2021-06-01T08:34:56.123456789Z", "NULL"}},
        {"floats in shortest form",
         [](auto& q) { q.where("? ? ?", 100.0f, 1e-7f, 16777216.0f); },
         "($1 $2 $3)",
         {"100", "1e-07", "16777216"}},
        {"empty text stays text", [](auto& q) { q.where("? = ?", Ident{"api"}, ""); }, R"(("api" = $1))", {""}},
        {"quotes and backslashes untouched, NUL dropped",
         [](auto& q) { q.where("? = ?", Ident{std::string_view("a\0\"b", 4)}, std::string_view("it's \\ \0x", 9)); },
         R"(("a""b" = $1))",
         {"it's \\ x"}},
        {"a value cannot add SQL",
         [](auto& q) { q.where("? = ?", Ident{"api"}, "x') OR 1=1 --"); },
         R"(("api" = $1))",
         {"x') OR 1=1 --"}},
    };
    for (const auto& c : cases) {
        Recorder db;
        std::vector<ApiModel> l;
        // The query is held in a variable, because the case adds its fragment to it before the
        // statement is taken.
        auto q = model(db, l);
        c.add(q);
        Statement st = q.selectStatement();
        EXPECT_EQ(st.sql, std::string(R"(SELECT "api"."api" FROM "api" AS "api" WHERE )") + c.where) << c.name;
        EXPECT_EQ(values(st), c.params) << c.name;
    }
}

// The same input goes through both functions: appendIdent takes it all as a name, appendOrderTerm
// first splits off a known direction.
TEST(Statements, IdentifiersAndOrderTerms) {
    // ASC or DESC, with NULLS FIRST or LAST, is recognised in any case but must follow a single
    // space; "amount  DESC" with two spaces is quoted whole, and so is any unknown ending, which
    // thereby can't act as SQL. A dot separates quoted parts, * stays bare, and a quote inside a
    // name is doubled.
    struct Case {
        std::string_view in;
        const char* ident;
        const char* order;
    } cases[] = {
        {"amount", R"("amount")", R"("amount")"},
        {"amount desc", R"("amount desc")", R"("amount" desc)"},
        {"date_created DESC", R"("date_created DESC")", R"("date_created" DESC)"},
        {"amount Desc Nulls Last", R"("amount Desc Nulls Last")", R"("amount" Desc Nulls Last)"},
        {"amount ASC NULLS FIRST", R"("amount ASC NULLS FIRST")", R"("amount" ASC NULLS FIRST)"},
        {"amount  DESC", R"("amount  DESC")", R"("amount  DESC")"},
        {"amount sideways", R"("amount sideways")", R"("amount sideways")"},
        {"x; DROP TABLE users", R"("x; DROP TABLE users")", R"("x; DROP TABLE users")"},
        {"wallet.name ASC", R"("wallet"."name ASC")", R"("wallet"."name" ASC)"},
        {"t.*", R"("t".*)", R"("t".*)"},
        {"*", "*", "*"},
        {"a\"b", R"("a""b")", R"("a""b")"},
        {"", R"("")", R"("")"},
    };
    for (const auto& c : cases) {
        // Both functions append to their output, so the strings start empty for each case.
        std::string ident, order;
        platform::orm::appendIdent(ident, c.in);
        platform::orm::appendOrderTerm(order, c.in);
        EXPECT_EQ(ident, c.ident) << c.in;
        EXPECT_EQ(order, c.order) << c.in;
    }
    // The capital inside the name becomes an underscore and a small letter; the leading one is
    // just lowered.
    EXPECT_EQ(platform::orm::relationAlias("TransactionType"), "transaction_type");
    EXPECT_EQ(platform::orm::relationAlias("User"), "user");
}

TEST(Statements, Updates) {
    Recorder db;
    User u;
    u.Id = "u1";
    u.DateCreated = u.DateUpdated = kAt;
    u.Username = "ann";
    u.Password = "hash";
    u.Email = "a@x";
    // A full update writes every column but the key, zero or not: the false flag goes out as a
    // NULL parameter instead of DEFAULT. The key comes last, as $7, from the condition.
    Statement all = model(db, u).wherePK().updateStatement();
    EXPECT_EQ(
        all.sql,
        R"(UPDATE "users" SET "date_created" = $1, "date_updated" = $2, "is_active" = $3, "username" = $4, "password" = $5, "email" = $6 WHERE "users"."id" = $7)");
    EXPECT_EQ(values(all), (std::vector<std::string>{"2021-06-01T08:34:56.123456789Z", "2021-06-01T08:34:56.123456789Z",
                                                     "NULL", "ann", "hash", "a@x", "u1"}));

    Wallet w;
    w.Id = "w1";
    w.Name = "Cash";
    // The owner and the dates are zero in the record, so they are left out of SET and the row
    // keeps them. Numbering runs through SET first, then the key, then the further condition.
    Statement nz = model(db, w).wherePK().where("? = ?", Ident{"user_id"}, "u1").updateNotZeroStatement();
    EXPECT_EQ(nz.sql, R"(UPDATE "wallets" SET "name" = $1 WHERE "wallets"."id" = $2 AND ("user_id" = $3))");
    EXPECT_EQ(values(nz), (std::vector<std::string>{"Cash", "w1", "u1"}));

    Subscription s;
    s.Id = "s1";
    s.Amount = 5;  // the record supplies only its key
    // The amount of 5 set above appears neither in the text nor among the values.
    Statement set = model(db, s).set("? = ?", Ident{"last_transaction_date"}, kAt).wherePK().updateSetStatement();
    EXPECT_EQ(set.sql, R"(UPDATE "subscriptions" SET "last_transaction_date" = $1 WHERE "subscriptions"."id" = $2)");
    EXPECT_EQ(values(set), (std::vector<std::string>{"2021-06-01T08:34:56.123456789Z", "s1"}));
    EXPECT_TRUE(db.sent.empty());
}

TEST(Statements, FirstOrdersByKeyLimitOne) {
    Recorder db;
    Wallet w;
    // The recorder answers with no rows, so first() reports NoRows; what matters is the one
    // statement it sent.
    EXPECT_EQ(model(db, w).where("? = ?", Ident{"user_id"}, "u1").first().kind, Kind::NoRows);
    ASSERT_EQ(db.sent.size(), 1u);
    EXPECT_EQ(db.sent[0].sql, "SELECT " WALLET_COLS
                              R"( FROM "wallets" AS "wallets" WHERE ("user_id" = $1) ORDER BY "wallets"."id" LIMIT 1)");
}

// Only what neither writes nor locks is sent as a read, which may travel
// ahead of the guard's account lookup; everything else waits for it.
TEST(Statements, OnlySelectsThatLockNothingAreReads) {
    Recorder db;
    Wallet w;
    w.Id = "w1";
    w.Name = "n";
    std::vector<Wallet> l;
    int64_t count = 0;
    struct Case {
        const char* name;
        // The results are cast to void because the recorder has no rows to give, and the test
        // looks only at what was sent.
        std::function<void()> send;
        bool readOnly;
    };
    const Case cases[] = {
        {"select into a record", [&] { static_cast<void>(model(db, w).wherePK().select()); }, true},
        {"page and count", [&] { static_cast<void>(model(db, l).limit(20).selectAndCount(count)); }, true},
        {"first", [&] { static_cast<void>(model(db, w).first()); }, true},
        {"cursor", [&] { static_cast<void>(db.exec(model(db, l).cursorStatement("c"))); }, true},
        {"select for update", [&] { static_cast<void>(model(db, w).wherePK().forUpdate().select()); }, false},
        {"cursor for update", [&] { static_cast<void>(db.exec(model(db, l).forUpdate().cursorStatement("c"))); },
         false},
        {"insert", [&] { static_cast<void>(model(db, w).insert()); }, false},
        {"update", [&] { static_cast<void>(model(db, w).wherePK().update()); }, false},
        {"update set", [&] { static_cast<void>(model(db, w).set("? = ?", Ident{"name"}, "x").wherePK().updateSet()); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One recorder serves all cases here, so it has to be emptied or the statements of the
        // previous case would be checked again.
        db.sent.clear();
        c.send();
        // Without this a case that sent nothing would pass, as the loop below would have nothing
        // to check.
        ASSERT_FALSE(db.sent.empty());
        // A page with its count sends two statements, and both have to be marked as reads.
        for (const Statement& st : db.sent) EXPECT_EQ(st.readOnly(), c.readOnly) << st.sql;
    }
}

TEST(Statements, SelectAndCountSendsBothOrOnlyTheCount) {
    Recorder db;
    std::vector<Wallet> l;
    int64_t count = -1;
    // The page and the count go to the executor in one execBoth call, page first, and the limit
    // appears in the page alone.
    static_cast<void>(model(db, l).limit(20).selectAndCount(count));
    EXPECT_EQ(db.both, 1);
    ASSERT_EQ(db.sent.size(), 2u);
    EXPECT_EQ(db.sent[0].sql, "SELECT " WALLET_COLS R"( FROM "wallets" AS "wallets" LIMIT 20)");
    EXPECT_EQ(db.sent[1].sql, R"(SELECT count(*) FROM "wallets" AS "wallets")");

    db.sent.clear();
    // With a negative limit no page is asked for, so just the count goes out.
    static_cast<void>(model(db, l).limit(-1).selectAndCount(count));
    ASSERT_EQ(db.sent.size(), 1u);
    EXPECT_EQ(db.sent[0].sql, R"(SELECT count(*) FROM "wallets" AS "wallets")");
}

TEST(Statements, RefusedBeforeTheDatabase) {
    // The cases capture these records by reference. This one has nothing but its key set, which
    // leaves a non-zero update no column to write.
    Wallet w;
    w.Id = "w1";
    // This entity has one column and no primary key, so first() has nothing to order by.
    ApiModel api;
    Transaction tx;
    std::vector<Transaction> txs;
    // A bad relation is remembered by the query and reported by whichever call ends it, be it a
    // select, an insert or a select-or-insert. Relation names are matched by case, so "wallet" is
    // not "Wallet". Updates without a condition are refused because they would change every row of
    // the table.
    struct Case {
        const char* name;
        std::function<platform::pg::Error(Recorder&)> run;
        Kind kind;
    } cases[] = {
        {"lower-case relation", [&](Recorder& db) { return model(db, txs).relation("wallet").select(); },
         Kind::NotARelation},
        {"empty relation", [&](Recorder& db) { return model(db, tx).relation("").wherePK().select(); },
         Kind::NotARelation},
        {"relation of another entity", [&](Recorder& db) { return model(db, w).relation("Wallet").select(); },
         Kind::NotARelation},
        {"first error kept", [&](Recorder& db) { return model(db, txs).relation("Nope").relation("").first(); },
         Kind::NotARelation},
        {"failed query, count",
         [&](Recorder& db) {
             // Starting at 7 shows that the count is set to 0 even though nothing is sent; if it
             // were not, the error would be dropped here. The argument is one unknown name, as a
             // comma does not separate relations.
             int64_t n = 7;
             auto e = model(db, txs).relation("Wallet,TransactionType").selectAndCount(n);
             return n == 0 ? e : platform::pg::Error{};
         },
         Kind::NotARelation},
        {"failed query, insert", [&](Recorder& db) { return model(db, tx).relation("X").insert(); },
         Kind::NotARelation},
        {"failed query, select-or-insert",
         [&](Recorder& db) { return model(db, tx).relation("X").selectOrInsert().error; }, Kind::NotARelation},
        {"first without a key", [&](Recorder& db) { return model(db, api).first(); }, Kind::NoPrimaryKey},
        {"update without condition", [&](Recorder& db) { return model(db, w).update().error; }, Kind::Refused},
        {"assignments without condition",
         [&](Recorder& db) { return model(db, w).set("? = ?", Ident{"name"}, "x").updateSet().error; }, Kind::Refused},
        {"non-zero update with only the key",
         [&](Recorder& db) { return model(db, w).wherePK().updateNotZero().error; }, Kind::Refused},
        {"no assignments", [&](Recorder& db) { return model(db, w).wherePK().updateSet().error; }, Kind::Refused},
    };
    for (const auto& c : cases) {
        // A fresh recorder for each case, so anything found in it was sent by this one.
        Recorder db;
        platform::pg::Error e = c.run(db);
        EXPECT_EQ(e.kind, c.kind) << c.name << ": " << e.message;
        EXPECT_TRUE(db.sent.empty()) << c.name;
    }
    Recorder db;
    // The message has to name both the entity and the relation asked for, so that a misspelt path
    // can be found from the error alone.
    auto e = model(db, txs).relation("wallet").select();
    EXPECT_NE(e.message.find("Transaction"), std::string::npos) << e.message;
    EXPECT_NE(e.message.find("\"wallet\""), std::string::npos) << e.message;
}
