#include <cloudevents/LogComponentVerbose.h>

#include <util/RuntimeConfig.h>

namespace cloudevents {

LogComponentVerbose::LogComponentVerbose(util::Log* log, util::RuntimeConfig& runtimeConfig)
    : m_log(log), m_verboseBits(runtimeConfig.registerInteger("eventHubVerboseOutputBitfield", 0))
{
}

bool LogComponentVerbose::isLoggable(int level) const
{
    // Only the low six bits are defined.
    const int bits = m_verboseBits.get() & 0x3F;
    return (bits & VERBOSE_BIT) != 0 && util::Log::isLoggable(m_log, level);
}

} // namespace cloudevents
