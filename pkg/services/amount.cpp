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
    if (text.empty() || text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
        text.front() == '\r' || text.front() == '\f' || text.front() == '\v')
        return 0;
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return 0;
    return v;  // overflow gives an infinity, which the caller refuses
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

}  // namespace services
