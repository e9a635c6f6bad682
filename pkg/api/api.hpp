#pragma once
// The service's wiring: every service, created once from the pool, the
// settings and the clock, and the route table built from them: every route
// the engine serves, in the order of the route listing.
#include <string>
#include <vector>

#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/platform/pg/pg.hpp"
#include "pkg/services/api.hpp"
#include "pkg/services/csvTransfer.hpp"
#include "pkg/services/forecast.hpp"
#include "pkg/services/idempotency.hpp"
#include "pkg/services/streams.hpp"
#include "pkg/services/subscriptionTypes.hpp"
#include "pkg/services/subscriptions.hpp"
#include "pkg/services/transactionTypes.hpp"
#include "pkg/services/transactions.hpp"
#include "pkg/services/users.hpp"
#include "pkg/services/wallets.hpp"
#include "pkg/settings/limits.hpp"
#include "pkg/settings/settings.hpp"

namespace api {

// The handlers hold references into this; it must outlive serving.
struct Services {
    // `streams` bound the answers that keep a connection while they are
    // read (settings::ReadStreamLimits); `limits` throttle the logins and
    // registrations.
    Services(platform::pg::Pool& pool, const settings::Settings& settings, const platform::clock::Clock& clock,
             const settings::StreamLimits& streams, const settings::Limits& limits = {});
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // Shared by the answers that keep a connection while their reader
    // takes them; declared first, as the services refer to it.
    services::StreamPlaces streamPlaces;
    services::ApiService api;
    services::UsersService users;
    services::SubscriptionService subscriptions;
    services::WalletService wallets;
    services::TransactionService transactions;
    services::TransactionTypeService transactionTypes;
    services::SubscriptionTypeService subscriptionTypes;
    // Safe retries of the writes, and the routes beside the resources.
    services::IdempotencyService idempotency;
    services::ForecastService forecast;
    services::CsvTransferService csvTransfer;
};

// Registers the route table on `engine`, in its order (which is the route
// listing's), and the not-found answer: the /v1 routes, /ping and /ready on
// `pool`, the API document and its page (the page's script from DOCS_DIR),
// and the web app (from APP_DIR). `guard` is the stage that admits a caller
// to the account-bound routes (the bearer guard,
// middleware::Auth(services.users), in the service). Answers the names of
// the routes that take an Idempotency-Key.
std::vector<std::string> Routes(platform::http::Engine& engine, const Services& services, platform::pg::Pool& pool,
                                const settings::Settings& settings, const platform::http::Handler& guard);

// 404 {"code":"PAGE_NOT_FOUND","message":"Page not found"}.
void NotFound(platform::http::Context& ctx);

}  // namespace api
