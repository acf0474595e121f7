#pragma once

#include <cstdint>
#include <string_view>

namespace util {
class Log;
} // namespace util

namespace util::thread {

/// How an agent thread is started.
struct AgentThreadAttributes {
    /// Receives the start and exit lines; may be null.
    Log* log = nullptr;
    /// Required; also the base of the kernel thread name.
    std::string_view name;
    /// Bytes; 0 (or less than 1 MiB) takes the default policy.
    std::uint64_t stackSize = 0;
};

} // namespace util::thread
