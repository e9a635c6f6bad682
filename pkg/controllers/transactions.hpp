#pragma once
// The transaction routes (/v1/transaction): create, list, edit and read.
#include "pkg/controllers/idempotency.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/services/transactions.hpp"

namespace controllers {

// The operations of the transaction routes, which run behind the bearer
// guard; the writes are keyed. `service` must outlive serving.
KeyedWrite NewTransaction(const services::TransactionService& service);
platform::http::Handler ListTransactions(const services::TransactionService& service);
KeyedWrite EditTransaction(const services::TransactionService& service);
platform::http::Handler GetTransaction(const services::TransactionService& service);

}  // namespace controllers
