#pragma once
// The CSV routes: GET /v1/transaction/export and POST /v1/transaction/import.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/csvTransfer.hpp"

namespace controllers {

// Registers the two routes on their (guarded) groups.
void RegisterCsvTransferRoutes(const services::CsvTransferService& service, platform::http::RouterGroup& exportGroup,
                               platform::http::RouterGroup& importGroup);

}  // namespace controllers
