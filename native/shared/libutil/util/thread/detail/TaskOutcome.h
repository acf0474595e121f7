#pragma once

#include <tl/expected.hpp>

#include <exception>
#include <optional>

namespace util::thread::detail {

/// Where a task leaves its outcome: empty until the task ran, then its result or the exception
/// its callable threw.
template <class R>
using TaskOutcome = std::optional<tl::expected<R, std::exception_ptr>>;

} // namespace util::thread::detail
