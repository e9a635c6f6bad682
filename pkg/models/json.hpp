#pragma once
// The JSON form of the stored entities: keys in member order, every key
// always present, empty relations as null, amounts in their shortest 32-bit
// form, instants as RFC 3339.
#include <string>
#include <vector>

#include "pkg/models/entities.hpp"
#include "pkg/platform/json/writer.hpp"

namespace models {

void writeJson(platform::json::Writer& w, const User& v);
void writeJson(platform::json::Writer& w, const UserReturnInfo& v);
void writeJson(platform::json::Writer& w, const Wallet& v);
void writeJson(platform::json::Writer& w, const TransactionType& v);
void writeJson(platform::json::Writer& w, const SubscriptionType& v);
void writeJson(platform::json::Writer& w, const Subscription& v);
void writeJson(platform::json::Writer& w, const Transaction& v);
void writeJson(platform::json::Writer& w, const ApiModel& v);

// A JSON array of records; an empty list is written [] (answers that want
// null for "no rows" decide that themselves).
template <class T>
    requires requires(platform::json::Writer& w, const T& v) { writeJson(w, v); }
void writeJson(platform::json::Writer& w, const std::vector<T>& list) {
    w.beginArray();
    for (const T& v : list) writeJson(w, v);
    w.endArray();
}

template <class T>
std::string toJson(const T& v) {
    platform::json::Writer w;
    writeJson(w, v);
    return w.take();
}

}  // namespace models
