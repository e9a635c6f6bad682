// Every entity is written from its mapping.
#include "pkg/models/json.hpp"

#include "pkg/platform/orm/orm.hpp"

namespace models {
namespace {
// Takes the mapping and the record's address from the same T, so the table always fits the object
// behind the pointer. The overloads below exist to fix T; an entity with its own JSON form needs
// an overload here and a declaration in the header.
template <class T>
void write(platform::json::Writer& w, const T& v) {
    platform::orm::writeRecord(w, platform::orm::tableOf<T>(), &v);
}
}  // namespace

void writeJson(platform::json::Writer& w, const User& v) { write(w, v); }
void writeJson(platform::json::Writer& w, const UserReturnInfo& v) { write(w, v); }
void writeJson(platform::json::Writer& w, const Wallet& v) { write(w, v); }
void writeJson(platform::json::Writer& w, const TransactionType& v) { write(w, v); }
void writeJson(platform::json::Writer& w, const SubscriptionType& v) { write(w, v); }
void writeJson(platform::json::Writer& w, const Subscription& v) { write(w, v); }
void writeJson(platform::json::Writer& w, const Transaction& v) { write(w, v); }
void writeJson(platform::json::Writer& w, const ApiModel& v) { write(w, v); }

}  // namespace models
