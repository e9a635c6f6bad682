/*
 * Serves both type catalogues through one pair of templates, so a change to either applies to
 * both. The public functions only pick the service type; creating and listing wrap the shared code
 * in handlers that hold a pointer to the service.
 */
#include "pkg/controllers/catalogues.hpp"

#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/controllers/streamed.hpp"
#include "pkg/models/json.hpp"
#include "pkg/platform/json/writer.hpp"

namespace controllers {
namespace {

// S must name its request record as BodyType and offer New taking it; a catalogue lacking either
// fails to compile.
template <class S>
void create(const S& s, platform::http::Context& ctx) {
    typename S::BodyType body;
    if (!Bind(ctx, body)) return;
    AnswerOutcome(ctx, s.New(body));
}

// A bare array, or null when nothing was read.
template <class S>
void getAll(const S& s, platform::http::Context& ctx) {
    // Has to exist before GetAll runs, since the service sends its output through this object's
    // emitter. GetAll's result then goes to finish, which closes the answer.
    StreamedAnswer out(ctx);
    out.finish(s.GetAll(Caller(ctx), ctx.query("embed"), out.emitter()));
}

template <class S>
platform::http::Handler creating(const S& service) {
    return [s = &service](platform::http::Context& ctx) { create(*s, ctx); };
}

template <class S>
platform::http::Handler listing(const S& service) {
    return [s = &service](platform::http::Context& ctx) { getAll(*s, ctx); };
}

}  // namespace

platform::http::Handler NewTransactionType(const services::TransactionTypeService& service) {
    return creating(service);
}

platform::http::Handler ListTransactionTypes(const services::TransactionTypeService& service) {
    return listing(service);
}

platform::http::Handler NewSubscriptionType(const services::SubscriptionTypeService& service) {
    return creating(service);
}

platform::http::Handler ListSubscriptionTypes(const services::SubscriptionTypeService& service) {
    return listing(service);
}

}  // namespace controllers
