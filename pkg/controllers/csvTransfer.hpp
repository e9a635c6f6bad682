#pragma once
// GET /v1/transaction/export and POST /v1/transaction/import.
#include "pkg/platform/http/http.hpp"
#include "pkg/services/csvTransfer.hpp"

namespace controllers {

struct CsvTransferController {
    const services::CsvTransferService* Service = nullptr;

    void Export(platform::http::Context& ctx) const;
    void Import(platform::http::Context& ctx) const;
};

// Registers the two routes on their (guarded) groups.
CsvTransferController NewCsvTransferController(const services::CsvTransferService& service,
                                               platform::http::RouterGroup& exportGroup,
                                               platform::http::RouterGroup& importGroup);

}  // namespace controllers
