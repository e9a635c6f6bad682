#include "pkg/controllers/csvTransfer.hpp"

#include <optional>
#include <string>

#include "pkg/controllers/controllers.hpp"
#include "pkg/models/csvTransfer.hpp"

namespace controllers {

void CsvTransferController::Export(platform::http::Context& ctx) const {
    services::ExportRange range;
    range.WalletId = ctx.query("walletId");
    for (const char* key : {"from", "to"}) {
        const std::string text = ctx.query(key);
        if (text.empty()) continue;
        const auto t = platform::clock::parseRFC3339(text);
        if (!t || !platform::clock::storable(*t)) {
            AnswerBindError(ctx, std::string("invalid ") + key + ": an RFC 3339 instant is expected");
            return;
        }
        (std::string_view(key) == "from" ? range.From : range.To) = t;
    }
    // The layer answers a body in one piece: the rows are gathered here a
    // cursor batch at a time and sent when the last one is in.
    std::string body;
    const models::Exception e = Service->Export(Caller(ctx), range, [&](std::string_view part) { body.append(part); });
    if (e.refused()) return AnswerException(ctx, e);
    ctx.setHeader("Content-Type", "text/csv; charset=utf-8");
    ctx.setHeader("Content-Disposition", "attachment; filename=\"transactions.csv\"");
    ctx.answer(200, std::move(body));
}

void CsvTransferController::Import(platform::http::Context& ctx) const {
    models::ImportResult result;
    models::ImportRefusal refusal;
    const models::Exception e =
        Service->Import(Caller(ctx), ctx.query("walletId"), ctx.request().body, result, refusal);
    if (e.ErrorCode == models::errors::InvalidImport.ErrorCode) return Answer(ctx, e.StatusCode, refusal);
    AnswerOutcome(ctx, e, result);
}

CsvTransferController NewCsvTransferController(const services::CsvTransferService& service,
                                               platform::http::RouterGroup& exportGroup,
                                               platform::http::RouterGroup& importGroup) {
    const CsvTransferController c{&service};
    exportGroup.GET("", {[c](platform::http::Context& ctx) { c.Export(ctx); }}, "controllers.CsvTransferController.Export");
    importGroup.POST("", {[c](platform::http::Context& ctx) { c.Import(ctx); }}, "controllers.CsvTransferController.Import");
    return c;
}

}  // namespace controllers
