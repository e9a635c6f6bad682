#pragma once
// The transaction routes (/v1/transaction): create, list, edit and read.
#include "pkg/controllers/idempotency.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/services/transactions.hpp"

namespace controllers {

// Registers the transaction routes on the (guarded) transaction group, its
// writes through `keyed`.
void RegisterTransactionRoutes(const services::TransactionService& service, platform::http::RouterGroup& group,
                               Keyed& keyed);

}  // namespace controllers
