#include "pkg/services/csvTransfer.hpp"

#include <cstdlib>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/platform/compute/compute.hpp"
#include "pkg/platform/csv/csv.hpp"
#include "pkg/platform/json/writer.hpp"
#include "pkg/platform/text/text.hpp"
#include "pkg/services/amount.hpp"
#include "pkg/services/locks.hpp"
#include "pkg/services/owned.hpp"
#include "pkg/services/services.hpp"
#include "pkg/services/sqlText.hpp"

namespace services {
namespace {

namespace pg = platform::pg;
using platform::clock::Time;

bool formulaStart(char c) { return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r'; }

// Whether the cell is apostrophes (any number, none included) and then a
// character a spreadsheet starts a formula with.
bool quotedFormula(std::string_view cell, bool needApostrophe) {
    size_t i = 0;
    while (i < cell.size() && cell[i] == '\'') ++i;
    // Import asks for at least one apostrophe, so a cell "=1" is left alone there although export
    // would prefix it.
    if (needApostrophe && i == 0) return false;
    return i < cell.size() && formulaStart(cell[i]);
}

// Rows go to the database this many at a time, as one JSON array each, and
// the export reads them back as many at a time.
constexpr size_t kInsertBatch = 5000;
constexpr auto kFetchSql = sql::Join("FETCH FORWARD ", sql::Decimal<kInsertBatch>(), " FROM \"export_rows\"");

// One accepted row of the file, already converted. An empty externalId means the row has none and
// is never checked for repeats.
struct ImportRow {
    Time date;
    bool expense = false;
    float amount = 0;
    std::string description;
    std::string externalId;
};

// The seeded catalogue rows of "gain" and "expense" (the oldest of each
// code, should a user have made another one with the same code).
const char* const kTypesSql =
    "SELECT DISTINCT ON (\"type\") \"type\", \"id\" FROM \"transactionTypes\" WHERE \"type\" IN ('gain', 'expense') "
    "ORDER BY \"type\", \"date_created\", \"id\"";
const char* const kKnownSql =
    "SELECT \"e\" FROM json_array_elements_text($2::json) AS \"e\" WHERE EXISTS (SELECT 1 FROM \"import_external_ids\" "
    "AS \"x\" WHERE \"x\".\"wallet_id\" = $1 AND \"x\".\"external_id\" = \"e\")";
// Zero values are stored as NULL, as the query layer stores them.
const char* const kInsertSql =
    "INSERT INTO \"transactions\" (\"id\", \"date_created\", \"date_updated\", \"description\", "
    "\"transaction_type_id\", \"wallet_id\", \"amount\", \"transaction_date\", \"subscription_id\") "
    "SELECT \"r\".\"id\", $2::timestamptz, $2::timestamptz, nullif(\"r\".\"d\", ''), \"r\".\"t\", $1, "
    "nullif(\"r\".\"a\", 0), \"r\".\"at\", NULL FROM json_to_recordset($3::json) AS \"r\"(\"id\" text, \"d\" text, "
    "\"t\" text, \"a\" real, \"at\" timestamptz)";
const char* const kRememberSql =
    "INSERT INTO \"import_external_ids\" (\"wallet_id\", \"external_id\", \"transaction_id\") "
    "SELECT $1, \"r\".\"e\", \"r\".\"id\" FROM json_to_recordset($2::json) AS \"r\"(\"e\" text, \"id\" text)";

// Errors past the limit are dropped, which does not change the verdict: ParseImport only asks
// whether the list is empty. The limit therefore has to be above zero.
void addError(models::ImportRefusal& refusal, int64_t row, std::string error) {
    if (refusal.Rows.size() < kMaxListedRowErrors) refusal.Rows.push_back({row, std::move(error)});
}

// The rows of the file, or its refusal when any row (or the header line) is
// refused.
using ParsedImport = std::variant<std::vector<ImportRow>, models::ImportRefusal>;

ParsedImport ParseImport(std::string_view csv) {
    models::ImportRefusal refusal;
    std::vector<ImportRow> rows;
    platform::csv::Reader reader(csv);
    std::vector<std::string> fields;
    if (reader.next(fields) != platform::csv::Reader::Status::record) {
        addError(refusal, 0, reader.message().empty() ? "no header line" : reader.message());
        return refusal;
    }
    const std::vector<std::string> header = fields;
    auto column = [&](std::string_view name) -> std::optional<size_t> {
        for (size_t i = 0; i < header.size(); ++i)
            if (header[i] == name) return i;
        return std::nullopt;
    };
    const auto date = column("date"), type = column("type"), amount = column("amount");
    const auto description = column("description"), externalId = column("externalId");
    for (const char* name : {"date", "type", "amount"})
        if (!column(name)) addError(refusal, 0, std::string("the header line names no ") + name + " column");
    if (!refusal.Rows.empty()) return refusal;

    // `n` numbers the records after the header as they stand in the file,
    // so that a refused row can be found there; blank lines hold no row and
    // count only towards that position, not towards the limit.
    int64_t n = 0;
    size_t rowCount = 0;
    platform::csv::Reader::Status st;
    while ((st = reader.next(fields)) == platform::csv::Reader::Status::record) {
        ++n;
        if (fields.size() == 1 && fields[0].empty() && header.size() > 1) continue;
        if (++rowCount > kMaxImportRows) {
            addError(refusal, n, "more than " + std::to_string(kMaxImportRows) + " rows");
            return refusal;
        }
        if (fields.size() != header.size()) {
            addError(refusal, n,
                     "expected " + std::to_string(header.size()) + " fields, found " + std::to_string(fields.size()));
            continue;
        }
        ImportRow r;
        bool ok = true;
        const auto t = platform::clock::parseRFC3339(fields[*date]);
        if (!t || !platform::clock::storable(*t)) {
            addError(refusal, n, "invalid date");
            ok = false;
        } else {
            r.date = *t;
        }
        if (fields[*type] == "expense") r.expense = true;
        else if (fields[*type] != "gain") {
            addError(refusal, n, "invalid type");
            ok = false;
        }
        const auto a = ConvertImportAmount(fields[*amount]);
        if (!a) {
            addError(refusal, n, std::string(models::Exception(models::errors::InvalidAmount).message()));
            ok = false;
        } else {
            r.amount = *a;
        }
        // Stored as the other routes store text; the formula guard looks at
        // what is stored.
        if (description) r.description = ImportCell(platform::text::StoredForm(fields[*description]));
        if (externalId) r.externalId = platform::text::StoredForm(fields[*externalId]);
        if (ok && refusal.Rows.empty()) rows.push_back(std::move(r));
    }
    if (st == platform::csv::Reader::Status::error) addError(refusal, n + 1, reader.message());
    if (!refusal.Rows.empty()) return refusal;
    return rows;
}

}  // namespace

void AppendExportCell(std::string& out, std::string_view cell) {
    // Cells that already begin with apostrophes before a formula character get one more: "=1"
    // becomes "'=1" and "'=1" becomes "''=1". ImportCell takes off exactly one, so both come back
    // unchanged.
    if (quotedFormula(cell, false)) {
        std::string prefixed = "'";
        prefixed.append(cell);
        platform::csv::appendField(out, prefixed);
        return;
    }
    platform::csv::appendField(out, cell);
}

std::string ImportCell(std::string_view cell) {
    // Removes one apostrophe and only in front of a formula: "'=1" becomes "=1", while "'hello"
    // keeps its apostrophe.
    if (quotedFormula(cell, true)) cell.remove_prefix(1);
    return std::string(cell);
}

models::ImportOutcome CsvTransferService::Import(const models::Auth& caller, const std::string& walletId,
                                                 std::string_view csv, Handover* within) const {
    models::ImportResult result;
    // Up to the row limit of CPU work: done before a pooled connection is
    // held, answered after the wallet check (a foreign wallet answers 404
    // whatever the body holds).
    ParsedImport parsed = platform::compute::Run([&] { return ParseImport(csv); });
    auto tx = Begin(db_, within);
    if (!tx) return tx.refusal();
    if (auto e =
            owned::Require(*tx.tx, {owned::CallersWallet(*tx.tx, walletId, caller, models::errors::WalletNotFound)});
        e.refused())
        return e.refusal();
    if (auto* refused = std::get_if<models::ImportRefusal>(&parsed)) return std::move(*refused);
    const std::vector<ImportRow>& rows = std::get<std::vector<ImportRow>>(parsed);

    // A value of the file the server refuses to hold refuses the file, with
    // no row listed; nothing is stored either way.
    auto failed = [&](const pg::Error& e) -> models::ImportOutcome {
        if (!RequestRefused(e)) return Unavailable(e);
        return models::ImportRefusal{};
    };

    auto [lock, types] = tx.tx->execBoth({locks::kImportSql.c_str(), {pg::Param{walletId}}}, {kTypesSql, {}});
    if (lock.error || types.error) return Unavailable(lock.error ? lock.error : types.error);
    std::string gainId, expenseId;
    for (int i = 0; i < types.result.rows(); ++i)
        (types.result.get(i, 0) == "gain" ? gainId : expenseId) = std::string(types.result.get(i, 1));

    // External ids already imported into the wallet, and repeats within the
    // file, are skipped.
    std::set<std::string> known;
    {
        platform::json::Writer ids;
        ids.beginArray();
        bool any = false;
        for (const auto& r : rows)
            if (!r.externalId.empty()) {
                ids.string(r.externalId);
                any = true;
            }
        ids.endArray();
        if (any) {
            auto out = tx.tx->exec({kKnownSql, {pg::Param{walletId}, pg::Param{ids.take()}}});
            if (out.error) return failed(out.error);
            for (int i = 0; i < out.result.rows(); ++i) known.emplace(out.result.get(i, 0));
        }
    }

    const std::string now = platform::clock::formatPgUTC(clock_.now());
    size_t at = 0;
    while (at < rows.size()) {
        platform::json::Writer batch, remember;
        batch.beginArray();
        remember.beginArray();
        size_t inBatch = 0, remembered = 0;
        // A batch's records are thousands of ids and texts to write.
        platform::compute::Run([&] {
            for (; at < rows.size() && inBatch < kInsertBatch; ++at) {
                const ImportRow& r = rows[at];
                if (!r.externalId.empty() && !known.insert(r.externalId).second) {
                    ++result.Skipped;
                    continue;
                }
                models::Transaction t;
                t.Init(clock_);
                batch.beginObject();
                batch.key("id");
                batch.string(t.Id);
                batch.key("d");
                batch.string(r.description);
                batch.key("t");
                batch.string(r.expense ? expenseId : gainId);
                batch.key("a");
                batch.float32(r.amount);
                batch.key("at");
                batch.string(platform::clock::formatPgUTC(r.date));
                batch.endObject();
                if (!r.externalId.empty()) {
                    remember.beginObject();
                    remember.key("e");
                    remember.string(r.externalId);
                    remember.key("id");
                    remember.string(t.Id);
                    remember.endObject();
                    ++remembered;
                }
                ++inBatch;
            }
            batch.endArray();
            remember.endArray();
        });
        if (inBatch == 0) continue;
        auto ins = tx.tx->exec({kInsertSql, {pg::Param{walletId}, pg::Param{now}, pg::Param{batch.take()}}});
        if (ins.error) return failed(ins.error);
        if (remembered > 0) {
            auto rem = tx.tx->exec({kRememberSql, {pg::Param{walletId}, pg::Param{remember.take()}}});
            if (rem.error) return failed(rem.error);
        }
        result.Imported += static_cast<int64_t>(inBatch);
    }
    if (auto e = Finish(tx); e.refused()) return e.refusal();
    return result;
}

models::Outcome<int64_t> CsvTransferService::Export(const models::Auth& caller, const ExportRange& range,
                                                    const std::function<bool(std::string_view)>& emit) const {
    int64_t written = 0;
    const StreamPlaces::Place place = places_.take(caller.Id);
    if (!place) return models::errors::TooManyRequests;
    auto tx = Begin(db_);
    if (!tx) return tx.refusal();
    std::string sql =
        "DECLARE \"export_rows\" NO SCROLL CURSOR FOR SELECT \"t\".\"id\", \"t\".\"transaction_date\", "
        "\"t\".\"wallet_id\", \"w\".\"name\", \"tt\".\"type\", \"t\".\"amount\", \"t\".\"description\", "
        "\"t\".\"subscription_id\" FROM \"transactions\" AS \"t\" "
        "JOIN \"wallets\" AS \"w\" ON \"w\".\"id\" = \"t\".\"wallet_id\" "
        "LEFT JOIN \"transactionTypes\" AS \"tt\" ON \"tt\".\"id\" = \"t\".\"transaction_type_id\" "
        "WHERE \"w\".\"user_id\" = $1";
    pg::Read declare{"", {pg::Param{caller.Id}}};
    auto bind = [&](const std::string& condition, std::string value) {
        declare.params.push_back(pg::Param{std::move(value)});
        sql += " AND " + condition + "$" + std::to_string(declare.params.size());
    };
    if (!range.WalletId.empty()) bind("\"t\".\"wallet_id\" = ", range.WalletId);
    if (range.From) bind("\"t\".\"transaction_date\" >= ", platform::clock::formatPgUTC(*range.From));
    if (range.To) bind("\"t\".\"transaction_date\" < ", platform::clock::formatPgUTC(*range.To));
    declare.sql = std::move(sql);
    bool none = false;
    if (auto out = tx.tx->exec(declare); out.error) {
        if (DatabaseFailed(out.error)) return models::errors::DatabaseUnavailable;
        // A walletId the server cannot even compare names no wallet of the
        // caller's: the header line and no row.
        none = true;
    }
    // A reader gone stops the export: returning rolls the transaction back
    // and gives the connection back to the pool.
    if (!emit("id,date,walletId,wallet,type,amount,description,subscriptionId\r\n")) return written;
    if (none) return written;
    std::string text;
    for (;;) {
        auto out = tx.tx->exec(pg::Read{kFetchSql.c_str()});
        if (out.error) {
            return Unavailable(out.error);
        }
        const pg::Result& r = out.result;
        if (r.rows() == 0) break;
        text.clear();
        for (int i = 0; i < r.rows(); ++i) {
            AppendExportCell(text, r.get(i, 0));
            text.push_back(',');
            Time date;
            if (!r.isNull(i, 1))
                if (auto d = platform::clock::parsePgTimestamptz(r.get(i, 1))) date = *d;
            AppendExportCell(text, platform::clock::formatRFC3339(date.in(platform::clock::Zone::utc())));
            text.push_back(',');
            AppendExportCell(text, r.get(i, 2));
            text.push_back(',');
            AppendExportCell(text, r.get(i, 3));
            text.push_back(',');
            AppendExportCell(text, r.get(i, 4));
            text.push_back(',');
            // The amount as the JSON answers write it: the shortest text
            // that reads back to the stored single-precision value.
            const float amount = r.isNull(i, 5) ? 0.0f : std::strtof(std::string(r.get(i, 5)).c_str(), nullptr);
            try {
                platform::json::appendFloat32(text, amount);
            } catch (const platform::json::NonFinite&) {
                text += std::string(r.get(i, 5));
            }
            text.push_back(',');
            AppendExportCell(text, r.get(i, 6));
            text.push_back(',');
            AppendExportCell(text, r.get(i, 7));
            text.append("\r\n");
        }
        if (!emit(text)) return written;
        written += r.rows();
    }
    if (auto e = Finish(tx); e.refused()) return e.refusal();
    return written;
}

}  // namespace services
