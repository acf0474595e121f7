#pragma once

#include <util/Log.h>
#include <util/RuntimeProperty.h>

#include <fmt/format.h>

#include <utility>

namespace util {
class RuntimeConfig;
}

namespace cloudevents {

/// The agent log as business-event capture uses it: silent unless bit 5 of the runtime integer
/// "eventHubVerboseOutputBitfield" is set, so that a server sending faulty rules does not fill
/// the log.
class LogComponentVerbose {
public:
    static constexpr int VERBOSE_BIT = 1 << 5;
    static constexpr const char* CATEGORY = "cloudevents";

    /// log may be null (then nothing is written).
    LogComponentVerbose(util::Log* log, util::RuntimeConfig& runtimeConfig);

    bool isLoggable(int level) const;

    template <typename... Args>
    void log(int level, fmt::format_string<Args...> format, Args&&... args) const
    {
        if (isLoggable(level)) {
            util::Log::logFormatted(m_log, level, format, std::forward<Args>(args)...);
        }
    }

private:
    util::Log* m_log;
    util::RuntimeProperty<int> m_verboseBits;
};

} // namespace cloudevents
