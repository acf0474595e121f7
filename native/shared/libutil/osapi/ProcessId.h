#pragma once

#include <cstdint>

namespace osapi {

/// The calling process's id.
std::int32_t getProcessId() noexcept;

} // namespace osapi
