/*
 * Table-driven checks of parseDatabaseURL, which turns a connection URL into either a Config or an
 * error string, held in one variant. Each test walks its own table, parses the URL, asserts which
 * alternative came back, and then reads it. The first table pins decoding and defaults, the second
 * pins refusals and what their messages may contain, and the third pins lists of hosts. The cases
 * share no state and need no database server, so a new form is covered by adding a row.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "pkg/platform/pg/url.hpp"

namespace {

using platform::pg::Config;
using platform::pg::parseDatabaseURL;

// One URL and the Config values expected from it. Rows are filled by position, so a field added or
// moved here means editing each row.
struct Accepted {
    const char* url;
    const char* host;
    const char* port;
    const char* user;
    const char* password;
    const char* dbname;
    const char* sslmode;
    // True when sslrootcert must equal kSystemRootCerts, false when it must be empty.
    bool verifiesWithSystemRoots;
    const char* applicationName;
    // In seconds. Rows whose URL sets no connect_timeout expect 5, while an explicit 0 must come
    // through as 0 and not fall back to that default.
    int connectTimeout;
};

TEST(DatabaseURL, AcceptedForms) {
    // Some rows fix a choice between readings. In u:p@ss@h the last @ ends the credentials, giving
    // password p@ss and host h. In h//app only the first slash is a separator, so the database is
    // /app. The modes allow and prefer are raised to require. A plus sign in a query value becomes
    // a space, so my+app%21 gives "my app!". A fragment is dropped.
    const Accepted cases[] = {
        {"postgres://u:p@db.example:6543/app", "db.example", "6543", "u", "p", "app", "require", false, "", 5},
        {"POSTGRESQL://db.example/app", "db.example", "5432", "postgres", "", "app", "require", false, "", 5},
        {"PostGres://db.example/app", "db.example", "5432", "postgres", "", "app", "require", false, "", 5},
        {"postgres://u:p%40ss%3Aw%2Frd%25@h/app", "h", "5432", "u", "p@ss:w/rd%", "app", "require", false, "", 5},
        {"postgres://u:p@ss@h/app", "h", "5432", "u", "p@ss", "app", "require", false, "", 5},
        {"postgres://:secret@h/app", "h", "5432", "postgres", "secret", "app", "require", false, "", 5},
        {"postgres://j%C3%BCrgen@h/app", "h", "5432", "j\xC3\xBCrgen", "", "app", "require", false, "", 5},
        {"postgres:///app", "", "5432", "postgres", "", "app", "require", false, "", 5},
        {"postgres://[::1]:5433/app", "::1", "5433", "postgres", "", "app", "require", false, "", 5},
        {"postgres://[fe80::1]/app", "fe80::1", "5432", "postgres", "", "app", "require", false, "", 5},
        {"postgres://h/my%20db", "h", "5432", "postgres", "", "my db", "require", false, "", 5},
        {"postgres://h//app", "h", "5432", "postgres", "", "/app", "require", false, "", 5},
        {"postgres://h/app?", "h", "5432", "postgres", "", "app", "require", false, "", 5},
        {"postgres://h/app?sslmode=disable", "h", "5432", "postgres", "", "app", "disable", false, "", 5},
        {"postgres://h/app?sslmode=allow", "h", "5432", "postgres", "", "app", "require", false, "", 5},
        {"postgres://h/app?sslmode=prefer", "h", "5432", "postgres", "", "app", "require", false, "", 5},
        {"postgres://h/app?sslmode=require", "h", "5432", "postgres", "", "app", "require", false, "", 5},
        {"postgres://h/app?sslmode=verify-ca", "h", "5432", "postgres", "", "app", "verify-ca", true, "", 5},
        {"postgres://h/app?sslmode=verify-full", "h", "5432", "postgres", "", "app", "verify-full", true, "", 5},
        {"postgres://h/app?sslmode=verify-full&sslmode=disable", "h", "5432", "postgres", "", "app", "disable", false,
         "", 5},
        {"postgres://h/app?application_name=my+app%21&connect_timeout=12", "h", "5432", "postgres", "", "app",
         "require", false, "my app!", 12},
        {"postgres://h/app?connect_timeout=0&&", "h", "5432", "postgres", "", "app", "require", false, "", 0},
        {"postgres://h/app#fragment", "h", "5432", "postgres", "", "app", "require", false, "", 5},
    };
    for (const Accepted& c : cases) {
        // Adds the URL to any failure below, since the line number alone would not tell which row
        // failed.
        SCOPED_TRACE(c.url);
        auto parsed = parseDatabaseURL(c.url);
        // Must come before the std::get below, which throws on the wrong alternative. The streamed
        // std::get<std::string> runs only when the assertion fails, when the variant does hold the
        // message. A failure here ends the whole test, so later rows are not tried.
        ASSERT_TRUE(std::holds_alternative<Config>(parsed)) << std::get<std::string>(parsed);
        const Config& cfg = std::get<Config>(parsed);
        EXPECT_EQ(cfg.host, c.host);
        EXPECT_EQ(cfg.port, c.port);
        EXPECT_EQ(cfg.user, c.user);
        EXPECT_EQ(cfg.password, c.password);
        EXPECT_EQ(cfg.dbname, c.dbname);
        EXPECT_EQ(cfg.sslmode, c.sslmode);
        // The roots follow the sslmode that finally applies: with verify-full and then disable in
        // one query, the last one wins and sslrootcert must be empty.
        EXPECT_EQ(cfg.sslrootcert, c.verifiesWithSystemRoots ? platform::pg::kSystemRootCerts : "");
        EXPECT_EQ(cfg.applicationName, c.applicationName);
        EXPECT_EQ(cfg.connectTimeoutSeconds, c.connectTimeout);
    }
}

// Every URL here except the empty one carries the password s3cret, so a message that echoes the
// URL or its credentials fails the test.
TEST(DatabaseURL, RefusedFormsNeverQuoteThePassword) {
    struct Refused {
        const char* url;
        const char* reason;  // a piece of the message
    };
    const Refused cases[] = {
        {"", "empty"},
        {"mysql://u:s3cret@h/app", "scheme"},
        {"postgresx://u:s3cret@h/app", "scheme"},
        {"postgres:/u:s3cret@h/app", "postgres://"},
        {"postgres://u:s3cret@h", "database name"},
        {"postgres://u:s3cret@h/", "database name"},
        {"postgres://u:s3cret@h///", "database name"},
        {"postgres://u:s3cret@h?sslmode=disable", "database name"},
        {"postgres://u:s3cret@h/app?foo=1", "\"foo\""},
        {"postgres://u:s3cret@h/app?sslmode=disable&host=evil", "\"host\""},
        {"postgres://u:s3cret@h/app?sslmode=verify", "sslmode"},
        {"postgres://u:s3cret@h/app?sslmode=", "sslmode"},
        {"postgres://u:s3cret@h/app?sslmode=DISABLE", "sslmode"},
        {"postgres://u:s3cret@h/app?connect_timeout=abc", "connect_timeout"},
        {"postgres://u:s3cret@h/app?connect_timeout=1.5", "connect_timeout"},
        {"postgres://u:s3cret@h/app?connect_timeout=", "connect_timeout"},
        {"postgres://u:s3cret@h/app?connect_timeout=99999999999", "connect_timeout"},
        {"postgres://u:s3cret@h:abc/app", "port"},
        {"postgres://u:s3cret@h:70000/app", "port"},
        {"postgres://u:s3cret@[::1/app", "["},
        {"postgres://u:s3cret@[::1]x/app", "bracketed"},
        {"postgres://u:s3cret%zz@h/app", "password"},
        {"postgres://u:s3cret%00@h/app", "password"},
        {"postgres://u:s3cret@h/app\n", "control"},
        {"postgres://u:s3cret@h1:5432,h2:x/app", "port"},
        {"postgres://u:s3cret@h1,,h2/app", "empty host"},
        {"postgres://u:s3cret@h1,:5433/app", "empty host"},
        {"postgres://u:s3cret@h1,h2/app?target_session_attrs=standby", "target_session_attrs"},
        {"postgres://u:s3cret@h1,h2/app?target_session_attrs=read-only", "target_session_attrs"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = parseDatabaseURL(c.url);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
        const std::string& msg = std::get<std::string>(parsed);
        // Matches only a fragment, so a message can be reworded as long as it still names the
        // offending part.
        EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
        // Also covers s3cret%zz, where decoding itself fails and the raw text must stay out of the
        // message.
        EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    }
}

// Several servers become libpq's lists, a port for each host, so that
// libpq tries them in turn and target_session_attrs picks the writable one.
TEST(DatabaseURL, SeveralHostsAndTheKindOfServer) {
    struct Case {
        const char* url;
        const char* host;
        const char* port;
        // Empty when the URL does not set target_session_attrs.
        const char* attrs;
    };
    const Case cases[] = {
        {"postgres://u@h1:5433,h2:5434,h3:5435/app?target_session_attrs=read-write", "h1,h2,h3", "5433,5434,5435",
         "read-write"},
        {"postgres://u@h1,h2:6000/app", "h1,h2", "5432,6000", ""},
        {"postgres://u@[::1]:5433,127.0.0.1/app?target_session_attrs=primary", "::1,127.0.0.1", "5433,5432", "primary"},
        {"postgres://u@h/app?target_session_attrs=any", "h", "5432", "any"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = parseDatabaseURL(c.url);
        ASSERT_TRUE(std::holds_alternative<Config>(parsed)) << std::get<std::string>(parsed);
        const Config& cfg = std::get<Config>(parsed);
        EXPECT_EQ(cfg.host, c.host);
        EXPECT_EQ(cfg.port, c.port);
        EXPECT_EQ(cfg.targetSessionAttrs, c.attrs);
        // The same in every row: the host list must not disturb the path that follows it.
        EXPECT_EQ(cfg.dbname, "app");
    }
}

}  // namespace
