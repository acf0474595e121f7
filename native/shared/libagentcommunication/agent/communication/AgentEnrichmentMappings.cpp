#include <agent/communication/AgentEnrichmentMappings.h>

#include <util/Log.h>
#include <util/detail/PrettyFunction.h>

namespace agent::communication {

namespace {

using WireMapping = Protocols__Messages__Configuration__AgentEnrichmentMapping;

std::string textOf(const char* text)
{
    return text == nullptr ? std::string() : std::string(text);
}

/// The mapping, or nothing for a source value of a kind the agent does not apply.
std::optional<AgentEnrichmentMapping> convert(const WireMapping& wire, std::string_view function,
                                              const EnrichmentDebugLogger& logger)
{
    AgentEnrichmentMapping mapping;
    mapping.target = textOf(wire.target);
    mapping.sourceKey = textOf(wire.sourcekey);
    switch (wire.source_value_case) {
    case PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_ENRICHMENT_MAPPING__SOURCE_VALUE_LITERAL:
        mapping.literalOrExpression = textOf(wire.literal);
        break;
    case PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_ENRICHMENT_MAPPING__SOURCE_VALUE_EXPRESSION:
        mapping.isExpression = true;
        // The field is deprecated on the wire, but servers still send it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        mapping.literalOrExpression = textOf(wire.expression);
#pragma GCC diagnostic pop
        break;
    case PROTOCOLS__MESSAGES__CONFIGURATION__AGENT_ENRICHMENT_MAPPING__SOURCE_VALUE__NOT_SET:
        break;
    default: {
        util::Log* log = logger.getUngatedLog();
        if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "{}: Received agent enrichment mapping with unknown source "
                                    "value case set: target='{}', sourceKey='{}', "
                                    "source_value_case='{}'; skipping!",
                                    function, mapping.target, mapping.sourceKey,
                                    static_cast<int>(wire.source_value_case));
        }
        return std::nullopt;
    }
    }
    return mapping;
}

} // namespace

Protocols__Messages__Configuration__AgentEnrichmentMappingsRequest*
createAgentEnrichmentMappingsRequest(std::int64_t lastRevision, MessageAllocator& allocator,
                                     const EnrichmentDebugLogger& logger)
{
    auto* request = AgentEnrichmentMappingsRequestMessage::create(allocator);
    request->has_configurationrevision = 1;
    request->configurationrevision = lastRevision;
    util::Log* log = logger.getLog();
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG,
                                "{}: Created AgentEnrichmentMappingsRequest with lastRevision='{}'",
                                util::detail::shortFunctionName(__PRETTY_FUNCTION__), lastRevision);
    }
    return request;
}

std::optional<AgentEnrichmentMappingsResult> handleAgentEnrichmentMappingsResponse(
    const AgentEnrichmentMappingsRequest::ResponseContextType& context,
    const EnrichmentDebugLogger& logger)
{
    const std::string_view function = util::detail::shortFunctionName(__PRETTY_FUNCTION__);
    const auto* response = context.getMessage();
    if (response == nullptr) {
        util::Log* log = logger.getUngatedLog();
        if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "{}: Received response with nullptr for message, "
                                    "errorCode='{}'!",
                                    function, context.getErrorCode());
        }
        return std::nullopt;
    }
    util::Log* debug = logger.getLog();
    const bool detailed = util::Log::isLoggable(debug, util::Log::LEVEL_DEBUG);

    AgentEnrichmentMappingsResult result;
    if (response->has_configurationrevision) {
        // The wire field is unsigned; the revision the agent sends back is signed.
        result.first = static_cast<std::int64_t>(response->configurationrevision);
    } else if (detailed) {
        util::Log::logFormatted(debug, util::Log::LEVEL_DEBUG,
                                "{}: Received agent enrichment mappings response without "
                                "configuration revision, assuming default value of 0!",
                                function);
    }
    const auto* mappings = response->mappings;
    if (mappings == nullptr || mappings->n_mappings == 0 || mappings->mappings[0] == nullptr) {
        if (detailed) {
            util::Log::logFormatted(debug, util::Log::LEVEL_DEBUG,
                                    "{}: Empty agent enrichment mappings list received", function);
        }
    } else {
        result.second.reserve(mappings->n_mappings);
        for (std::size_t i = 0; i < mappings->n_mappings; ++i) {
            if (mappings->mappings[i] == nullptr) {
                continue;
            }
            auto mapping = convert(*mappings->mappings[i], function, logger);
            if (!mapping) {
                continue;
            }
            if (detailed) {
                util::Log::logFormatted(debug, util::Log::LEVEL_DEBUG,
                                        "{}: Got agent enrichment mapping: target='{}', "
                                        "sourceKey='{}', isExpression={}, literalOrExpression='{}'",
                                        function, mapping->target, mapping->sourceKey,
                                        mapping->isExpression, mapping->literalOrExpression);
            }
            result.second.push_back(std::move(*mapping));
        }
    }
    if (detailed) {
        util::Log::logFormatted(debug, util::Log::LEVEL_DEBUG,
                                "{}: Got {} agent enrichment mappings with revision {}", function,
                                result.second.size(), result.first);
    }
    return result;
}

} // namespace agent::communication
