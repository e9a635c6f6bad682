#pragma once
// Transactions out as CSV and back in. The export writes the caller's rows
// a batch at a time through a database cursor, each batch as it is read; the import stores every row
// of a file in one database transaction, or none of them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/models/answers.hpp"
#include "pkg/models/csvTransfer.hpp"
#include "pkg/models/outcome.hpp"
#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/pg/pg.hpp"
#include "pkg/services/handover.hpp"
#include "pkg/services/streams.hpp"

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
    std::string WalletId;                           // "" for all of the caller's wallets
    std::optional<platform::clock::Time> From, To;  // from inclusive, to exclusive
};

class CsvTransferService {
public:
    // Each export keeps a connection while its reader takes it: it takes
    // one of `places` for its caller first.
    CsvTransferService(platform::pg::Pool& db, const platform::clock::Clock& clock, StreamPlaces& places)
        : db_(db), clock_(clock), places_(places) {}

    // Calls `emit` with the header line, then with the CSV text of each
    // batch of rows as the cursor reads it, and answers the number of rows
    // written; 503001 when the database fails (what was emitted is then
    // not the export). The transaction and its cursor stay open while
    // `emit` runs, which may wait for a slow reader. When `emit` answers
    // false (nobody takes the rest) the export stops there: it answers the
    // rows written so far and its transaction is rolled back. 429001, before
    // anything is read, when the caller or everyone holds every place.
    models::Outcome<int64_t> Export(const models::Auth& caller, const ExportRange& range,
                                    const std::function<bool(std::string_view)>& emit) const;

    // Stores the rows of `csv` into the caller's wallet `walletId` and
    // answers how many were stored and skipped: 404501 when the wallet is
    // not the caller's, the file refused with the rows refused when a row
    // (or the header line) is, the file refused with no row listed when the
    // server refuses to hold a value of it, 503001 when the database fails.
    // With `within` the transaction is handed over instead of committed.
    models::ImportOutcome Import(const models::Auth& caller, const std::string& walletId, std::string_view csv,
                                 Handover* within) const;

private:
    platform::pg::Pool& db_;
    const platform::clock::Clock& clock_;
    StreamPlaces& places_;
};

}  // namespace services
