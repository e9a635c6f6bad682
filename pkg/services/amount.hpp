#pragma once
// Amounts entering through a request. The body carries the amount as text;
// it is read as a double, rounded to cents (halves away from zero) in double
// precision and then narrowed to the 32-bit float that is stored.
#include <optional>
#include <string_view>

namespace services {

// The stored amount for a request's amount text. Text that is not a number
// (an empty or missing amount included) reads as 0. An amount that is not
// finite once converted (NaN, infinities, magnitudes past the 32-bit range)
// is nullopt: it can be neither stored nor answered, and the operation
// refuses it with errors::InvalidAmount.
std::optional<float> ConvertAmount(std::string_view text);

}  // namespace services
