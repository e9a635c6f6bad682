#pragma once
// End-to-end test harness: runs the real service as a child process against
// a throwaway PostgreSQL cluster and talks to it over plain HTTP/1.1.
//
// Header-only (every test folder under tests/ becomes its own executable, so
// this folder holds no .cpp). Include it as "support/harness.hpp".
// Everything lives in namespace `harness`; functions throw std::runtime_error
// on failures of the harness itself (GoogleTest reports an escaped exception
// as a test failure with its text).
//
// Database
//   testDatabaseURL()          API_TEST_DATABASE_URL, or "" when unset.
//                              scripts/test sets it; without it database
//                              tests skip: start them with
//                              REQUIRE_TEST_DATABASE();
//   createDatabase("wallets")  CREATE DATABASE on the test cluster under a
//                              fresh unique name (prefix, pid, counter,
//                              random) and answers its URL (same server,
//                              same options, ?sslmode=disable). Databases are
//                              never dropped: the cluster is thrown away.
//   querySql(url, sql)         runs SQL (test inspection / preparation only;
//                              never pass outside input) and answers the rows
//                              as text cells, NULL kept apart from "".
//   catalogueIds(url, "transactionTypes")
//                              the seeded rows of a catalogue table
//                              (transactionTypes or subscriptionTypes) as
//                              code -> id ("gain" -> its id).
//
// The service process
//   ApiProcess api({{"DATABASE_URL", url}, {"PORT", std::to_string(port)}});
//     starts API_BINARY (the build's service executable) with:
//       - the test's environment MINUS DATABASE_URL, PORT, ACCESS_SECRET,
//         SECRET_CODE, API_MODE, ACCESS_LOG and METRICS_ADDR (so a
//         developer's shell cannot leak into a test), with METRICS_ADDR set
//         empty (metrics off), PLUS the given variables (a given "" sets the
//         variable empty);
//       - as working directory `ApiOptions::workDir`, or by default a fresh
//         empty temporary directory, so no stray .env is read (to test a
//         .env: make a directory, writeFile(dir / ".env", "..."), and pass
//         it as workDir; a given directory is left in place);
//       - stdin from /dev/null, stdout and stderr captured to files, readable
//         at any time with stdoutText() / stderrText();
//       - optionally under libfaketime (ApiOptions::fakeTime, e.g.
//         "@2024-01-10 12:00:00": the clock starts there and runs on;
//         monotonic clocks stay real so timers and waits behave; in a
//         sanitized build the exit-time leak check is off for such runs,
//         because its report cannot be written under libfaketime).
//     The child dies with the thread that created it (PR_SET_PDEATHSIG), so
//     create ApiProcess on the test's own thread. The destructor SIGKILLs it
//     and, when the test has failed, prints the tail of its output.
//   api.waitForPort(port, timeout)  true once THIS process listens on the
//                              port (checked through /proc, so another
//                              process on the same port does not count);
//                              false on timeout or when it exits first.
//   api.waitForExit(timeout)   exit status (128+N when killed by signal N), or
//                              std::nullopt on timeout.
//   api.stop()                 SIGKILL and reap (tests that need the
//                              graceful stop send SIGTERM with
//                              sendSignal(sig) and wait for the exit).
//   freePort()                 a currently free TCP port outside the
//                              ephemeral range.
//
//   startApi("wallets")        the usual fixture in one call: fresh database,
//                              free port, ACCESS_SECRET=kAccessSecret,
//                              SECRET_CODE=kSecretCode, the service started
//                              and listening, the migration run (must answer
//                              200). StartOptions: `env` overrides those
//                              variables, `process` is the ApiOptions (fake
//                              clock, ...), `migrate = false` skips the
//                              migration. Retries on another port if the
//                              chosen one got taken. The answer, RunningApi,
//                              holds databaseURL, port, process and
//                              request(method, path, body, headers).
//   signUp(api, "alice")       registers alice (email alice@example.org,
//                              password "pw-alice") and logs her in; throws
//                              unless both answer 200. The answer, SignedUp,
//                              holds the account's id and `auth`, the
//                              Authorization header of her token.
//
// HTTP
//   http(port, "GET", "/v1/wallet", body, {{"Authorization", bearer(tok)}})
//     one request on a fresh connection to 127.0.0.1 with Host,
//     Content-Length and "Connection: close" added unless given, and
//     "Content-Type: application/json" when a body is sent without one.
//     Answers status, reason, headers (header(name) looks up case-
//     insensitively) and the de-chunked body; resp.json() parses the body.
//     Throws when nothing complete arrives within the timeout (10 s).
//   rawExchange(port, bytes, timeout)  sends the bytes as they are and
//     answers everything read until the peer closes or the timeout passes
//     (no error on timeout): for malformed or pipelined HTTP.
//     parseHttpResponse(text) reads the first answer of such a capture.
//
//   Every JSON answer from a service started from the build's binary is
//   checked against pkg/api/openapi.json (see "API document" below); a
//   mismatch fails the running test.
//
// JSON
//   parseJson(text)  a rapidjson::Document, throws on invalid JSON.
//   jsonQuote(text)  a JSON string literal, for building request bodies.
//   jsonText(value)  compact text of a value, for failure messages.
//
// Example
//   TEST(Wallets, CreateThenList) {
//       REQUIRE_TEST_DATABASE();
//       auto api = harness::startApi("wallets");
//       auto r = harness::http(api.port, "POST", "/v1/register", R"({...})");
//       ASSERT_EQ(r.status, 200) << r.body;
//       EXPECT_STREQ(r.json()["message"].GetString(), "");
//   }
//
// The parts live in their own headers, all brought in by this one:
// harness_base.hpp (shared types and helpers), database.hpp,
// document_check.hpp (the API document check), process.hpp and
// http_client.hpp; this one adds the usual fixture (startApi, signUp).
#include "support/database.hpp"
#include "support/document_check.hpp"
#include "support/harness_base.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace harness {

// ---------------------------------------------------------------- fixture

struct RunningApi {
    std::string databaseURL;
    int port = 0;
    std::unique_ptr<ApiProcess> process;

    HttpResponse request(std::string_view method, std::string_view path, std::string_view body = "",
                         const Headers& headers = {}) const {
        return http(port, method, path, body, headers);
    }
};

struct StartOptions {
    Env env{};             // overrides the defaults (DATABASE_URL, PORT, secrets)
    ApiOptions process{};  // working directory, fake clock, ...
    bool migrate = true;   // run POST /v1/api/migrate and require 200
};

inline RunningApi startApi(std::string_view databasePrefix, const StartOptions& options = {}) {
    RunningApi api;
    api.databaseURL = createDatabase(databasePrefix);
    std::string lastError;
    for (int attempt = 0; attempt < 5; ++attempt) {
        api.port = freePort();
        Env env{{"DATABASE_URL", api.databaseURL},
                {"PORT", std::to_string(api.port)},
                {"ACCESS_SECRET", std::string(kAccessSecret)},
                {"SECRET_CODE", std::string(kSecretCode)}};
        for (const auto& [k, v] : options.env) env[k] = v;
        if (options.env.count("PORT")) api.port = std::stoi(options.env.at("PORT"));
        auto proc = std::make_unique<ApiProcess>(env, options.process);
        if (proc->waitForPort(api.port)) {
            api.process = std::move(proc);
            break;
        }
        auto status = proc->running() ? std::string("still running")
                                      : "exited with status " + std::to_string(*proc->waitForExit());
        lastError = "the service did not listen on port " + std::to_string(api.port) + " (" + status + "); stderr:\n" +
                    proc->stderrText() + "\nstdout:\n" + proc->stdoutText();
        // Only a lost race for the port is worth another try.
        if (proc->running() || options.env.count("PORT")) break;
    }
    if (!api.process) throw detail::failure(lastError);
    if (options.migrate) {
        auto code = options.env.count("SECRET_CODE") ? options.env.at("SECRET_CODE") : std::string(kSecretCode);
        auto r = api.request("POST", "/v1/api/migrate", "{\"secretCode\":" + jsonQuote(code) + "}");
        if (r.status != 200) throw detail::failure("migration answered " + std::to_string(r.status) + ": " + r.body);
    }
    return api;
}

struct SignedUp {
    std::string id;
    Headers auth;
};

inline SignedUp signUp(const RunningApi& api, const std::string& name) {
    const std::string email = jsonQuote(name + "@example.org"), password = jsonQuote("pw-" + name);
    auto reg =
        api.request("POST", "/v1/auth/register",
                    "{\"username\":" + jsonQuote(name) + ",\"email\":" + email + ",\"password\":" + password + "}");
    if (reg.status != 200) throw detail::failure("register " + name + ": " + reg.body);
    auto login = api.request("POST", "/v1/auth/login", "{\"email\":" + email + ",\"password\":" + password + "}");
    if (login.status != 200) throw detail::failure("login " + name + ": " + login.body);
    return {reg.json()["id"].GetString(), {bearer(login.json()["token"].GetString())}};
}

}  // namespace harness
