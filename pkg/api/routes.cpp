#include "pkg/api/api.hpp"

#include "pkg/controllers/api.hpp"
#include "pkg/controllers/auth.hpp"
#include "pkg/controllers/catalogues.hpp"
#include "pkg/controllers/csvTransfer.hpp"
#include "pkg/controllers/forecast.hpp"
#include "pkg/controllers/idempotency.hpp"
#include "pkg/controllers/subscriptions.hpp"
#include "pkg/controllers/transactions.hpp"
#include "pkg/controllers/walletHeader.hpp"
#include "pkg/controllers/wallets.hpp"

namespace api {
namespace {
// Checked at start, before the services are built.
settings::StreamLimits streamLimits(const settings::Settings& s, const platform::pg::Pool& pool) {
    std::string ignored;
    return settings::ReadStreamLimits(s, pool.config().maxConnections, ignored);
}
}  // namespace

Services::Services(platform::pg::Pool& pool, const settings::Settings& settings, const platform::clock::Clock& clock,
                   const settings::Limits& limits)
    : streamPlaces(streamLimits(settings, pool).perUser, streamLimits(settings, pool).total),
      api(pool, settings.secretCode),
      users(pool, settings.accessSecret, clock,
            services::LoginLimits{limits.loginMaxFailures, limits.loginWindow, limits.loginFailuresPerAddress,
                                  limits.registerRatePerAddress}),
      subscriptions(pool, clock, streamPlaces),
      wallets(pool, subscriptions, clock, streamPlaces),
      transactions(pool, subscriptions, clock),
      transactionTypes(pool, clock, streamPlaces),
      subscriptionTypes(pool, clock, streamPlaces),
      idempotency(pool),
      forecast(pool, clock),
      csvTransfer(pool, clock, streamPlaces) {}

void NotFound(platform::http::Context& ctx) {
    ctx.answer(404, R"({"code":"PAGE_NOT_FOUND","message":"Page not found"})");
}

std::vector<std::string> Routes(platform::http::Engine& engine, const Services& services,
                                const platform::http::Handler& guard) {
    auto v1 = engine.group("/v1");
    auto apiGroup = v1.group("/api");
    auto authGroup = v1.group("/auth");
    // The writes of the ledger take an Idempotency-Key.
    controllers::Keyed keyed(services.idempotency);
    auto walletGroup = v1.group("/wallet", {guard});
    auto headerGroup = v1.group("/wallet/wallet-header", {guard});
    auto transactionGroup = v1.group("/transaction", {guard});
    auto transactionTypeGroup = v1.group("/transaction-type", {guard});
    auto subscriptionGroup = v1.group("/subscription", {guard});
    auto subscriptionTypeGroup = v1.group("/subscription-type", {guard});
    engine.noRoute(&NotFound);

    controllers::RegisterApiRoutes(services.api, apiGroup);
    controllers::RegisterAuthRoutes(services.users, authGroup, guard);
    controllers::RegisterWalletRoutes(services.wallets, walletGroup, keyed);
    controllers::RegisterWalletHeaderRoutes(services.wallets, headerGroup);
    controllers::RegisterTransactionRoutes(services.transactions, transactionGroup, keyed);
    controllers::RegisterTransactionTypeRoutes(services.transactionTypes, transactionTypeGroup);
    controllers::RegisterSubscriptionRoutes(services.subscriptions, subscriptionGroup, keyed);
    controllers::RegisterSubscriptionTypeRoutes(services.subscriptionTypes, subscriptionTypeGroup);
    return keyed.names();
}

std::vector<std::string> BesideRoutes(platform::http::Engine& engine, const Services& services,
                                      const platform::http::Handler& guard) {
    auto v1 = engine.group("/v1");
    auto forecastGroup = v1.group("/wallet/forecast", {guard});
    auto exportGroup = v1.group("/transaction/export", {guard});
    controllers::Keyed keyed(services.idempotency);
    auto importGroup = v1.group("/transaction/import", {guard});
    controllers::RegisterForecastRoutes(services.forecast, forecastGroup);
    controllers::RegisterCsvTransferRoutes(services.csvTransfer, exportGroup, importGroup, keyed);
    return keyed.names();
}

}  // namespace api
