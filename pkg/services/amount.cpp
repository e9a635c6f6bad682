#include "pkg/services/amount.hpp"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string>

namespace services {
namespace {

// The whole text as a double; 0 for anything that is not one number.
double readNumber(std::string_view text) {
    // strtod skips leading blanks and stops at the first character it cannot
    // use; neither makes the text a number.
    if (text.empty() || text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r' ||
        text.front() == '\f' || text.front() == '\v')
        return 0;
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return 0;
    return v;  // overflow gives an infinity, which the caller refuses
}

bool isDecimal(std::string_view s) {
    size_t i = 0;
    auto digits = [&] {
        const size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t mantissa = digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == s.size();
}

}  // namespace

std::optional<float> ConvertAmount(std::string_view text) {
    const double cents = std::round(readNumber(text) * 100);
    const double value = cents / 100;
    // Narrowing a double beyond the float range is not defined; refuse it
    // along with NaN and the infinities.
    if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(FLT_MAX)) return std::nullopt;
    return static_cast<float>(value);
}

std::optional<float> ConvertImportAmount(std::string_view text) {
    if (!isDecimal(text)) return std::nullopt;
    return ConvertAmount(text);
}

}  // namespace services
