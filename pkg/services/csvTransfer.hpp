#pragma once
// Transactions out as CSV and back in. The export writes the caller's rows
// a batch at a time through a database cursor; the import stores every row
// of a file in one database transaction, or none of them.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/models/answers.hpp"
#include "pkg/models/csvTransfer.hpp"
#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/pg/pg.hpp"

namespace services {

// The most rows one import takes, and the most row errors it lists.
inline constexpr size_t kMaxImportRows = 100000;
inline constexpr size_t kMaxListedRowErrors = 100;

// A cell a spreadsheet would read as a formula (beginning with '=', '+',
// '-', '@', a tab or a carriage return) gets a leading apostrophe; so does
// one that already begins with apostrophes before such a character, so
// that ImportCell can take exactly one away and every text reads back.
void AppendExportCell(std::string& out, std::string_view cell);
std::string ImportCell(std::string_view cell);

struct ExportRange {
    std::string WalletId;  // "" for all of the caller's wallets
    std::optional<platform::clock::Time> From, To;  // from inclusive, to exclusive
};

struct CsvTransferService {
    platform::pg::Pool* Db = nullptr;
    const platform::clock::Clock* Clock = &platform::clock::systemClock();

    // Calls `emit` with the header line, then with the CSV text of each
    // batch of rows, oldest first; 503001 when the database fails.
    models::Exception Export(const models::Auth& caller, const ExportRange& range,
                             const std::function<void(std::string_view)>& emit) const;

    // Stores the rows of `csv` into the caller's wallet `walletId`: 404501
    // when it is not the caller's, 400501 with `refusal` filled when a row
    // (or the header line) is refused, 503001 when the database fails.
    models::Exception Import(const models::Auth& caller, const std::string& walletId, std::string_view csv,
                             models::ImportResult& result, models::ImportRefusal& refusal) const;
};

}  // namespace services
