#pragma once

#include <string>

namespace util {

enum class RuntimePropertyChangeKind {
    /// A value was written and differs from the previous one.
    SET = 0,
    /// The property went back to its default.
    RESET = 1,
    /// A property without a default was removed; the value is false, 0 or empty.
    UNSET = 2,
};

/// One change reported by a batch application of runtime properties.
template <typename T>
struct RuntimePropertyChange {
    std::string name;
    T value{};
    RuntimePropertyChangeKind kind = RuntimePropertyChangeKind::SET;

    bool operator==(const RuntimePropertyChange&) const = default;
};

} // namespace util
