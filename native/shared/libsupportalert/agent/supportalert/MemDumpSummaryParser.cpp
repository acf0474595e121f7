/*
 * Turns the JSON text of a dump's summary into a DumpSummary. The input is read whole and parsed,
 * and each field is then filled independently, so a missing or wrongly typed member leaves only
 * its own default behind. Alert type and content are set for any JSON object, whereas acceptance
 * depends on the agent type; callers must therefore test accepted and not infer it from the other
 * fields.
 */
#include <agent/supportalert/MemDumpSummaryParser.h>

#include <rapidjsonutil/Parse.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

namespace agent::supportalert {

namespace {

// Of the agent types, only these have their dumps reported.
bool isReportedAgentType(std::string_view type)
{
    return type == "java" || type == "dotnet" || type == "nodejs" || type == "go";
}

// The value must be a number, which parse checks first. Fractions are cut off, so 4711.9 gives
// 4711.
std::uint64_t pidOf(const rapidjson::Value& value)
{
    if (value.IsUint64()) {
        return value.GetUint64();
    }
    if (value.IsInt64()) {
        return static_cast<std::uint64_t>(value.GetInt64());
    }
    const double number = value.GetDouble();
    // Written as a negation so that NaN also ends here.
    if (!(number > 0)) {
        return 0;
    }
    // The bound is 2^64, the first double too large for the result type; converting it would be
    // undefined, so such values are clamped.
    if (number >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(std::trunc(number));
}

// The result points into the document and is valid only while that lives unchanged. A member of
// another type counts as missing.
const rapidjson::Value* stringMember(const rapidjson::Value& object, const char* name)
{
    const auto found = object.FindMember(name);
    if (found == object.MemberEnd() || !found->value.IsString()) {
        return nullptr;
    }
    return &found->value;
}

std::string textOf(const rapidjson::Value& value)
{
    // The explicit length keeps text after an embedded NUL character.
    return std::string(value.GetString(), value.GetStringLength());
}

} // namespace

DumpSummary MemDumpSummaryParser::parse(std::istream& input, std::uint64_t pidOverride)
{
    DumpSummary summary;
    if (input.fail()) {
        return summary;
    }
    const std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    rapidjson::Document document;
    if (!rapidjsonutil::parse(document, text) || !document.IsObject()) {
        return summary;
    }
    summary.alertType = MEMORY_DUMP_ALERT_TYPE;
    summary.content = text;
    if (const rapidjson::Value* type = stringMember(document, "agentType")) {
        if (isReportedAgentType(std::string_view(type->GetString(), type->GetStringLength()))) {
            summary.accepted = true;
            summary.entityType = SPECIAL_AGENT_ENTITY_TYPE;
        }
    }
    // An "agentVersion" that is not a string also falls through to "installerVersion", but an
    // empty one is taken as it is.
    if (const rapidjson::Value* version = stringMember(document, "agentVersion")) {
        summary.version = textOf(*version);
    } else if (const rapidjson::Value* installer = stringMember(document, "installerVersion")) {
        summary.version = textOf(*installer);
    }
    // readDirInfo passes the pid from the directory name, so "PID" matters only when that is 0.
    if (pidOverride != 0) {
        summary.pid = pidOverride;
    } else if (const auto found = document.FindMember("PID");
               found != document.MemberEnd() && found->value.IsNumber()) {
        summary.pid = pidOf(found->value);
    }
    if (const rapidjson::Value* commandLine = stringMember(document, "commandline")) {
        summary.commandLine = textOf(*commandLine);
    }
    if (const rapidjson::Value* group = stringMember(document, "PG name")) {
        summary.processGroupName = textOf(*group);
    }
    return summary;
}

} // namespace agent::supportalert
