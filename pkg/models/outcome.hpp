#pragma once
// What every service operation answers: the value it produced, or the
// refusal (with its own status) that the caller answers instead, never
// both. The type is [[nodiscard]], so an operation whose result is dropped
// does not compile. An operation that produces nothing answers
// Outcome<void>: done, or a refusal.
#include <optional>
#include <utility>
#include <variant>

#include "pkg/models/answers.hpp"

namespace models {

template <class T>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : held_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Exception refusal) : held_(std::in_place_index<1>, refusal) {}
    Outcome(Code code) : Outcome(Exception(code)) {}

    bool refused() const { return held_.index() == 1; }
    // The refusal; only when refused (std::bad_variant_access otherwise).
    const Exception& refusal() const { return std::get<1>(held_); }
    // The value; only when not refused (std::bad_variant_access otherwise).
    const T& value() const { return std::get<0>(held_); }
    T& value() { return std::get<0>(held_); }

private:
    std::variant<T, Exception> held_;
};

template <>
class [[nodiscard]] Outcome<void> {
public:
    // Done.
    Outcome() = default;
    Outcome(Exception refusal) : refusal_(refusal) {}
    Outcome(Code code) : refusal_(code) {}

    bool refused() const { return refusal_.has_value(); }
    // The refusal; only when refused (std::bad_optional_access otherwise).
    const Exception& refusal() const { return refusal_.value(); }

private:
    std::optional<Exception> refusal_;
};

}  // namespace models
