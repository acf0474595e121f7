#include <agent/communication/dispatcher/MessageLogging.h>

#include <basics/string/Hex.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>
#include <util/Log.h>
#include <util/ThrowWithLocation.h>
#include <util/protobuf/ProtobufUtil.h>

#include <protocols/dispatching/Enumerations.pb-c.h>
#include <protocols/messages/metrics/MetricVornV2Report.pb-c.h>
#include <protocols/messages/timeseries/AgentTimeseriesMessage3.pb-c.h>

#include <fmt/format.h>

#include <exception>
#include <iterator>
#include <memory>
#include <string_view>

namespace {

// A String record of a dimension, written as its text in single quotes (the caller adds the
// double quotes).
struct QuotedDimensionText {
    const Protocols__Dispatching__String* text;
};

} // namespace

template <>
struct fmt::formatter<QuotedDimensionText> {
    constexpr auto parse(fmt::format_parse_context& context)
    {
        if (context.begin() != context.end() && *context.begin() != '}') {
            throw fmt::format_error("ParseNothing: invalid format, not empty");
        }
        return context.begin();
    }

    template <class FormatContext>
    auto format(const QuotedDimensionText& value, FormatContext& context) const
    {
        std::string_view text;
        if (value.text != nullptr && value.text->value.data != nullptr) {
            text = std::string_view(reinterpret_cast<const char*>(value.text->value.data),
                                    value.text->value.len);
        }
        return fmt::format_to(context.out(), "'{}'", text);
    }
};

namespace agent::communication::dispatcher {

namespace {

constexpr const char* LOGGING_CLASS = "agent::communication::dispatcher";
constexpr std::int32_t AGENT_TIMESERIES_V3 =
    PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_TIMESERIES_V3;
constexpr std::int32_t VORN_V2_METRICS_REPORT =
    PROTOCOLS__DISPATCHING__CONTENT__TYPE__VORN_V2_METRICS_REPORT;

const char* entityTypeName(int value)
{
    return util::protobuf::getEnumValueName(&protocols__dispatching__entity__type__descriptor,
                                            value);
}

const char* contentTypeName(int value)
{
    return util::protobuf::getEnumValueName(&protocols__dispatching__content__type__descriptor,
                                            value);
}

// The 32-bit ids are deprecated in the protocol but still logged beside the 64-bit ones.
struct HeaderLegacyIds {
    std::uint32_t sender;
    std::uint32_t target;
};

HeaderLegacyIds headerLegacyIds(const Protocols__Dispatching__Message& m)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return {static_cast<std::uint32_t>(m.senderid), static_cast<std::uint32_t>(m.targetid)};
#pragma GCC diagnostic pop
}

std::string hexBytes(const std::uint8_t* data, std::size_t length)
{
    return basics::string::toHex(std::string_view(reinterpret_cast<const char*>(data), length));
}

std::string_view stringText(const Protocols__Dispatching__String* text)
{
    if (text == nullptr || text->value.data == nullptr) {
        return {};
    }
    return {reinterpret_cast<const char*>(text->value.data), text->value.len};
}

template <class T>
struct UnpackedContentDeleter {
    void operator()(T* message) const noexcept
    {
        protobuf_c_message_free_unpacked(&message->base, nullptr);
    }
};

// Renders into text; a failure on the way is appended to what was written so far.
template <class Render>
std::string renderGuarded(Render&& render)
{
    std::string text;
    try {
        render(text);
    } catch (const fmt::format_error& e) {
        text += fmt::format("... some formatting error happened here: {}", e.what());
    } catch (const std::exception& e) {
        text += fmt::format("... unknown error happened here: {}", e.what());
    } catch (...) {
        text += "... unknown error happened here: unknown exception";
    }
    return text;
}

void renderMetricItem(std::string& text,
                      const Protocols__Messages__Timeseries__AgentMetricItem3& item)
{
    auto out = std::back_inserter(text);
    text += "{";
    if (item.has_monitoredentityid) {
        fmt::format_to(out, "\"monitoredentityid\": \"{:016X}\",", item.monitoredentityid);
    }
    fmt::format_to(out, "\"tsidentifier\": {}", item.tsidentifier);
    if (item.n_dimensions > 0) {
        text += ", \"dimensions\": [";
        for (std::size_t i = 0; i < item.n_dimensions; ++i) {
            const auto* dimension = item.dimensions[i];
            fmt::format_to(out, "{}{{\"key\": \"{}\", \"value\": \"{}\"}}", i == 0 ? "" : ", ",
                           QuotedDimensionText{dimension != nullptr ? dimension->key : nullptr},
                           QuotedDimensionText{dimension != nullptr ? dimension->value : nullptr});
        }
        text += "]";
    }
    if (item.statcounter != nullptr) {
        const auto& counter = *item.statcounter;
        fmt::format_to(
            out, ", \"statcounter\": {{\"count\": {}, \"min\": {}, \"max\": {}, \"sum\": {}}}",
            counter.count, counter.min, counter.max, counter.sum);
    }
    text += "}";
}

std::string renderTimeseries(const ProtobufCBinaryData& content)
{
    std::unique_ptr<
        Protocols__Messages__Timeseries__AgentTimeseriesMessage3,
        UnpackedContentDeleter<Protocols__Messages__Timeseries__AgentTimeseriesMessage3>>
        message;
    try {
        message.reset(protocols__messages__timeseries__agent_timeseries_message3__unpack(
            nullptr, content.len, content.data));
    } catch (const std::exception& e) {
        return fmt::format("<exception at decoding message content: {}>", e.what());
    }
    if (!message) {
        return "<not an AGENT_TIMESERIES_V3 content>";
    }
    return renderGuarded([&message](std::string& text) {
        auto out = std::back_inserter(text);
        text += "{\"AGENT_TIMESERIES_V3\": {";
        if (message->has_osientityid) {
            fmt::format_to(out, "\"osientityid\": \"{:016X}\"", message->osientityid);
        }
        if (message->n_metriclist > 0) {
            text += message->has_osientityid ? ", \"metriclist\": [" : "\"metriclist\": [";
            for (std::size_t i = 0; i < message->n_metriclist; ++i) {
                const auto* entry = message->metriclist[i];
                fmt::format_to(out, "{}{{ \"timestamp\": {}", i == 0 ? "" : ", ",
                               entry != nullptr ? entry->timestamp : 0);
                if (entry != nullptr && entry->n_metricitems > 0) {
                    text += ", \"metricitems\": [";
                    for (std::size_t j = 0; j < entry->n_metricitems; ++j) {
                        if (j > 0) {
                            text += ", ";
                        }
                        if (entry->metricitems[j] != nullptr) {
                            renderMetricItem(text, *entry->metricitems[j]);
                        }
                    }
                    text += "]";
                }
                text += "}";
            }
            text += "]";
        }
        text += "}}";
    });
}

std::string renderMetricsReport(const ProtobufCBinaryData& content)
{
    std::unique_ptr<Protocols__Messages__Metrics__MetricVornV2Report,
                    UnpackedContentDeleter<Protocols__Messages__Metrics__MetricVornV2Report>>
        message;
    try {
        message.reset(protocols__messages__metrics__metric_vorn_v2_report__unpack(
            nullptr, content.len, content.data));
    } catch (const std::exception& e) {
        return fmt::format("<exception at decoding message content: {}>", e.what());
    }
    if (!message) {
        return "<not an VORN_V2_METRICS_REPORT content>";
    }
    return renderGuarded([&message](std::string& text) {
        text += "{\"VORN_V2_METRICS_REPORT\": {";
        if (message->has_timestampmillis) {
            fmt::format_to(std::back_inserter(text), "\"timestampmillis\": {}",
                           message->timestampmillis);
        }
        if (message->has_data) {
            std::string data;
            const auto* bytes = reinterpret_cast<const char*>(message->data.data);
            for (std::size_t i = 0; bytes != nullptr && i < message->data.len; ++i) {
                if (bytes[i] == '"') {
                    data += "\\\"";
                } else if (bytes[i] == '\n') {
                    data += "\\n";
                } else {
                    data += bytes[i];
                }
            }
            text += message->has_timestampmillis ? ", " : "";
            text += "\"data\": \"" + data + "\"";
        }
        text += "}}";
    });
}

std::string recordDump(const char* prefix, const Protocols__Dispatching__Message& m)
{
    std::string text;
    auto out = std::back_inserter(text);
    fmt::format_to(out, "[{}] {}: \n{{\n", LOGGING_CLASS, prefix);
    fmt::format_to(out, "\t\"sender\": {},\n", entityTypeName(m.sender));
    fmt::format_to(out, "\t\"senderid\": {:#08x},\n", headerLegacyIds(m).sender);
    fmt::format_to(out, "\t\"senderid64\": {:#016x},\n", static_cast<std::uint64_t>(m.senderid64));
    fmt::format_to(out, "\t\"target\": {},\n", entityTypeName(m.target));
    fmt::format_to(out, "\t\"targetid\": {:#08x},\n", headerLegacyIds(m).target);
    fmt::format_to(out, "\t\"targetid64\": {:#016x},\n", static_cast<std::uint64_t>(m.targetid64));
    fmt::format_to(out, "\t\"meptype\": {},\n",
                   util::protobuf::getEnumValueName(&protocols__dispatching__mep__type__descriptor,
                                                    m.meptype));
    fmt::format_to(out, "\t\"priority\": {},\n",
                   util::protobuf::getEnumValueName(&protocols__dispatching__priority__descriptor,
                                                    m.priority));
    fmt::format_to(out, "\t\"messageid\": {},\n", m.messageid);
    fmt::format_to(out, "\t\"contenttype\": {},\n", contentTypeName(m.contenttype));
    fmt::format_to(out, "\t\"errorcode\": {},\n",
                   util::protobuf::getEnumValueName(
                       &protocols__dispatching__error__code__descriptor, m.errorcode));
    fmt::format_to(out, "\t\"messagecontent\": {{\n\t\t\"len\": {},\n\t\t\"data\": \"{}\"\n\t}},\n",
                   m.messagecontent.len,
                   m.messagecontent.data != nullptr
                       ? hexBytes(m.messagecontent.data, m.messagecontent.len)
                       : std::string());
    if (m.xff != nullptr) {
        fmt::format_to(out, "\t\"xff\": \"{}\",\n", m.xff);
    } else {
        text += "\t\"xff\": null,\n";
    }
    fmt::format_to(out, "\t\"timestamp\": {},\n", m.timestamp);
    fmt::format_to(out, "\t\"attributes\": {}\n}}",
                   format_attributes(m.attributes, m.n_attributes));
    return text;
}

} // namespace

std::string format_attributes(Protocols__Dispatching__Attribute* const* attributes, std::size_t n)
{
    if (attributes == nullptr && n != 0) {
        UTIL_THROW(util::IllegalArgumentException("attributes || !n"));
    }
    std::string text = "{\n";
    for (std::size_t i = 0; i < n; ++i) {
        const Protocols__Dispatching__Attribute* attribute = attributes[i];
        if (attribute == nullptr) {
            UTIL_THROW(util::IllegalStateException("attribute"));
        }
        text += "\t\t";
        switch (attribute->key_case) {
        case PROTOCOLS__DISPATCHING__ATTRIBUTE__KEY_STRING_KEY:
            text += fmt::format("\"{}\"", stringText(attribute->stringkey));
            break;
        case PROTOCOLS__DISPATCHING__ATTRIBUTE__KEY_ENUM_KEY:
            text += fmt::format("\"{}\"", util::protobuf::getEnumValueName(
                                              &protocols__dispatching__attribute__key__descriptor,
                                              attribute->enumkey));
            break;
        default:
            text += "null";
            break;
        }
        text += ": ";
        switch (attribute->value_case) {
        case PROTOCOLS__DISPATCHING__ATTRIBUTE__VALUE_STRING_VALUE:
            text += fmt::format("\"{}\"", stringText(attribute->stringvalue));
            break;
        case PROTOCOLS__DISPATCHING__ATTRIBUTE__VALUE_BYTES_VALUE:
            text += "0x";
            if (attribute->bytesvalue.data != nullptr) {
                text += hexBytes(attribute->bytesvalue.data, attribute->bytesvalue.len);
            }
            break;
        default:
            text += "null";
            break;
        }
        text += i + 1 < n ? ",\n" : "\n";
    }
    text += "\t}";
    return text;
}

std::string render_content(std::int32_t contentType, const ProtobufCBinaryData& content)
{
    if (content.len == 0 || content.data == nullptr) {
        return "<message content is empty>";
    }
    switch (contentType) {
    case AGENT_TIMESERIES_V3:
        return renderTimeseries(content);
    case VORN_V2_METRICS_REPORT:
        return renderMetricsReport(content);
    default:
        return {};
    }
}

void log_message(util::Log* log, const char* prefix, const Protocols__Dispatching__Message* message)
{
    if (message == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("message != nullptr"));
    }
    if (!util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        return;
    }
    const auto& m = *message;
    util::Log::logFormatted(
        log, util::Log::LEVEL_DEBUG,
        "[{}] {}: sender={} senderid=({:#08x},{:#016x}) target={} targetid=({:#08x},{:#016x}) "
        "meptype={} priority={} messageid={} contenttype={}({}) errorcode={}({}) timestamp={} "
        "contentlength={} attributes={}",
        LOGGING_CLASS, prefix != nullptr ? prefix : "", entityTypeName(m.sender),
        headerLegacyIds(m).sender, static_cast<std::uint64_t>(m.senderid64),
        entityTypeName(m.target), headerLegacyIds(m).target,
        static_cast<std::uint64_t>(m.targetid64),
        util::protobuf::getEnumValueName(&protocols__dispatching__mep__type__descriptor, m.meptype),
        util::protobuf::getEnumValueName(&protocols__dispatching__priority__descriptor, m.priority),
        m.messageid, contentTypeName(m.contenttype), static_cast<int>(m.contenttype),
        util::protobuf::getEnumValueName(&protocols__dispatching__error__code__descriptor,
                                         m.errorcode),
        static_cast<int>(m.errorcode), m.timestamp, m.messagecontent.len,
        format_attributes(m.attributes, m.n_attributes));
}

void log_content_type(util::Log* log, const char* prefix,
                      const Protocols__Dispatching__Message* message, std::int32_t contentType)
{
    if (message == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("message != nullptr"));
    }
    if (message->contenttype != contentType ||
        !util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        return;
    }
    util::Log::logMessage(log, util::Log::LEVEL_DEBUG,
                          recordDump(prefix != nullptr ? prefix : "", *message).c_str());
    const std::string rendering = render_content(contentType, message->messagecontent);
    if (!rendering.empty()) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "[{}]\n{}", LOGGING_CLASS, rendering);
    }
}

} // namespace agent::communication::dispatcher
