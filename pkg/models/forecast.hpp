#pragma once
// The balance forecast: the expected balance at the end of each step of a
// range, with the subscription occurrences not stored yet counted as if
// they were.
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/clock/time.hpp"
#include "pkg/platform/json/writer.hpp"

namespace models {

enum class ForecastStep { Day, Week, Month };

struct ForecastPoint {
    platform::clock::Time Date;  // the end of the step, in the server's zone
    double Balance = 0;          // everything dated before Date, rounded to cents
};

struct Forecast {
    std::string WalletId;  // the walletId query value, unchanged
    std::string Currency;
    std::vector<ForecastPoint> Points;
};

}  // namespace models

namespace models {

inline void writeJson(platform::json::Writer& w, const Forecast& f) {
    w.beginObject();
    w.key("walletId");
    w.string(f.WalletId);
    w.key("currency");
    w.string(f.Currency);
    w.key("points");
    w.beginArray();
    for (const auto& p : f.Points) {
        w.beginObject();
        w.key("date");
        w.time(p.Date);
        w.key("balance");
        if (!std::isfinite(p.Balance)) {
            w.null();
        } else {
            // The shortest text that reads back to the same double.
            char buf[32];
            const auto r = std::to_chars(buf, buf + sizeof buf, p.Balance);
            w.raw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
        }
        w.endObject();
    }
    w.endArray();
    w.endObject();
}

}  // namespace models
