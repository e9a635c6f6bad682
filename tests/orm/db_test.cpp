// The query layer against a real PostgreSQL: one fresh database per run,
// its tables made by the generator.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <variant>

#include "pkg/models/entities.hpp"
#include "pkg/models/json.hpp"
#include "pkg/platform/orm/orm.hpp"
#include "pkg/platform/pg/url.hpp"
#include "support/harness.hpp"

using namespace models;
using platform::clock::fromCivil;
using platform::clock::Time;
using platform::clock::Zone;
using platform::orm::CreateOptions;
using platform::orm::createTable;
using platform::orm::Ident;
using platform::orm::model;
using Kind = platform::pg::Error::Kind;

namespace {

// Distance in nanoseconds; the server keeps instants to the microsecond.
int64_t apart(const Time& a, const Time& b) {
    // Seconds and nanoseconds are subtracted separately and may differ in sign: 1 s 0 ns against 0
    // s 999'999'700 ns gives 1'000'000'000 - 999'999'700 = 300. Rounding to the nearest
    // microsecond moves an instant by at most 500 ns, hence the bound of 500 in the tests.
    return std::llabs((a.unix - b.unix) * 1'000'000'000 + (a.nsec - b.nsec));
}

// The database and the pool are static and shared by the whole suite, and rows are not removed
// between tests. A test therefore makes its own user, ids or codes and filters on them, so that
// its counts hold whatever ran before.
class Db : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without a database URL the pool stays null. SetUp then has to stop each test before its
        // body, because the bodies dereference pool_ unchecked.
        if (harness::testDatabaseURL().empty()) return;
        url_ = harness::createDatabase("orm");
        auto cfg = platform::pg::parseDatabaseURL(url_);
        ASSERT_TRUE(std::holds_alternative<platform::pg::Config>(cfg));
        pool_ = std::make_unique<platform::pg::Pool>(std::get<platform::pg::Config>(cfg));
        // The errors are kept instead of checked here: a second call gives other results, so the
        // outcome of the first run can't be obtained later.
        firstRun_ = createAll();
    }
    // Destroys the pool when the suite ends instead of leaving it to static destruction at process
    // exit; resetting a null pool does nothing.
    static void TearDownTestSuite() { pool_.reset(); }
    void SetUp() override { REQUIRE_TEST_DATABASE(); }

    // The seven tables in dependency order; the error of each step.
    static std::vector<platform::pg::Error> createAll() {
        // The first flag writes IF NOT EXISTS, the second the foreign keys. So the two tables made
        // with ifNew can be created again, while the five made with keyed fail on a second run.
        const CreateOptions ifNew{true, false}, keyed{false, true};
        auto& db = *pool_;
        // A braced list is evaluated left to right, so a table named in a foreign key exists
        // before the table that refers to it. Callers index the result by this order.
        return {createTable<ApiModel>(db, ifNew),         createTable<User>(db, ifNew),
                createTable<Wallet>(db, keyed),           createTable<TransactionType>(db, keyed),
                createTable<SubscriptionType>(db, keyed), createTable<Subscription>(db, keyed),
                createTable<Transaction>(db, keyed)};
    }
    // Takes the URL, not pool_, so that what the query layer stored is not checked by reading it
    // back through the same layer.
    static harness::SqlRows sql(const std::string& text) { return harness::querySql(url_, text); }

    // Username and email are built from the fresh id, so no two users share them. The check is an
    // EXPECT because ASSERT needs a function returning void; after a failed insert the user is
    // still returned, and wallets pointing to it would fail too.
    static User newUser() {
        User u;
        u.Init();
        u.IsActive = true;
        u.Username = "user-" + u.Id;
        u.Password = "hash";
        u.Email = u.Id + "@example.org";
        EXPECT_FALSE(model(*pool_, u).insert());
        return u;
    }
    // An empty name goes out as DEFAULT, and as the column has no default it is stored as NULL,
    // not as ''. ValuesAreStoredExactly relies on that.
    static Wallet newWallet(const User& u, std::string name) {
        Wallet w;
        w.Init();
        w.UserID = u.Id;
        w.Name = std::move(name);
        EXPECT_FALSE(model(*pool_, w).insert());
        return w;
    }

    static inline std::string url_;
    static inline std::unique_ptr<platform::pg::Pool> pool_;
    static inline std::vector<platform::pg::Error> firstRun_;
};

TEST_F(Db, SchemaCreatesOnceAndRerunRefusesFive) {
    // Stops here on a wrong size, since the loop below would pass on an empty list.
    ASSERT_EQ(firstRun_.size(), 7u);
    for (const auto& e : firstRun_) EXPECT_FALSE(e) << e.message;
    auto again = createAll();
    EXPECT_FALSE(again[0]) << again[0].message;
    EXPECT_FALSE(again[1]) << again[1].message;
    // Indexes 2 to 6 are the tables made without IF NOT EXISTS; 42P07 is PostgreSQL's code for a
    // table that already exists.
    for (size_t i = 2; i < again.size(); ++i) EXPECT_EQ(again[i].sqlstate, "42P07") << i << again[i].message;

    // Ordering by ordinal_position gives the columns as declared, so the comparison below covers
    // their order as well as their types and defaults.
    auto cols = sql(R"(SELECT column_name, data_type, is_nullable, column_default FROM information_schema.columns
                       WHERE table_name = 'subscriptions' ORDER BY ordinal_position)");
    std::string got;
    // A column without a default reads as empty text, which is why most expected lines end in a
    // space and just custom_range and amount end in a number.
    for (size_t i = 0; i < cols.size(); ++i)
        got += cols.at(i, 0) + " " + cols.at(i, 1) + " " + cols.at(i, 2) + " " + cols.at(i, 3) + "\n";
    EXPECT_EQ(got,
              "id text NO \n"
              "date_created timestamp with time zone YES \n"
              "date_updated timestamp with time zone YES \n"
              "description text YES \n"
              "start_date timestamp with time zone YES \n"
              "end_date timestamp with time zone YES \n"
              "hasEnd boolean YES \n"
              "subscription_type_id text YES \n"
              "custom_range bigint YES 1\n"
              "wallet_id text YES \n"
              "transaction_type_id text YES \n"
              "last_transaction_date timestamp with time zone YES \n"
              "amount real YES 0\n");
}

TEST_F(Db, ZeroValuesGoOutAsDefaultAndComeBackAsZero) {
    Subscription s;
    s.Init();
    // Init filled the id and the two dates; all other fields are zero, so they are left to the
    // column defaults.
    ASSERT_FALSE(model(*pool_, s).insert());
    EXPECT_EQ(s.CustomRange, 1);  // the column default, read back
    EXPECT_EQ(s.Amount, 0.0f);
    auto row =
        sql("SELECT custom_range, amount, description, \"hasEnd\", end_date, wallet_id FROM subscriptions "
            "WHERE id = '" +
            s.Id + "'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row.at(0, 0), "1");
    EXPECT_EQ(row.at(0, 1), "0");
    // Columns 2 to 5 have no default, so empty text, false and the zero instant all end up as
    // NULL.
    for (size_t c = 2; c < 6; ++c) EXPECT_TRUE(row.isNull(0, c)) << c;

    // Filled with stale values first, so the checks prove that a NULL column overwrites the field
    // with its zero instead of leaving it alone.
    Subscription back;
    back.Id = s.Id;
    back.Description = "stale";
    back.HasEnd = true;
    back.EndDate = fromCivil({2020, 1, 1}, Zone::utc());
    ASSERT_FALSE(model(*pool_, back).wherePK().select());
    EXPECT_EQ(back.Description, "");
    EXPECT_FALSE(back.HasEnd);
    EXPECT_TRUE(back.EndDate.isZero());
    // The inserted record keeps its nanoseconds, the one read back has whole microseconds, so they
    // may differ by up to 500 ns.
    EXPECT_LE(apart(back.DateCreated, s.DateCreated), 500);

    // An amount of 0 is stored as 0; an empty subscription id as NULL, which the foreign key accepts.
    Transaction t;
    t.Init();
    ASSERT_FALSE(model(*pool_, t).insert());
    row = sql("SELECT amount, subscription_id FROM transactions WHERE id = '" + t.Id + "'");
    EXPECT_EQ(row.at(0, 0), "0");
    EXPECT_TRUE(row.isNull(0, 1));

    // A full update writes false as NULL, which reads back as false.
    User u = newUser();
    // The row was inserted with true, so a NULL found afterwards can come only from the update.
    u.IsActive = false;
    auto [n, err] = model(*pool_, u).wherePK().update();
    EXPECT_FALSE(err) << err.message;
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(sql("SELECT is_active FROM users WHERE id = '" + u.Id + "'").isNull(0, 0));
    User read;
    read.Id = u.Id;
    // Starts as true, so that false afterwards must have come from the NULL in the row.
    read.IsActive = true;
    ASSERT_FALSE(model(*pool_, read).wherePK().select());
    EXPECT_FALSE(read.IsActive);
    EXPECT_EQ(read.Username, u.Username);

    // Empty texts in NOT NULL columns are refused.
    User blank;
    // The password and email are filled in so that the empty username, sent as DEFAULT and thus
    // NULL, is the one cause of 23502, the not-null violation.
    blank.Init();
    blank.Password = "x";
    blank.Email = "x";
    EXPECT_EQ(model(*pool_, blank).insert().sqlstate, "23502");
    TransactionType code;
    // Here the missing value is Type; the name is nullable and plays no part.
    code.Init();
    code.Name = "no code";
    EXPECT_EQ(model(*pool_, code).insert().sqlstate, "23502");
}

TEST_F(Db, ValuesAreStoredExactly) {
    User u = newUser();
    const std::string tricky = "it's \"quoted\" \\ back\\slash ' OR '1'='1 -- $1 ?";
    // The explicit length 4 keeps the NUL in the string; built from a plain literal it would be
    // empty. PostgreSQL text can't hold a NUL, so it is dropped and "nul" remains.
    Wallet w = newWallet(u, tricky + std::string("\0nul", 4));
    EXPECT_EQ(sql("SELECT name FROM wallets WHERE id = '" + w.Id + "'").at(0, 0), tricky + "nul");

    Wallet found;
    // The value of a condition loses its NUL in the same way, so it equals the stored name.
    // Selecting into one record also needs that no other wallet has this name.
    ASSERT_FALSE(model(*pool_, found).where("? = ?", Ident{"name"}, tricky + std::string("\0nul", 4)).select());
    EXPECT_EQ(found.Id, w.Id);
    EXPECT_EQ(found.Name, tricky + "nul");

    // Instants: absolute value kept to the microsecond; 32-bit floats exactly.
    Transaction t;
    t.Init();
    // 12:34:56 at +02:00 is 10:34:56 UTC, and 123456789 ns rounds to 123457000 ns, the value
    // expected below.
    t.TransactionDate = fromCivil({2021, 6, 1, 12, 34, 56, 123456789}, Zone::fixed(2 * 3600));
    t.Amount = 0.1f;
    ASSERT_FALSE(model(*pool_, t).insert());
    Transaction back;
    back.Id = t.Id;
    ASSERT_FALSE(model(*pool_, back).wherePK().select());
    EXPECT_EQ(back.TransactionDate, fromCivil({2021, 6, 1, 10, 34, 56, 123457000}, Zone::utc()));
    EXPECT_EQ(back.Amount, 0.1f);
    // The number is written in the shortest form that gives the same 32-bit float; widened to
    // double first it would show as 0.10000000149.
    EXPECT_NE(toJson(back).find("\"amount\":0.1,"), std::string::npos) << toJson(back);

    // A condition on the empty text matches '' but not NULL.
    Wallet empty = newWallet(u, "");
    Wallet blank = newWallet(u, "x");
    // A value given to set() is a plain parameter, so "" is stored as '' here and not as NULL.
    ASSERT_FALSE(model(*pool_, blank).set("? = ?", Ident{"name"}, "").wherePK().updateSet().error);
    std::vector<Wallet> l;
    // For the wallet whose name is NULL the comparison with '' yields NULL, which WHERE treats as
    // no match, so one of the two wallets is left.
    ASSERT_FALSE(model(*pool_, l).where("? = ?", Ident{"user_id"}, u.Id).where("? = ?", Ident{"name"}, "").select());
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].Id, blank.Id);
}

TEST_F(Db, LeftAndNestedJoins) {
    User u = newUser();
    Wallet w = newWallet(u, "Cash");
    Transaction withWallet, without;
    withWallet.Init();
    withWallet.WalletID = w.Id;
    withWallet.Description = "a";
    without.Init();
    without.Description = "b";
    ASSERT_FALSE(model(*pool_, withWallet).insert());
    ASSERT_FALSE(model(*pool_, without).insert());

    std::vector<Transaction> l;
    // "Wallet.User" joins the wallet and its user in one go. The id in the condition is qualified
    // because all four tables have one. Ordering by description puts "a", the transaction with a
    // wallet, at index 0.
    auto err = model(*pool_, l)
                   .relation("Wallet.User")
                   .relation("TransactionType")
                   .where("? IN (?, ?)", Ident{"transactions.id"}, withWallet.Id, without.Id)
                   .order("description")
                   .select();
    ASSERT_FALSE(err) << err.message;
    ASSERT_EQ(l.size(), 2u);
    ASSERT_TRUE(l[0].Wallet);
    EXPECT_EQ(l[0].Wallet->Name, "Cash");
    ASSERT_TRUE(l[0].Wallet->User);
    EXPECT_EQ(l[0].Wallet->User->Username, u.Username);
    EXPECT_LE(apart(l[0].Wallet->User->DateCreated, u.DateCreated), 500);
    EXPECT_FALSE(l[0].TransactionType);
    EXPECT_FALSE(l[1].Wallet) << "a NULL foreign key joins nothing, the row stays";
    EXPECT_FALSE(l[1].TransactionType);

    // Only the named column of the relation.
    Transaction one;
    // With a column named at the end of the path the wallet is still present, but its id was not
    // selected and stays empty.
    one.Id = withWallet.Id;
    ASSERT_FALSE(model(*pool_, one).relation("Wallet.name").wherePK().select());
    ASSERT_TRUE(one.Wallet);
    EXPECT_EQ(one.Wallet->Name, "Cash");
    EXPECT_EQ(one.Wallet->Id, "");

    // A row lock next to a left join (the lock names the target table only).
    auto [tx, terr] = pool_->begin();
    ASSERT_FALSE(terr) << terr.message;
    Transaction locked;
    locked.Id = without.Id;
    auto lerr = model(*tx, locked).relation("Wallet").wherePK().forUpdate().select();
    EXPECT_FALSE(lerr) << lerr.message;
    EXPECT_EQ(locked.Description, "b");
    // commit() returns an error that converts to false on success.
    EXPECT_FALSE(tx->commit());

    // Filtering through the joined wallet's owner.
    l.clear();
    // The alias is written as plain text and the column is quoted by Ident, giving
    // wallet."user_id". Rows without a wallet have NULL there, so the condition drops them
    // although the join is a left join.
    ASSERT_FALSE(model(*pool_, l).relation("Wallet").where("wallet.? = ?", Ident{"user_id"}, u.Id).select());
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].Id, withWallet.Id);
}

TEST_F(Db, OneRecordWantsExactlyOneRow) {
    User u = newUser();
    newWallet(u, "a");
    Wallet b = newWallet(u, "b");

    // A select that finds nothing must leave the record as it was, so the name is set beforehand
    // and checked after.
    Wallet missing;
    missing.Id = "no-such-wallet";
    missing.Name = "kept";
    EXPECT_EQ(model(*pool_, missing).wherePK().select().kind, Kind::NoRows);
    EXPECT_EQ(missing.Name, "kept");
    // The empty id is sent as NULL, and a comparison with NULL matches no row, so an unset key is
    // an ordinary NoRows.
    Wallet noKey;
    EXPECT_EQ(model(*pool_, noKey).wherePK().select().kind, Kind::NoRows);

    Wallet two;
    // Both wallets are read in name order, a then b, before the error is reported, so the record
    // ends up holding b.
    EXPECT_EQ(model(*pool_, two).where("? = ?", Ident{"user_id"}, u.Id).order("name").select().kind,
              Kind::MultipleRows);
    EXPECT_EQ(two.Id, b.Id) << "the last row read";

    Wallet firstByKey;
    // first() orders by key and limits to one row, so two matches are no error. The expected id
    // comes from the server's min() because its collation may order text differently from C++.
    ASSERT_FALSE(model(*pool_, firstByKey).where("? = ?", Ident{"user_id"}, u.Id).first());
    EXPECT_EQ(firstByKey.Id, sql("SELECT min(id) FROM wallets WHERE user_id = '" + u.Id + "'").at(0, 0));
}

TEST_F(Db, PagesAndCounts) {
    User u = newUser();
    // Inserted out of order, so that a page sorted by name can't be confused with insertion order.
    for (const char* n : {"c", "a", "b"}) newWallet(u, n);
    // Takes the base executor, so the same query runs on the pool and inside a transaction.
    auto page = [&](platform::pg::Executor& ex, int64_t limit, int64_t offset, const char* order,
                    std::vector<Wallet>& l, int64_t& count) {
        return model(ex, l)
            .where("? = ?", Ident{"user_id"}, u.Id)
            .order(order)
            .limit(limit)
            .offset(offset)
            .selectAndCount(count);
    };
    auto [tx, terr] = pool_->begin();
    ASSERT_FALSE(terr) << terr.message;
    // The casts give both pointers one type; a braced list of two different pointer types would
    // not compile in a range-for.
    for (platform::pg::Executor* ex :
         {static_cast<platform::pg::Executor*>(pool_.get()), static_cast<platform::pg::Executor*>(tx.get())}) {
        std::vector<Wallet> l;
        // No count can be -1, so a 3 afterwards was really written.
        int64_t count = -1;
        // Of a, b, c the offset skips a and the limit keeps b and c, while the count ignores both
        // and gives 3.
        ASSERT_FALSE(page(*ex, 2, 1, "name", l, count));
        ASSERT_EQ(l.size(), 2u);
        EXPECT_EQ(l[0].Name, "b");
        EXPECT_EQ(l[1].Name, "c");
        EXPECT_EQ(count, 3);

        l.clear();
        // With a negative limit just the count is sent; the server would refuse a negative LIMIT
        // and, in the transaction, abort what follows.
        EXPECT_FALSE(page(*ex, -1, 0, "name", l, count));
        EXPECT_TRUE(l.empty());
        EXPECT_EQ(count, 3);
    }
    EXPECT_FALSE(tx->commit());

    // Refused page queries on the pool still count.
    std::vector<Wallet> l;
    int64_t count = -1;
    // "sideways" is no direction, so the whole text is quoted as one column name and the server
    // answers 42703, undefined column. This runs on the pool because in a transaction the failed
    // page would make the count fail too.
    EXPECT_EQ(page(*pool_, 20, 0, "name sideways", l, count).sqlstate, "42703");
    EXPECT_EQ(count, 3);
    // The negative offset is written into the statement as given, and the server is the one to
    // refuse it.
    EXPECT_EQ(page(*pool_, 20, -20, "name", l, count).kind, Kind::Postgres);
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(l.empty());
}

TEST_F(Db, UpdatesReportRowsAffected) {
    User owner = newUser(), other = newUser();
    Wallet w = newWallet(owner, "old");
    // The record holds just the key and a name, so a non-zero update must leave the owner and the
    // dates alone, as the last query checks.
    Wallet edit;
    edit.Id = w.Id;
    edit.Name = "new";
    // The condition on the owner goes along with the key. A wallet of somebody else is not an
    // error: the statement succeeds with 0 rows, and the caller must look at the count.
    auto [n1, e1] = model(*pool_, edit).wherePK().where("? = ?", Ident{"user_id"}, other.Id).updateNotZero();
    EXPECT_FALSE(e1);
    EXPECT_EQ(n1, 0);
    auto [n2, e2] = model(*pool_, edit).wherePK().where("? = ?", Ident{"user_id"}, owner.Id).updateNotZero();
    EXPECT_FALSE(e2) << e2.message;
    EXPECT_EQ(n2, 1);
    // Without a name nothing but the key is left, so there is no column to set and the update is
    // refused.
    edit.Name.clear();
    EXPECT_EQ(model(*pool_, edit).wherePK().updateNotZero().error.kind, Kind::Refused);
    auto row = sql("SELECT name, user_id, date_created IS NOT NULL FROM wallets WHERE id = '" + w.Id + "'");
    EXPECT_EQ(row.at(0, 0), "new");
    EXPECT_EQ(row.at(0, 1), owner.Id);
    EXPECT_EQ(row.at(0, 2), "t");
}

TEST_F(Db, SelectOrInsert) {
    // A random code keeps the lookups by type apart from rows of other tests.
    const std::string code = "code-" + harness::detail::randomHex(8);
    TransactionType a;
    a.Init();
    a.Type = code;
    auto [inserted, err] = model(*pool_, a).where("? = ?", Ident{"type"}, code).selectOrInsert();
    EXPECT_FALSE(err) << err.message;
    EXPECT_TRUE(inserted);
    EXPECT_EQ(a.Name, "") << "the defaulted name reads back NULL as empty";

    TransactionType b;
    b.Init();
    b.Type = code;
    b.Name = "other";
    // The row inserted for a matches, so the id and name prepared in b are overwritten and nothing
    // is inserted.
    auto found = model(*pool_, b).where("? = ?", Ident{"type"}, code).selectOrInsert();
    EXPECT_FALSE(found.error) << found.error.message;
    EXPECT_FALSE(found.inserted);
    EXPECT_EQ(b.Id, a.Id);
    EXPECT_EQ(b.Name, "") << "the record holds the row found";
    EXPECT_EQ(sql("SELECT count(*) FROM \"transactionTypes\" WHERE type = '" + code + "'").at(0, 0), "1");

    // An insert that keeps conflicting is retried with back-off, then given up.
    TransactionType clash;
    clash.Init();
    clash.Id = a.Id;
    clash.Type = code;
    // The steady clock is not moved by changes to the system time, which could spoil the bounds
    // below.
    const auto t0 = std::chrono::steady_clock::now();
    auto clashed =
        model(*pool_, clash).where("? = ?", Ident{"type"}, "never-" + code).onConflict("DO NOTHING").selectOrInsert();
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(clashed.inserted);
    EXPECT_EQ(clashed.error.kind, Kind::NoRows) << clashed.error.message;
    EXPECT_GE(waited, std::chrono::milliseconds(750));
    EXPECT_LT(waited, std::chrono::milliseconds(20000));  // given up, not retried on

    // Other insert errors end it at once.
    TransactionType bad;
    bad.Init();
    bad.Type = "bad-" + code;
    // The byte 0xff occurs nowhere in UTF-8. The condition uses the valid type, so the select
    // passes and the insert is what fails, with 22021.
    bad.Name = "\xff";  // not UTF-8
    const auto t1 = std::chrono::steady_clock::now();
    auto refused = model(*pool_, bad).where("? = ?", Ident{"type"}, bad.Type).selectOrInsert();
    EXPECT_FALSE(refused.inserted);
    EXPECT_EQ(refused.error.sqlstate, "22021") << refused.error.message;
    // A retry would sleep its back-off (750 ms at least, as above) whatever
    // the machine's speed; the failed insert itself costs a round trip.
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(750));
}

TEST_F(Db, AFailedStatementMakesTheCommitKeepNothing) {
    User u = newUser();
    auto [tx, terr] = pool_->begin();
    ASSERT_FALSE(terr) << terr.message;
    Wallet kept;
    kept.Init();
    kept.UserID = u.Id;
    // Succeeds inside the transaction, so that the last check can show it being lost.
    EXPECT_FALSE(model(*tx, kept).insert());
    Wallet orphan;
    orphan.Init();
    orphan.UserID = "no-such-user";
    // 23503 is the foreign key violation. It puts the whole transaction in the failed state.
    EXPECT_EQ(model(*tx, orphan).insert().sqlstate, "23503");
    Wallet after;
    after.Init();
    after.UserID = u.Id;
    // A valid insert is now refused with 25P02, since PostgreSQL accepts nothing but the end of a
    // failed transaction.
    EXPECT_EQ(model(*tx, after).insert().sqlstate, "25P02");
    // PostgreSQL answers COMMIT in a failed transaction with a rollback and no error of its own.
    // commit() has to report it, or the caller would take the first wallet for stored.
    EXPECT_TRUE(tx->commit());
    EXPECT_EQ(sql("SELECT count(*) FROM wallets WHERE user_id = '" + u.Id + "'").at(0, 0), "0");
}

}  // namespace
