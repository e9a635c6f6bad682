/*
 * Binds the shared catalogue controller template to the transaction type service and declares the
 * function that builds it from a service and a route group.
 */
#pragma once
// POST /v1/transaction-type and GET /v1/transaction-type.
#include "pkg/controllers/catalogues.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/services/transactionTypes.hpp"

namespace controllers {

using TransactionTypeController = CatalogueController<services::TransactionTypeService>;

TransactionTypeController NewTransactionTypeController(const services::TransactionTypeService& service,
                                                       platform::http::RouterGroup& group);

}  // namespace controllers
