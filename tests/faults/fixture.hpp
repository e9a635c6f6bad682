#pragma once
// The service on a fresh, migrated database, with users and wallets put
// straight into the tables, tokens minted with the service's secret, and
// the means to break the database underneath it: end its sessions, or
// change what a session may do.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "pkg/platform/jwt/jwt.hpp"
#include "support/harness.hpp"
#include "support/wait.hpp"

namespace faults {

inline constexpr const char* kUnavailable =
    R"({"errorCode":"503001","message":"Database unavailable","statusCode":503})";

// "YYYY-MM-DDTHH:MM:SSZ" of a Unix time.
inline std::string utc(int64_t unix) {
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The SQL text of a timestamptz column in the form utc() writes.
inline std::string utcText(const std::string& column) {
    return "to_char(" + column + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";
}

struct Service {
    harness::RunningApi api;
    std::string database;                                                  // its name on the test cluster
    std::map<std::string, std::string> subscriptionType, transactionType;  // code -> id

    static Service start(const std::string& prefix) {
        harness::StartOptions o;
        o.env["TZ"] = "UTC";
        o.env["API_MODE"] = "release";
        Service s;
        s.api = harness::startApi(prefix, o);
        const std::string& url = s.api.databaseURL;
        const size_t slash = url.rfind('/'), query = url.find('?', slash);
        s.database = url.substr(slash + 1, query == std::string::npos ? std::string::npos : query - slash - 1);
        s.subscriptionType = harness::catalogueIds(s.api.databaseURL, "subscriptionTypes");
        s.transactionType = harness::catalogueIds(s.api.databaseURL, "transactionTypes");
        return s;
    }

    harness::SqlRows sql(const std::string& statement) const { return harness::querySql(api.databaseURL, statement); }
    int64_t count(const std::string& statement) const { return std::stoll(sql(statement).at(0, 0)); }

    // An active user and its bearer header. Ids are plain words: they go
    // into the statements as they are.
    harness::Headers user(const std::string& id) const {
        sql("INSERT INTO users VALUES ('" + id + "', now(), now(), true, '" + id + "', 'x', '" + id + "@example.org')");
        auto token =
            platform::jwt::createToken(id, true, harness::kAccessSecret, static_cast<int64_t>(::time(nullptr)));
        if (!token) throw std::runtime_error("no token");
        return {harness::bearer(*token)};
    }
    std::string wallet(const std::string& userId, const std::string& id) const {
        sql("INSERT INTO wallets VALUES ('" + id + "', now(), now(), '" + id + "', '" + userId + "')");
        return id;
    }

    // Ends every session the service holds on its database (never one of
    // another database, nor the caller's own) and answers how many.
    int terminateSessions() const {
        auto rows = harness::querySql(harness::testDatabaseURL(),
                                      "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity "
                                      "WHERE datname = '" +
                                          database +
                                          "' AND backend_type = 'client backend' "
                                          "AND pid <> pg_backend_pid()");
        return std::stoi(rows.at(0, 0));
    }

    // Ends the service's sessions and waits until they are gone, so that
    // the sessions it opens next start with the database's settings as they
    // are now.
    void renewSessions() const {
        terminateSessions();
        const bool ended = harness::eventually([&] {
            return harness::querySql(harness::testDatabaseURL(),
                                     "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + database +
                                         "' AND backend_type = 'client backend'")
                       .at(0, 0) == "0";
        });
        if (!ended) throw std::runtime_error("sessions did not end");
    }

    harness::HttpResponse call(const std::string& method, const std::string& path, const harness::Headers& auth,
                               const std::string& body = "") const {
        return api.request(method, path, body, auth);
    }
};

// "<status> <body>", for comparing whole answers.
inline std::string answer(const harness::HttpResponse& r) { return std::to_string(r.status) + " " + r.body; }

}  // namespace faults
