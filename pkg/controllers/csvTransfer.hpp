#pragma once
// The CSV routes: GET /v1/transaction/export and POST /v1/transaction/import.
#include "pkg/controllers/idempotency.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/services/csvTransfer.hpp"

namespace controllers {

// The operations of the two routes, which run behind the bearer guard; a
// retried import would store its rows again, so it is keyed. `service`
// must outlive serving.
platform::http::Handler ExportTransactions(const services::CsvTransferService& service);
KeyedWrite ImportTransactions(const services::CsvTransferService& service);

}  // namespace controllers
