#pragma once
// The CSV routes: GET /v1/transaction/export and POST /v1/transaction/import.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/csvTransfer.hpp"
#include "pkg/services/handover.hpp"
#include "pkg/services/idempotency.hpp"

namespace controllers {

// Registers the two routes on their (guarded) groups.
void RegisterCsvTransferRoutes(const services::CsvTransferService& service, platform::http::RouterGroup& exportGroup,
                               platform::http::RouterGroup& importGroup);

// What the import of `ctx` answers, computed rather than written (the route
// replays it; a keyed request stores it first), with its transaction left
// in `within` when that is set.
services::StoredAnswer ImportAnswer(const services::CsvTransferService& service, const platform::http::Context& ctx,
                                    services::Handover* within);

}  // namespace controllers
