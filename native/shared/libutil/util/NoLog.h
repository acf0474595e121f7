#pragma once

#include <util/Log.h>

namespace util {

/// A log that discards everything: no level passes its level tests, and a message handed to
/// it directly is dropped before it is formatted.
class NoLog final : public Log {
public:
    NoLog() noexcept : Log(LEVEL_NONE + 1) {}

    bool filter(const char*, int, int) override { return true; }
};

} // namespace util
