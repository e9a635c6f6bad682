#pragma once
// Statement texts put together at compile time, so that a number a text
// holds (a batch size, a lock key) is written where it is named and the
// text follows it: sql::Join("FETCH FORWARD ", sql::Decimal<kBatch>(), ...).
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace services::sql {

// A text of N characters and a terminating NUL, built at compile time.
template <std::size_t N>
struct Text {
    char chars[N + 1] = {};
    constexpr const char* c_str() const { return chars; }
    constexpr std::string_view view() const { return {chars, N}; }
};

constexpr std::size_t decimalLength(std::uint64_t v) {
    std::size_t n = 1;
    for (; v >= 10; v /= 10) ++n;
    return n;
}

// The decimal digits of V.
template <std::int64_t V>
constexpr Text<decimalLength(static_cast<std::uint64_t>(V))> Decimal() {
    static_assert(V >= 0, "only counts and keys, which are not negative");
    Text<decimalLength(static_cast<std::uint64_t>(V))> t;
    auto v = static_cast<std::uint64_t>(V);
    for (std::size_t i = decimalLength(v); i > 0; --i, v /= 10) t.chars[i - 1] = static_cast<char>('0' + v % 10);
    return t;
}

namespace detail {
template <class P>
struct Length;
template <std::size_t N>
struct Length<char[N]> {
    static constexpr std::size_t value = N - 1;
};
template <std::size_t N>
struct Length<Text<N>> {
    static constexpr std::size_t value = N;
};
template <std::size_t N>
constexpr std::string_view viewOf(const char (&s)[N]) {
    return {s, N - 1};
}
template <std::size_t N>
constexpr std::string_view viewOf(const Text<N>& t) {
    return t.view();
}
}  // namespace detail

// String literals and Texts, one after the other.
template <class... Parts>
constexpr Text<(detail::Length<Parts>::value + ...)> Join(const Parts&... parts) {
    Text<(detail::Length<Parts>::value + ...)> out;
    std::size_t at = 0;
    auto append = [&](std::string_view s) {
        for (char c : s) out.chars[at++] = c;
    };
    (append(detail::viewOf(parts)), ...);
    return out;
}

static_assert(Join("a ", Decimal<0>(), " b ", Decimal<9>(), Decimal<10>(), " ", Decimal<9223372036854775807>())
                  .view() == "a 0 b 910 9223372036854775807");

}  // namespace services::sql
