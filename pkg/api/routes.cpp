/*
 * Builds the service's route table and registers it with the HTTP engine. Routes installs the
 * fallback answer, has table pair each method and path with its admission stages and operation,
 * and hands each row to the engine as one handler list with the operation last. The Services
 * constructor wires up the service objects those operations call. The controller handlers keep
 * pointers into that Services object, so it must outlive serving. Building the table also loads
 * the documentation and the web app, so this belongs at start-up, before requests arrive.
 */
#include "pkg/api/api.hpp"

#include <string>
#include <utility>
#include <vector>

#include "pkg/api/app.hpp"
#include "pkg/api/docs.hpp"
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
#include "pkg/middleware/secretCode.hpp"
#include "pkg/utl/db/db.hpp"
#include "pkg/utl/server/server.hpp"

namespace api {
namespace {

using platform::http::Blocking;
using platform::http::Handler;

// What a route runs after its stages: a plain operation, or a write that
// runs through the Idempotency-Key's checks.
struct Operation {
    // For a keyed write this is already the wrapped handler that Keyed returns, so the engine
    // calls both kinds alike.
    Handler run;
    // Changes nothing about how the request runs; it only tells Routes to report the route's name
    // among the keyed ones. The wrapping itself happens in the keyed lambda inside table, which
    // sets both together.
    bool keyed = false;
};

// For reads, and for writes where the Idempotency-Key header is to have no effect: a repeated
// request simply runs the operation again.
Operation plain(Handler run) { return {std::move(run), false}; }

// One row of the table. Rows are filled by position, so a new field belongs at the end with a
// default, as blocking has, or every row has to change.
struct Route {
    // The pointers in a row refer to string literals, so they stay valid after the table itself is
    // gone.
    const char* method;
    const char* path;
    // What admits a request before the operation: the bearer guard, the
    // secret code, or nothing.
    std::vector<Handler> stages;
    // Routes moves the handler out of here, so a row can be registered only once.
    Operation operation;
    // The operation's name in the route listing.
    const char* name;
    // Blocking::never: neither the stages nor the operation ever wait, so
    // the request is served on the network thread without a coroutine.
    Blocking blocking = Blocking::may;
};

// Every route, in the order of the route listing. Where a static segment
// and a `:id` share a place (wallet-header, forecast, export, import), the
// static one wins whatever the order.
std::vector<Route> table(const Services& s, platform::pg::Pool& pool, const settings::Settings& settings,
                         const Handler& guard) {
    // The three admission lists the rows choose from. Each row gets its own copy, so Routes can
    // append the operation to one route's list without touching another's. A route given `open`
    // runs its operation with no check before it, and Caller then yields an empty id.
    const std::vector<Handler> open, guarded{guard}, secretCode{middleware::SecretCode(s.api)};
    // A local is enough: the handler made by a Keyed copies its pointer to the idempotency
    // service, not the Keyed itself. What has to live on is s.idempotency.
    const controllers::Keyed keys(s.idempotency);
    // Captures keys by reference, which holds because the lambda is used only while the rows below
    // are being built. A write passed through here must be a KeyedWrite, which returns its answer
    // instead of sending it, so that the answer can be stored first.
    const auto keyed = [&keys](controllers::KeyedWrite write) { return Operation{keys(std::move(write)), true}; };
    // Read once per call of table; the rows copy the handlers out, so docs may go out of scope on
    // return.
    const DocsOperations docs = ReadDocs(settings.docsDir);
    const AppOperations app = ReadApp(settings.appDir);
    using namespace controllers;  // the table reads as a listing
    // A row's position sets only its place in the listing and in the names Routes returns.
    // Blocking::never is a promise about the whole row: a guarded route, or one that asks the
    // database, has to keep the default, because waiting on the network thread would hold up the
    // other requests served there.
    return {
        {"GET", "/v1/api", open, plain(GetApi(s.api)), "controllers.ApiController.getFirst"},
        {"POST", "/v1/api/migrate", secretCode, plain(Migrate(s.api)), "controllers.ApiController.postMigrate"},
        {"POST", "/v1/auth/login", open, plain(Login(s.users)), "controllers.AuthController.PostLogin"},
        {"POST", "/v1/auth/register", open, plain(RegisterAccount(s.users)), "controllers.AuthController.PostRegister"},
        {"DELETE", "/v1/auth/deactivate", guarded, plain(DeactivateAccount(s.users)),
         "controllers.AuthController.Delete"},
        {"GET", "/v1/auth/check-token", open, plain(CheckToken(s.users)), "controllers.AuthController.CheckToken"},
        {"POST", "/v1/wallet", guarded, keyed(NewWallet(s.wallets)), "controllers.WalletsController.New"},
        {"GET", "/v1/wallet", guarded, plain(ListWallets(s.wallets)), "controllers.WalletsController.GetAll"},
        {"PUT", "/v1/wallet/:id", guarded, keyed(EditWallet(s.wallets)), "controllers.WalletsController.Edit"},
        {"GET", "/v1/wallet/:id", guarded, plain(GetWallet(s.wallets)), "controllers.WalletsController.Get"},
        {"GET", "/v1/wallet/wallet-header", guarded, plain(GetWalletHeader(s.wallets)),
         "controllers.WalletsHeaderController.Get"},
        {"POST", "/v1/transaction", guarded, keyed(NewTransaction(s.transactions)),
         "controllers.TransactionController.New"},
        {"GET", "/v1/transaction", guarded, plain(ListTransactions(s.transactions)),
         "controllers.TransactionController.GetAll"},
        {"PUT", "/v1/transaction/:id", guarded, keyed(EditTransaction(s.transactions)),
         "controllers.TransactionController.Edit"},
        {"GET", "/v1/transaction/:id", guarded, plain(GetTransaction(s.transactions)),
         "controllers.TransactionController.Get"},
        {"POST", "/v1/transaction-type", guarded, plain(NewTransactionType(s.transactionTypes)),
         "controllers.TransactionTypeController.New"},
        {"GET", "/v1/transaction-type", guarded, plain(ListTransactionTypes(s.transactionTypes)),
         "controllers.TransactionTypeController.GetAll"},
        {"POST", "/v1/subscription", guarded, keyed(NewSubscription(s.subscriptions)),
         "controllers.SubscriptionController.New"},
        {"PUT", "/v1/subscription/:id", guarded, keyed(EditSubscription(s.subscriptions)),
         "controllers.SubscriptionController.Edit"},
        {"GET", "/v1/subscription/:id", guarded, plain(GetSubscription(s.subscriptions)),
         "controllers.SubscriptionController.Get"},
        {"GET", "/v1/subscription", guarded, plain(ListSubscriptions(s.subscriptions)),
         "controllers.SubscriptionController.GetAll"},
        {"PUT", "/v1/subscription/end/:id", guarded, keyed(EndSubscription(s.subscriptions)),
         "controllers.SubscriptionController.End"},
        {"POST", "/v1/subscription-type", guarded, plain(NewSubscriptionType(s.subscriptionTypes)),
         "controllers.SubscriptionTypeController.New"},
        {"GET", "/v1/subscription-type", guarded, plain(ListSubscriptionTypes(s.subscriptionTypes)),
         "controllers.SubscriptionTypeController.GetAll"},
        // Liveness answers without the database; readiness asks it.
        {"GET", "/ping", open, plain(&utl::server::Ping), "utl/server.Ping", Blocking::never},
        {"GET", "/ready", open, plain(utl::db::Ready(pool)), "utl/db.Ready"},
        {"GET", "/v1/openapi.json", open, plain(docs.document), "api.OpenApiDocument", Blocking::never},
        {"GET", "/docs", open, plain(docs.page), "api.Docs", Blocking::never},
        {"GET", "/favicon.ico", open, plain(docs.favicon), "api.Favicon", Blocking::never},
        {"GET", "/docs/redoc.standalone.js", open, plain(docs.script), "api.DocsScript", Blocking::never},
        // The routes beside the resources.
        {"GET", "/v1/wallet/forecast", guarded, plain(GetForecast(s.forecast)), "controllers.ForecastController.Get"},
        {"GET", "/v1/transaction/export", guarded, plain(ExportTransactions(s.csvTransfer)),
         "controllers.CsvTransferController.Export"},
        {"POST", "/v1/transaction/import", guarded, keyed(ImportTransactions(s.csvTransfer)),
         "controllers.CsvTransferController.Import"},
        // The web app holds no data, so it is open.
        {"GET", "/app", open, plain(app.index), "api.App", Blocking::never},
        {"GET", "/app/:file", open, plain(app.file), "api.AppFile", Blocking::never},
    };
}

}  // namespace

// C++ initialises members in the order the class declares them, whatever this list says. So
// streamPlaces has to be declared before the services that receive it, and subscriptions before
// wallets and transactions. The one streamPlaces is passed to subscriptions, wallets, both type
// catalogues and the CSV transfer, with a limit per user and one in total.
Services::Services(platform::pg::Pool& pool, const settings::Settings& settings, const platform::clock::Clock& clock,
                   const settings::StreamLimits& streams, const settings::Limits& limits)
    : streamPlaces(streams.perUser, streams.total),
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

// The body is a fixed literal, so it has to be kept valid JSON by hand.
void NotFound(platform::http::Context& ctx) {
    ctx.answer(404, R"({"code":"PAGE_NOT_FOUND","message":"Page not found"})");
}

// Returns the names of the keyed routes in table order, for example
// "controllers.WalletsController.New" first; these are listing names, not paths.
std::vector<std::string> Routes(platform::http::Engine& engine, const Services& services, platform::pg::Pool& pool,
                                const settings::Settings& settings, const Handler& guard) {
    engine.noRoute(&NotFound);
    std::vector<std::string> keyed;
    // The loop keeps the temporary table alive until it ends, and the non-const reference lets the
    // body move handlers out of each row.
    for (Route& r : table(services, pool, settings, guard)) {
        // The stages come first and the operation last, so admission is decided before any work.
        // PUT /v1/wallet/:id becomes {guard, edit}, while GET /ping becomes a list of one handler.
        std::vector<Handler> list = std::move(r.stages);
        list.push_back(std::move(r.operation.run));
        if (r.operation.keyed) keyed.emplace_back(r.name);
        engine.handle(r.method, r.path, std::move(list), r.name, r.blocking);
    }
    return keyed;
}

}  // namespace api
