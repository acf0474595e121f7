#include <agent/OpenTelemetryData.h>

#include <basics/logging/LogIndented.h>
#include <util/Environment.h>
#include <util/Log.h>
#include <util/ccsid/Ccsid.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <stdexcept>
#include <string_view>

namespace agent {

namespace {

constexpr int LABEL_WIDTH = 30;

util::HashableString asciiText(std::string text)
{
    return util::HashableString(
        basics::string::EncodedString(std::move(text), util::ccsid::ASCII7));
}

std::vector<std::string> splitAt(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    boost::algorithm::split(
        parts, text, [separator](char c) { return c == separator; },
        boost::algorithm::token_compress_off);
    return parts;
}

} // namespace

OpenTelemetryPairs parseResourceAttributes(const std::string& serviceName,
                                           const std::string& resourceAttributes)
{
    constexpr std::string_view SERVICE_NAME_KEY = "service.name";
    OpenTelemetryPairs pairs;
    if (!serviceName.empty()) {
        pairs.emplace_back(asciiText(std::string(SERVICE_NAME_KEY)), asciiText(serviceName));
    }
    if (resourceAttributes.empty()) {
        return pairs;
    }
    for (const std::string& item : splitAt(resourceAttributes, ',')) {
        std::vector<std::string> parts = splitAt(item, '=');
        if (parts.size() != 2) {
            throw std::invalid_argument("resource attribute '" + item + "' is not key=value");
        }
        boost::algorithm::trim(parts[0]);
        boost::algorithm::trim(parts[1]);
        if (parts[0].empty() || parts[1].empty()) {
            throw std::invalid_argument("resource attribute '" + item + "' has an empty part");
        }
        if (!serviceName.empty() && parts[0] == SERVICE_NAME_KEY) {
            continue; // the service name variable wins
        }
        pairs.emplace_back(asciiText(std::move(parts[0])), asciiText(std::move(parts[1])));
    }
    return pairs;
}

OpenTelemetryData parseOpenTelemetryData(util::Log* log, const std::string& serviceName,
                                         const std::string& resourceAttributes)
{
    const std::string name = boost::algorithm::trim_copy(serviceName);
    const std::string attributes = boost::algorithm::trim_copy(resourceAttributes);
    if (name.empty() && attributes.empty()) {
        return nullptr;
    }
    try {
        return std::make_unique<OpenTelemetryPairs>(parseResourceAttributes(name, attributes));
    } catch (...) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "OpenTelemetryData: an error occurred while parsing OTEL "
                                    "serviceName='{}' resourceAttributes='{}'",
                                    name, attributes);
        }
        return nullptr;
    }
}

OpenTelemetryData readOpenTelemetryData(util::Log* log)
{
    const char* serviceName = util::getenv("OTEL_SERVICE_NAME");
    const char* resourceAttributes = util::getenv("OTEL_RESOURCE_ATTRIBUTES");
    OpenTelemetryData data =
        parseOpenTelemetryData(log, serviceName != nullptr ? serviceName : "",
                               resourceAttributes != nullptr ? resourceAttributes : "");
    if (!util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        return data;
    }
    if (data) {
        // As read: untrimmed, and "(null)" for an unset variable.
        basics::logging::logIndented(log, util::Log::LEVEL_INFO, LABEL_WIDTH, "OTEL servicename",
                                     "%s", serviceName);
        basics::logging::logIndented(log, util::Log::LEVEL_INFO, LABEL_WIDTH,
                                     "OTEL resource attributes", "%s", resourceAttributes);
    } else {
        basics::logging::logIndented(log, util::Log::LEVEL_INFO, LABEL_WIDTH,
                                     "OTEL servicename/resource-attr", "%s", "not set");
    }
    return data;
}

} // namespace agent
