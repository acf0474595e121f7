#pragma once

#include <cstdint>

namespace basics::logging {

/// The state of one throttled log statement on one thread (thread-local at the call site, so
/// no synchronisation is needed). Zero at start.
struct ThrottledLogState {
    /// Steady-clock seconds of the last written line; 0 while none was written.
    std::uint32_t lastSecond = 0;
    /// Events since then.
    std::uint32_t events = 0;
};

} // namespace basics::logging
