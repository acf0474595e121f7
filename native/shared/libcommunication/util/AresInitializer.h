#pragma once

namespace util {

/// Keeps the c-ares library initialised while it lives, counted like CurlGlobalInitializer.
class AresInitializer {
public:
    /// Throws util::CAresException when c-ares cannot be initialised; no reference is kept
    /// then, and the next construction tries again.
    AresInitializer();
    ~AresInitializer();

    AresInitializer(const AresInitializer&) = delete;
    AresInitializer& operator=(const AresInitializer&) = delete;
};

} // namespace util
