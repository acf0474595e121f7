#pragma once

#include <agent/supportalert/DirInfo.h>

#include <cstdint>
#include <istream>

namespace agent::supportalert {

class SummaryParserInterface {
public:
    /// A non-zero pidOverride replaces the summary's own pid.
    virtual DumpSummary parse(std::istream& input, std::uint64_t pidOverride) = 0;
    virtual ~SummaryParserInterface() = default;

protected:
    SummaryParserInterface() = default;
    SummaryParserInterface(const SummaryParserInterface&) = default;
    SummaryParserInterface& operator=(const SummaryParserInterface&) = default;
};

/// Reads the "summary.json" of a memory dump: a JSON object with "agentType" (only the java,
/// dotnet, nodejs and go agents' dumps are reported), "agentVersion" or "installerVersion",
/// "PID", "commandline" and "PG name". Anything unreadable gives the initial summary.
class MemDumpSummaryParser : public SummaryParserInterface {
public:
    static constexpr std::int32_t MEMORY_DUMP_ALERT_TYPE = 22;
    static constexpr std::int32_t SPECIAL_AGENT_ENTITY_TYPE = 1;

    DumpSummary parse(std::istream& input, std::uint64_t pidOverride) override;
};

} // namespace agent::supportalert
