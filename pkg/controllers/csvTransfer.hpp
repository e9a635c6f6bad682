#pragma once
// The CSV routes: GET /v1/transaction/export and POST /v1/transaction/import.
#include "pkg/controllers/idempotency.hpp"
#include "pkg/platform/http/http.hpp"
#include "pkg/services/csvTransfer.hpp"

namespace controllers {

// Registers the two routes on their (guarded) groups; a retried import
// would store its rows again, so it is registered through `keyed`.
void RegisterCsvTransferRoutes(const services::CsvTransferService& service, platform::http::RouterGroup& exportGroup,
                               platform::http::RouterGroup& importGroup, Keyed& keyed);

}  // namespace controllers
