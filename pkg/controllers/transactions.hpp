#pragma once
// POST /v1/transaction, GET /v1/transaction, PUT /v1/transaction/:id,
// GET /v1/transaction/:id.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/transactions.hpp"

namespace controllers {

struct TransactionController {
    const services::TransactionService* TransactionService = nullptr;

    void New(platform::http::Context& ctx) const;
    void GetAll(platform::http::Context& ctx) const;
    void Edit(platform::http::Context& ctx) const;
    void Get(platform::http::Context& ctx) const;
};

// Registers the four routes on the (guarded) transaction group.
TransactionController NewTransactionController(const services::TransactionService& service,
                                               platform::http::RouterGroup& group);

}  // namespace controllers
