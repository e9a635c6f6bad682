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

// The stored amount for an amount cell of an import, which must be a
// decimal number exactly as written: an optional sign, digits with an
// optional fraction (either side of the point may be empty, not both) and
// an optional exponent, nothing before or after it (blanks included).
// nullopt for any other text, the empty one included, and for what
// ConvertAmount refuses: an import stores no amount it could not read.
std::optional<float> ConvertImportAmount(std::string_view text);

}  // namespace services
