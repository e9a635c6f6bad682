#pragma once
// What every service operation answers: the value it produced, or the
// refusal (with its own status) that the caller answers instead. The type is
// [[nodiscard]], so an operation whose result is dropped does not compile.
#include <utility>

#include "pkg/models/answers.hpp"

namespace models {

template <class T>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : value_(std::move(value)) {}
    Outcome(Exception refusal) : refusal_(std::move(refusal)) {}

    bool refused() const { return refusal_.refused(); }
    // The refusal; empty (not refused) when there is a value.
    const Exception& refusal() const { return refusal_; }
    // The value; a default one when refused.
    const T& value() const { return value_; }
    T& value() { return value_; }

private:
    T value_{};
    Exception refusal_;
};

}  // namespace models
