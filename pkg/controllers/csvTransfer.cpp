#include "pkg/controllers/csvTransfer.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pkg/controllers/controllers.hpp"
#include "pkg/controllers/streamed.hpp"
#include "pkg/models/csvTransfer.hpp"

namespace controllers {
namespace {

void exportRows(const services::CsvTransferService& s, platform::http::Context& ctx) {
    services::ExportRange range;
    range.WalletId = ctx.query("walletId");
    for (const char* key : {"from", "to"}) {
        const QueriedInstant read = QueryInstant(ctx, key);
        if (read.malformed)
            return AnswerBindError(ctx, std::string("invalid ") + key + ": an RFC 3339 instant is expected");
        (std::string_view(key) == "from" ? range.From : range.To) = read.instant;
    }
    // The answer starts with the first piece, so a refusal found before it
    // (no stream place, the database down at BEGIN) still answers its error
    // record. Later the status has gone out: a failure then cuts the body.
    StreamedAnswer out(ctx, [](platform::http::Context& c) {
        c.setHeader("Content-Type", "text/csv; charset=utf-8");
        c.setHeader("Content-Disposition", "attachment; filename=\"transactions.csv\"");
    });
    const auto written = s.Export(Caller(ctx), range, [&](std::string_view part) { return out.piece(part, false); });
    out.finish(written);
}

// Computed rather than written: a keyed request stores it first.
services::StoredAnswer importRows(const services::CsvTransferService& service, const platform::http::Context& ctx,
                                  services::Handover* within) {
    const models::ImportOutcome imported =
        service.Import(Caller(ctx), ctx.query("walletId"), ctx.request().body, within);
    struct Answers {
        services::StoredAnswer operator()(const models::ImportResult& r) const {
            return {200, std::string(kJsonType), respond::JsonOf(r)};
        }
        // The refused rows are listed beside the refusal.
        services::StoredAnswer operator()(const models::ImportRefusal& r) const {
            return {models::Exception(models::errors::InvalidImport).status(), std::string(kJsonType),
                    respond::JsonOf(r)};
        }
        services::StoredAnswer operator()(const models::Exception& e) const {
            return {e.status(), std::string(kJsonType), respond::JsonOf(e)};
        }
    };
    return imported.visit(Answers{});
}

}  // namespace

platform::http::Handler ExportTransactions(const services::CsvTransferService& service) {
    return [s = &service](platform::http::Context& ctx) { exportRows(*s, ctx); };
}

KeyedWrite ImportTransactions(const services::CsvTransferService& service) {
    return [s = &service](const auto& ctx, auto* within) { return importRows(*s, ctx, within); };
}

}  // namespace controllers
