#pragma once
// POST /v1/transaction, GET /v1/transaction, PUT /v1/transaction/:id,
// GET /v1/transaction/:id.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/transactions.hpp"

namespace controllers {

// Registers the four routes on the (guarded) transaction group.
void RegisterTransactionRoutes(const services::TransactionService& service, platform::http::RouterGroup& group);

}  // namespace controllers
