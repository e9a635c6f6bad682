#pragma once
// The writes that take an Idempotency-Key. Such a route's one operation is
// a function that computes the route's answer instead of writing it, with
// the handover it is given; Keyed makes it the route's stage. A request
// without the header runs it with no handover (it commits on its own) and
// answers what it computed; a request with a key is answered through the
// stored keys: its stored answer when it is a repeat, otherwise the
// operation's own answer, stored in the operation's transaction.
#include <functional>
#include <string>
#include <string_view>

#include "pkg/platform/bind/bind.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/respond/respond.hpp"
#include "pkg/services/handover.hpp"
#include "pkg/services/idempotency.hpp"

namespace controllers {

// A keyed route's operation. `within` is null for a request without a key
// (the write commits itself), otherwise where the write leaves its open
// transaction for the stored answer to join.
using KeyedWrite =
    std::function<services::StoredAnswer(const platform::http::Context& ctx, services::Handover* within)>;

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// The answer of a write that decodes a `Body` and hands it to `op` (which
// gives a models::Outcome): the bind error, the refusal with its own
// status, or 200 with the value, as the answer helpers would write them.
template <class Body, class Op>
services::StoredAnswer Computed(const platform::http::Context& ctx, Op&& op) {
    Body body;
    const auto& req = ctx.request();
    platform::bind::Input in{req.method, req.header("Content-Type"), req.body, req.rawQuery};
    if (auto err = platform::bind::decode(in, body)) return {400, std::string(kJsonType), respond::BindErrorJson(*err)};
    const auto outcome = op(body);
    if (outcome.refused())
        return {outcome.refusal().status(), std::string(kJsonType), respond::JsonOf(outcome.refusal())};
    return {200, std::string(kJsonType), respond::JsonOf(outcome.value())};
}

// Makes the stages of keyed writes. `keys` must outlive serving.
class Keyed {
public:
    explicit Keyed(const services::IdempotencyService& keys) : keys_(&keys) {}

    // The stage that answers a request through the stored keys, running
    // `write` when it is not a repeat: the route's operation.
    platform::http::Handler operator()(KeyedWrite write) const;

private:
    const services::IdempotencyService* keys_;
};

}  // namespace controllers
