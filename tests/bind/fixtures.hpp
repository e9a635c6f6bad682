#pragma once
// Shared bits of the decoder tests: a record whose JSON keys differ only in
// letter case, and short helpers.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/models/requests.hpp"
#include "pkg/platform/bind/bind.hpp"
#include "pkg/platform/clock/time.hpp"

struct CasePair {
    std::string Lower;
    std::string Upper;
};

template <>
struct platform::bind::Schema<CasePair> {
    static constexpr std::string_view name = "CasePair";
    static constexpr std::array fields{
        Field<CasePair>{"Lower", Kind::Text, "name", "name", &CasePair::Lower},
        Field<CasePair>{"Upper", Kind::Text, "Name", "Name", &CasePair::Upper},
    };
};

inline std::string rfc(const platform::clock::Time& t) { return platform::clock::formatRFC3339(t); }

inline platform::clock::Time at(std::string_view text) { return platform::clock::parseRFC3339(text).value(); }

inline std::string errText(const std::optional<std::string>& e) { return e ? *e : std::string("<ok>"); }
