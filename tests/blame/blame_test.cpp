// Whose fault a failure is: the database's (answered 503) or the statement
// the request made (answered as each operation describes), over SQLSTATE
// codes of every class the rule names and of classes it leaves to the
// statement, and the failures the client and query layers raise themselves.
#include <gtest/gtest.h>

#include <string>

#include "pkg/platform/pg/pg.hpp"
#include "pkg/services/services.hpp"

namespace {

using Kind = platform::pg::Error::Kind;

platform::pg::Error server(const std::string& state) { return {Kind::Postgres, "ERROR: " + state, state}; }

TEST(Blame, SqlStates) {
    struct Case {
        const char* state;
        bool database;
    } cases[] = {
        // Connection exceptions, the whole class.
        {"08000", true},
        {"08001", true},
        {"08006", true},
        {"08P01", true},
        // Shutdown, crash, start-up.
        {"57P01", true},
        {"57P02", true},
        {"57P03", true},
        // Insufficient resources, system and internal errors: whole classes.
        {"53000", true},
        {"53100", true},
        {"53200", true},
        {"53300", true},
        {"53400", true},
        {"58000", true},
        {"58030", true},
        {"58P01", true},
        {"XX000", true},
        {"XX001", true},
        {"XX002", true},
        // A read-only standby, serialization failures and deadlocks, time-outs.
        {"25006", true},
        {"40001", true},
        {"40P01", true},
        {"55P03", true},
        {"57014", true},
        // A missing table or database, a missing unique index, refused credentials.
        {"42P01", true},
        {"3D000", true},
        {"42P10", true},
        {"28000", true},
        {"28P01", true},
        // The statement's: values the server cannot hold or compare...
        {"22021", false},
        {"22P05", false},
        {"54000", false},
        {"22003", false},
        {"22008", false},
        // ... names that resolve to nothing, a page it cannot read ...
        {"42601", false},
        {"42703", false},
        {"42702", false},
        {"2201X", false},
        {"2201W", false},
        // ... rules of the schema ...
        {"23000", false},
        {"23502", false},
        {"23503", false},
        {"23505", false},
        {"23514", false},
        // ... and neighbours of the database's codes that are not theirs.
        {"25P02", false},
        {"40002", false},
        {"55000", false},
        {"57000", false},
        {"42P02", false},
        {"3D001", false},
    };
    for (const auto& c : cases) {
        const auto e = server(c.state);
        EXPECT_EQ(services::RequestRefused(e), !c.database) << c.state;
        EXPECT_EQ(services::DatabaseFailed(e), c.database) << c.state;
        EXPECT_EQ(services::ServerRefused(e), !c.database) << c.state;
    }
}

TEST(Blame, KindsOfTheClientAndQueryLayers) {
    // No connection, whatever code the server gave while refusing one.
    for (const char* state : {"", "53300", "28P01", "3D000", "22021"}) {
        const platform::pg::Error e{Kind::Connection, "could not connect", state};
        EXPECT_TRUE(services::DatabaseFailed(e)) << state;
        EXPECT_FALSE(services::RequestRefused(e)) << state;
    }
    // A server error without its code cannot be placed, so it is not
    // answered as the request's.
    for (const char* state : {"", "2202", "220211"}) EXPECT_TRUE(services::DatabaseFailed(server(state))) << state;
    for (Kind k :
         {Kind::NoRows, Kind::MultipleRows, Kind::NotARelation, Kind::NoPrimaryKey, Kind::Refused, Kind::Discarded}) {
        const platform::pg::Error e{k, "query layer", ""};
        EXPECT_TRUE(services::RequestRefused(e)) << static_cast<int>(k);
        EXPECT_FALSE(services::DatabaseFailed(e)) << static_cast<int>(k);
        EXPECT_FALSE(services::ServerRefused(e)) << static_cast<int>(k);  // the transaction is still usable
    }
    EXPECT_FALSE(services::DatabaseFailed(platform::pg::Error::none()));
}

}  // namespace
