// With no database to reach, every operation that stores or reads answers
// 503 rather than a record that was neither stored nor read. The service's
// own route table runs in-process behind a stand-in for the bearer guard,
// so nothing but the operation itself can answer.
#include <gtest/gtest.h>

#include "pkg/api/api.hpp"
#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/platform/pg/pg.hpp"
#include "pkg/settings/settings.hpp"
#include "support/unreachable.hpp"

namespace {

// Elsewhere a missing wallet answers 200 with a zero record and a refused listing 200 with null
// items. An unreachable database must not be mistaken for either, which is what the 503 tells the
// client.
TEST(DatabaseUnreachable, OperationsAnswer503) {
    // Creating the pool has to succeed with nothing to connect to, since the failure must surface
    // in the operations. Locals are destroyed in reverse order, so the pool, declared first,
    // outlives the services and the routes built on it.
    platform::pg::Pool pool(harness::unreachableDatabase());
    const settings::Settings s;
    const api::Services services(pool, s, platform::clock::systemClock(), {});
    platform::http::Engine engine;
    // The requests below carry no credentials, so the real guard would turn them away before any
    // operation ran.
    api::Routes(engine, services, pool, s, harness::anyCaller());

    // Bodies are well formed because broken JSON is answered with 400, which would hide the result
    // wanted here. The row with rpp=-1 reads no page but still runs the count, so it needs the
    // database too.
    harness::expectAll503(engine, {
                                      {"POST", "/v1/wallet", R"({"name":"x"})"},
                                      {"GET", "/v1/wallet", ""},
                                      {"GET", "/v1/wallet?rpp=-1", ""},
                                      {"PUT", "/v1/wallet/some-id", R"({"name":"x"})"},
                                      {"GET", "/v1/wallet/some-id", ""},
                                      {"GET", "/v1/wallet/wallet-header", ""},
                                      {"POST", "/v1/transaction-type", R"({"name":"x","type":"gain"})"},
                                      {"GET", "/v1/transaction-type", ""},
                                      {"POST", "/v1/subscription-type", R"({"name":"x","type":"daily"})"},
                                      {"GET", "/v1/subscription-type", ""},
                                      {"POST", "/v1/subscription", R"({"walletId":"w","amount":"1"})"},
                                      {"PUT", "/v1/subscription/some-id", R"({"description":"x"})"},
                                      {"GET", "/v1/subscription/some-id", ""},
                                      {"GET", "/v1/subscription?walletId=w", ""},
                                      {"PUT", "/v1/subscription/end/some-id", "{}"},
                                      {"POST", "/v1/transaction", R"({"walletId":"w","amount":"1"})"},
                                      {"GET", "/v1/transaction", ""},
                                      {"PUT", "/v1/transaction/some-id", R"({"description":"x"})"},
                                      {"GET", "/v1/transaction/some-id?embed=Wallet", ""},
                                      {"DELETE", "/v1/auth/deactivate", ""},
                                      {"POST", "/v1/auth/login", R"({"email":"a@b.c","password":"p"})"},
                                      {"GET", "/v1/wallet/forecast", ""},
                                      {"GET", "/v1/transaction/export", ""},
                                      {"POST", "/v1/transaction/import?walletId=w", "date,type,amount\r\n"},
                                  });
}

}  // namespace
