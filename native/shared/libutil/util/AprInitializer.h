#pragma once

namespace util {

/// Keeps APR initialised while it lives. APR is initialised for the process
/// by the first of these objects and terminated when the last one goes; a
/// later one initialises it again. Construction and destruction may happen on
/// any thread at any time.
class AprInitializer {
public:
    /// Throws util::AprException when APR cannot be initialised; no user is
    /// counted then, and the next construction tries again.
    AprInitializer();
    ~AprInitializer();

    AprInitializer(const AprInitializer&) = delete;
    AprInitializer& operator=(const AprInitializer&) = delete;
};

} // namespace util
