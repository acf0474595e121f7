#pragma once

// The attachment operations of the Python tracing layer, written once over the tracing core's
// type: PythonCorrelation runs them on correlation::Correlation, the tests on a core that
// records each call. `Core` offers the core's getAttachment, getAttachmentPtr,
// setAttachmentPtrField, setAttachmentField, setAttachmentFields, releaseAttachmentPtr,
// setSqlAttachmentField,
// setReusedSqlAttachmentField, createHashableString, config() and stringCache().
//
// Included only by PythonCorrelationAttachments.cpp (which instantiates it for the core) and
// the tests.

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/tracing/LimitWarnings.h>
#include <technology/python/tracing/PythonCorrelation.h>

#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/attachments/CallAttachments.h>
#include <correlation/attachments/ExceptionAttachment.h>
#include <correlation/attachments/RemoteCallAttachment.h>
#include <correlation/attachments/ServiceAttachments.h>
#include <correlation/attachments/WebRequestAttachment.h>
#include <util/HashableString.h>
#include <util/IStringCache.h>
#include <util/Log.h>
#include <util/Masking.h>
#include <util/UrlParts.h>
#include <util/ccsid/Ccsid.h>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace technology::python::tracing {

namespace attachmentops {

/// The qualified names the debug lines carry.
inline constexpr const char* FILL_WEB_REQUEST_ENTER =
    "technology::python::tracing::PythonCorrelation::fillWebRequestAttachmentEnter";
inline constexpr const char* FILL_WEB_REQUEST_EXIT =
    "technology::python::tracing::PythonCorrelation::fillWebRequestAttachmentExit";
inline constexpr const char* FILL_CLIENT_WEB_REQUEST =
    "PythonCorrelation::fillClientWebRequestAttachment";
inline constexpr const char* FILL_REMOTE_CLIENT =
    "technology::python::tracing::PythonCorrelation::fillRemoteClientAttachment";
inline constexpr const char* FILL_EXCEPTION =
    "technology::python::tracing::PythonCorrelation::fillExceptionAttachment";
inline constexpr const char* SET_KEY_VALUES =
    "technology::python::tracing::PythonCorrelation::setWebRequestKeyValuesArray";
inline constexpr const char* CONVERT_PY_LIM =
    "technology::python::tracing::PythonCorrelation::convertStringPyLim";

/// The most entries an array of the caller may have: a larger count is a negative number or
/// garbage from the caller, which would read far past its array.
inline constexpr std::size_t MAX_ARRAY_ENTRIES = 65536;

/// The CCSID of texts that are raw bytes.
inline constexpr std::uint16_t RAW_BYTES = 65535;

/// Host and port of a URL for the client request and the remote call: with an authority its
/// host, and its port when the port text starts with a decimal number, else 80 for "http",
/// 443 for "https" and -1 for any other scheme (case-sensitive). Without an authority the
/// whole text is read as host and port (user information left out), a port that is no number
/// giving -1.
struct HostAndPort {
    std::string_view host;
    std::int64_t port = -1;
};

/// The decimal number at the start of the text (an optional '-' and digits; the rest ignored).
inline std::optional<std::int64_t> leadingNumber(std::string_view text) noexcept
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    return value;
}

inline HostAndPort hostAndPortOf(const util::UrlParts& parts) noexcept
{
    HostAndPort result;
    if (parts.hasAuthority) {
        const util::UrlHostAndPort& hostPort = parts.authority.hostAndPort;
        result.host = hostPort.host;
        const std::optional<std::int64_t> port =
            hostPort.hasPort ? leadingNumber(hostPort.port) : std::nullopt;
        if (port) {
            result.port = *port;
        } else if (parts.scheme == "http") {
            result.port = 80;
        } else if (parts.scheme == "https") {
            result.port = 443;
        }
    } else if (!parts.path.empty()) {
        const util::UrlHostAndPort hostPort = util::splitUrlAuthority(parts.url).hostAndPort;
        result.host = hostPort.host;
        if (hostPort.hasPort) {
            result.port = leadingNumber(hostPort.port).value_or(-1);
        }
    }
    return result;
}

/// The URL up to `end` without the user information of its authority and the '@' after it.
inline std::string cutUserInfo(const util::UrlParts& parts, std::size_t end)
{
    const std::string_view url = parts.url;
    if (!parts.hasAuthority || !parts.authority.hasUserInfo) {
        return std::string(url.substr(0, end));
    }
    const std::size_t userStart =
        static_cast<std::size_t>(parts.authority.text.data() - url.data());
    const std::size_t hostStart =
        static_cast<std::size_t>(parts.authority.hostAndPort.text.data() - url.data());
    std::string result(url.substr(0, userStart));
    result.append(url.substr(hostStart, end - hostStart));
    return result;
}

/// What an outgoing request records as its URI: the URL up to the end of its path, without
/// user information (never the query or the fragment).
inline std::string uriWithoutUserInfo(const util::UrlParts& parts)
{
    return cutUserInfo(parts, static_cast<std::size_t>(parts.path.data() - parts.url.data()) +
                                  parts.path.size());
}

/// The whole text without the user information of its authority; none when it has none.
inline std::optional<std::string> withoutUserInfo(std::string_view text)
{
    const util::UrlParts parts = util::splitUrl(text);
    if (!parts.hasAuthority || !parts.authority.hasUserInfo) {
        return std::nullopt;
    }
    return cutUserInfo(parts, text.size());
}

/// A URI as the debug line may show it: no user information, no query values.
inline std::string uriForLog(std::string_view uri)
{
    return util::maskQueryValues(util::maskUrlCredentials(uri, true));
}

inline std::size_t lengthOf(const char* text) noexcept
{
    return text == nullptr ? 0 : std::strlen(text);
}

} // namespace attachmentops

template <typename Core>
class AttachmentOperations {
public:
    using KeyValuesArray = PythonCorrelation::KeyValuesArray;
    using Value = correlation::AttachmentValue;
    using Text = util::HashableString;
    static constexpr HTrelline DIRECT_PATH = correlation::Correlation::DIRECT_ACCESS_PATH;

    /// Without limit warnings, every invalid limit code is warned about. `debugSwitch`, when
    /// given, is the value of the flags' debugPythonLogCorrelation, which the tracing layer
    /// keeps at hand (read without going through the flags).
    AttachmentOperations(
        Core& core, util::Log* log, PythonAgentFlags* flags,
        LimitWarnings* limitWarnings = nullptr,
        const util::RuntimeBooleanProperty::Cell* debugSwitch = nullptr) noexcept
        : m_core(core), m_log(log), m_flags(flags), m_limitWarnings(limitWarnings),
          m_debugSwitch(debugSwitch)
    {
    }

    Text convertString(const char* text, std::size_t length,
                       std::optional<std::int32_t> limit = std::nullopt) const
    {
        if (text == nullptr) {
            length = 0;
        }
        // Limit 0 asks the core for its standard limit.
        return m_core.createHashableString(util::ccsid::UTF8, text, length, limit.value_or(0));
    }

    Text convertWebRequestString(const char* text, std::size_t length) const
    {
        return convertString(text, length, m_flags->sensorStringTruncationLimitWebrequest.get());
    }

    Text convertWebRequestString(std::string_view text) const
    {
        return convertWebRequestString(text.data(), text.size());
    }

    Text convertStringPyLim(const char* text, std::size_t length, std::int32_t limit) const
    {
        std::int32_t used = 0;
        if (limit > 0) {
            used = limit;
        } else if (limit == PythonCorrelation::LIMIT_SPAN_ATTRIBUTE_VALUE) {
            const std::uint32_t configured =
                m_core.config().current().spanAttributeValueTruncationLimit.get();
            // Beyond the 32-bit range the core takes its largest limit anyway.
            used = configured > 0x7fffffffU ? 0x7fffffff : static_cast<std::int32_t>(configured);
        } else if (limit != PythonCorrelation::LIMIT_STANDARD) {
            warnInvalidLimit(limit);
        }
        return convertString(text, length, used);
    }

    void cacheString(const Text& text, std::size_t minimumLength) const
    {
        if (text.length() < minimumLength) {
            return;
        }
        util::IStringCache& cache = m_core.stringCache();
        if (cache.isInlineStrings()) {
            return;
        }
        const std::uint64_t hash = text.getHash();
        if (cache.contains(hash)) {
            return;
        }
        cache.put(hash, std::make_unique<const Text>(text));
    }

    bool verifyAttachment(HAttachment attachment) const
    {
        if (attachment == correlation::Correlation::NO_ATTACHMENT ||
            attachment == correlation::Correlation::IGNORED_ATTACHMENT) {
            debug("PythonCorrelation::verifyAttachment: cannot get the attachment.");
            return false;
        }
        return true;
    }

    /// Field values set together: one look-up and one lock of the attachment for the lot.
    using FieldBatch = boost::container::small_vector<correlation::AttachmentFieldValue, 16>;

    void setWebRequestKeyValuesArray(HTrelline path, HAttachment attachment, std::int32_t field,
                                     KeyValuesArray keyValues, std::size_t count)
    {
        FieldBatch batch;
        appendKeyValues(batch, field, keyValues, count);
        if (!batch.empty()) {
            m_core.setAttachmentFields(path, attachment, fieldsOf(batch));
        }
    }

    /// One map-entry value per value of each entry of the caller's array, in order.
    void appendKeyValues(FieldBatch& batch, std::int32_t field, KeyValuesArray keyValues,
                         std::size_t count)
    {
        count = checkedKeyValues(field, keyValues, count);
        for (std::size_t i = 0; i < count; ++i) {
            const char* const* entry = keyValues[i];
            // An entry without a key: its values cannot be told from the next entry's, so the
            // whole entry goes (named on the debug line by the check).
            if (entry == nullptr || entry[0] == nullptr) {
                continue;
            }
            const char* key = entry[0];
            if (entry[1] == nullptr) {
                continue;
            }
            // Converted once; the last value takes it over.
            Text keyText = convertWebRequestString(key, std::strlen(key));
            for (const char* const* value = entry + 1; *value != nullptr; ++value) {
                Text valueText = convertWebRequestString(*value, std::strlen(*value));
                batch.push_back({field,
                                 value[1] == nullptr
                                     ? Value::mapEntry(std::move(keyText), std::move(valueText))
                                     : Value::mapEntry(keyText, std::move(valueText)),
                                 false});
            }
        }
    }

    void fillWebRequestAttachmentEnter(
        HTrelline path, HAttachment attachment, std::string_view clientIp,
        std::string_view requestMethod, std::string_view uri, std::string_view query,
        std::string_view httpTag, std::string_view requestedHostName,
        std::string_view applicationId, std::string_view serverName, std::string_view contextRoot,
        const char* const* forwardedFor, std::size_t forwardedForCount,
        std::string_view remoteAddress, KeyValuesArray requestHeaders,
        std::size_t requestHeaderCount, KeyValuesArray requestAttributes,
        std::size_t requestAttributeCount)
    {
        using correlation::TextBytes;
        using Field = correlation::WebRequestAttachment;
        const char* const name = attachmentops::FILL_WEB_REQUEST_ENTER;
        const Pin pin(m_core, path, attachment);
        if (!verifyAttachment(pin.handle)) {
            return;
        }
        if (debugOn()) {
            debug("{}: uri={}", name, attachmentops::uriForLog(uri));
        }
        const util::UrlParts parts = util::splitUrl(uri);
        if (requestedHostName.empty() && parts.hasAuthority) {
            requestedHostName = parts.authority.hostAndPort.text;
        }
        if (query.empty() && parts.hasQuery) {
            debug("{}: query set from uri", name);
            query = parts.query;
        }
        const TextBytes uriValue =
            parts.path.empty() ? TextBytes{"/", util::ccsid::ASCII7} : TextBytes{parts.path};

        // The fill's fields in their order, with the line a refusal gives.
        static constexpr const char* FAILURES[correlation::WebRequestEnterFill::TEXTS] = {
            "{}: Cannot set WEBREQUEST_CLIENT_IP",
            "{}: Cannot set WEBREQUEST_REQUEST_METHOD",
            "{}: Cannot set WEBREQUEST_URI",
            "{}: Cannot set WEBREQUEST_QUERY_STRING",
            "{}: Cannot set WEBREQUEST_HTTP_TAG",
            "{}: Cannot set WEBREQUEST_REQUESTED_HOSTNAME",
            "{}: Cannot set WEBREQUEST_APPLICATION_ID",
            "{}: Cannot set WEBREQUEST_SERVERNAME",
            "{}: Cannot set WEBREQUEST_CONTEXTROOT",
        };
        correlation::WebRequestEnterFill fill;
        const TextBytes texts[] = {
            TextBytes{clientIp},      TextBytes{requestMethod}, uriValue,
            TextBytes{query},         TextBytes{httpTag},       TextBytes{requestedHostName},
            TextBytes{applicationId}, TextBytes{serverName},    TextBytes{contextRoot}};
        std::copy(std::begin(texts), std::end(texts), std::begin(fill.texts));
        if ((forwardedFor == nullptr && forwardedForCount > 0) ||
            forwardedForCount > attachmentops::MAX_ARRAY_ENTRIES) {
            warning("{}: no array for {} forwarded-for texts, none set", name, forwardedForCount);
            forwardedForCount = 0;
        }
        fill.forwardedFor = forwardedFor;
        fill.forwardedForCount = forwardedForCount;
        fill.remoteAddress = TextBytes{remoteAddress};
        fill.requestHeaders = requestHeaders;
        fill.requestHeaderCount = checkedKeyValues(Field::REQUEST_HEADERS, requestHeaders,
                                                   requestHeaderCount);
        fill.requestAttributes = requestAttributes;
        fill.requestAttributeCount = checkedKeyValues(Field::REQUEST_ATTRIBUTES,
                                                      requestAttributes, requestAttributeCount);
        fill.limit = m_flags->sensorStringTruncationLimitWebrequest.get();
        // Texts, forwarded-for texts, the remote address and both arrays under one lock, each
        // entry's bytes copied once, straight into the attachment.
        correlation::WebRequestEnterOutcome outcome;
        m_core.fillWebRequestEnter(pin.handle, fill, outcome);
        for (std::size_t i = 0; i < std::size(FAILURES); ++i) {
            if (!outcome.texts[i]) {
                debugLine(FAILURES[i], name);
            }
        }
        if (outcome.forwardedForRefused) {
            debug("{}: Cannot set WEBREQUEST_FORWARDED_FOR", name);
        }
        if (!outcome.remoteAddress) {
            debug("{}: Cannot set WEBREQUEST_REMOTE_ADDRESS", name);
        }
    }

    /// The count of the caller's array that may be read (0 for none, with a warning), the
    /// entries without a key named on the debug line, as appendKeyValues does.
    std::size_t checkedKeyValues(std::int32_t field, KeyValuesArray keyValues, std::size_t count)
    {
        if (keyValues == nullptr || count > attachmentops::MAX_ARRAY_ENTRIES) {
            if (count > 0) {
                warning("{}: no array for {} entries of field {}, nothing set",
                        attachmentops::SET_KEY_VALUES, count, field);
            }
            return 0;
        }
        if (debugOn()) {
            for (std::size_t i = 0; i < count; ++i) {
                if (keyValues[i] != nullptr && keyValues[i][0] == nullptr) {
                    debug("{}: entry {} of field {} has no key, skipped",
                          attachmentops::SET_KEY_VALUES, i, field);
                }
            }
        }
        return count;
    }

    void fillWebRequestAttachmentExit(HTrelline path, HAttachment attachment,
                                      std::int64_t responseStatus, KeyValuesArray responseHeaders,
                                      std::size_t responseHeaderCount,
                                      KeyValuesArray requestParameters,
                                      std::size_t requestParameterCount)
    {
        using Field = correlation::WebRequestAttachment;
        if (!verifyAttachment(attachment)) {
            return;
        }
        const Pin pin(m_core, path, attachment);
        if (!verifyAttachment(pin.handle)) {
            return;
        }
        if (!setPinned(pin, Field::RESPONSE_STATUS, Value::integer(responseStatus))) {
            debug("{}: Cannot set WEBREQUEST_RESPONSE_STATUS",
                  attachmentops::FILL_WEB_REQUEST_EXIT);
        }
        // Both arrays through the pin, each entry's bytes copied once, straight into the
        // attachment.
        correlation::WebRequestExitFill fill;
        fill.responseHeaders = responseHeaders;
        fill.responseHeaderCount =
            checkedKeyValues(Field::RESPONSE_HEADERS, responseHeaders, responseHeaderCount);
        fill.requestParameters = requestParameters;
        fill.requestParameterCount = checkedKeyValues(Field::REQUEST_PARAMETERS,
                                                      requestParameters, requestParameterCount);
        fill.limit = m_flags->sensorStringTruncationLimitWebrequest.get();
        if (fill.responseHeaderCount > 0 || fill.requestParameterCount > 0) {
            m_core.fillWebRequestExit(pin.handle, fill);
        }
    }

    void fillClientWebRequestAttachment(HTrelline path, HAttachment attachment, const char* url,
                                        std::size_t urlLength, const Text& method,
                                        std::int64_t responseCode, KeyValuesArray requestHeaders,
                                        std::size_t requestHeaderCount,
                                        KeyValuesArray responseHeaders,
                                        std::size_t responseHeaderCount)
    {
        using Field = correlation::ClientWebRequestAttachment;
        const Pin pin(m_core, path, attachment);
        if (!verifyAttachment(pin.handle)) {
            return;
        }
        const std::string_view text =
            url == nullptr ? std::string_view() : std::string_view(url, urlLength);
        const util::UrlParts parts = util::splitUrl(text);
        const attachmentops::HostAndPort hostPort = attachmentops::hostAndPortOf(parts);
        const std::string uri = attachmentops::uriWithoutUserInfo(parts);

        const auto set = [&](correlation::ATTACHMENT_FIELD_ID field, const Value& value,
                             const char* fieldName) {
            if (!setPinned(pin, field, value)) {
                debug("{}: Cannot set {}", attachmentops::FILL_CLIENT_WEB_REQUEST, fieldName);
            }
        };
        set(Field::URI, Value::string(convertWebRequestString(uri)), "CLIENT_WEB_REQUEST_URI");
        set(Field::QUERY,
            Value::string(parts.hasQuery ? convertWebRequestString(parts.query)
                                         : convertWebRequestString(nullptr, 0)),
            "CLIENT_WEB_REQUEST_QUERY");
        set(Field::METHOD, Value::string(method), "CLIENT_WEB_REQUEST_METHOD");
        set(Field::RESPONSECODE, Value::integer(responseCode), "CLIENT_WEB_REQUEST_RESPONSECODE");
        set(Field::HOSTNAME, Value::string(convertWebRequestString(hostPort.host)),
            "CLIENT_WEB_REQUEST_HOSTNAME");
        set(Field::PORTNO, Value::integer(hostPort.port), "CLIENT_WEB_REQUEST_PORTNO");
        // CLIENT_WEB_REQUEST_REQUEST_HEADER, then CLIENT_WEB_REQUEST_RESPONSE_HEADER.
        setWebRequestKeyValuesArray(path, attachment, Field::REQUEST_HEADER, requestHeaders,
                                    requestHeaderCount);
        setWebRequestKeyValuesArray(path, attachment, Field::RESPONSE_HEADER, responseHeaders,
                                    responseHeaderCount);
    }

    void fillRemoteClientAttachment(HTrelline path, HAttachment attachment,
                                    const Text& serviceMethod, const Text& serviceName,
                                    const Text& serviceEndpoint, std::int64_t channelType,
                                    Text& channelEndpoint, std::int64_t protocolType,
                                    const Text& protocolName)
    {
        using Field = correlation::RemoteCallAttachment;
        const Pin pin(m_core, path, attachment);
        if (pin.handle == correlation::Correlation::NO_ATTACHMENT ||
            pin.handle == correlation::Correlation::IGNORED_ATTACHMENT) {
            debug("{}: Cannot get attachment ptr ATTACHMENT_REMOTE_CALL_CLIENT_ID. attachment: {}",
                  attachmentops::FILL_REMOTE_CLIENT, attachment);
            return;
        }
        setPinned(pin, Field::PROTOCOL_TYPE, Value::integer(protocolType));
        setPinned(pin, Field::PROTOCOL_NAME, Value::string(protocolName));
        setPinned(pin, Field::SERVICE_METHOD, Value::string(serviceMethod));
        setPinned(pin, Field::SERVICE_NAME, Value::string(serviceName));
        setPinned(pin, Field::SERVICE_ENDPOINT, Value::string(serviceEndpoint));
        setPinned(pin, Field::CHANNEL_TYPE, Value::integer(channelType));
        if (channelType == TCP_CHANNEL) {
            const std::string endpoint(channelEndpoint.bytes());
            const attachmentops::HostAndPort hostPort =
                attachmentops::hostAndPortOf(util::splitUrl(endpoint));
            Text host = convertString(hostPort.host.data(), hostPort.host.size());
            setPinned(pin, Field::HOSTNAME, Value::string(host));
            setPinned(pin, Field::PORTNO, Value::integer(hostPort.port));
            std::string rewritten(host.bytes());
            if (hostPort.port != -1) {
                rewritten += ':';
                rewritten += std::to_string(hostPort.port);
            }
            channelEndpoint = convertString(rewritten.data(), rewritten.size());
        } else if (std::optional<std::string> stripped =
                       attachmentops::withoutUserInfo(channelEndpoint.bytes())) {
            // The endpoint goes to the server as it stands: credentials in it must not.
            channelEndpoint = convertString(stripped->data(), stripped->size());
        }
        setPinned(pin, Field::CHANNEL_ENDPOINT, Value::string(channelEndpoint));
    }

    void fillExceptionAttachment(HTrelline path, SerialNo serialNo, std::size_t count,
                                 const char* const* throwables, const char* const* messages,
                                 const std::int64_t* objectIds, const Text& stackTrace)
    {
        using Field = correlation::ExceptionAttachment;
        const char* const name = attachmentops::FILL_EXCEPTION;
        if (count > attachmentops::MAX_ARRAY_ENTRIES) {
            warning("{}: no array for {} causes, nothing set", name, count);
            return;
        }
        const HAttachment attachment = m_core.getAttachment(
            path, serialNo, static_cast<std::uint32_t>(correlation::attachmenttype::EXCEPTION),
            correlation::Correlation::ATTACHMENT_OF_SERIAL_NO, 0);
        const Pin pin(m_core, path, attachment);
        if (!verifyAttachment(pin.handle)) {
            debug("{}: Cannot get attachment ptr ATTACHMENT_EXCEPTION_ID. SerialNo: {}", name,
                  serialNo);
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0 && !setPinned(pin, Field::NEXT_CAUSE, Value())) {
                debug("{}: Cannot set EXCEPTION_NEXT_CAUSE", name);
                break;
            }
            if (objectIds[i] != -1 &&
                !setPinned(pin, Field::OBJECT_ID, Value::integer(objectIds[i]))) {
                debug("{}: Cannot set EXCEPTION_OBJECT_ID", name);
            }
            if (!setPinned(pin, Field::THROWABLE,
                           Value::string(convertString(throwables[i],
                                                       attachmentops::lengthOf(throwables[i]))))) {
                debug("{}: Cannot set EXCEPTION_THROWABLE", name);
            }
            if (!setPinned(pin, Field::MESSAGE,
                           Value::string(
                               convertString(messages[i], attachmentops::lengthOf(messages[i]))))) {
                debug("{}: Cannot set EXCEPTION_MESSAGE", name);
            }
        }
        if (!setPinned(pin, Field::STACKTRACE_SERIALIZED, Value::string(stackTrace))) {
            debug("{}: Cannot set EXCEPTION_STACKTRACE_SERIALIZED", name);
        }
    }

    /// Up to four texts into the fields 0, 1, 2, 3 (from `firstField` on), failures unlogged.
    void fillTexts(HTrelline path, HAttachment attachment,
                   correlation::ATTACHMENT_FIELD_ID firstField,
                   std::initializer_list<const Text*> texts)
    {
        const Pin pin(m_core, path, attachment);
        if (!verifyAttachment(pin.handle)) {
            return;
        }
        correlation::ATTACHMENT_FIELD_ID field = firstField;
        for (const Text* text : texts) {
            setPinned(pin, field++, Value::string(*text));
        }
    }

    bool setStringField(HTrelline path, HAttachment attachment, std::int32_t field,
                        const char* text, std::int32_t limitCode, bool cache,
                        std::size_t cacheMinimumLength)
    {
        Text value = convertStringPyLim(text, attachmentops::lengthOf(text), limitCode);
        if (cache) {
            cacheString(value, cacheMinimumLength);
        }
        return m_core.setAttachmentField(path, attachment, field, Value::string(std::move(value)));
    }

    bool setSqlField(HTrelline path, HAttachment attachment, std::int32_t field, const char* sql,
                     std::int32_t methodType, std::int32_t sizeLimit, bool reuse)
    {
        std::int32_t limit = sizeLimit;
        if (limit < 0) {
            const std::uint32_t configured =
                m_core.config().current().databaseStringTruncationLimit.get();
            limit = configured > 0x7fffffffU ? 0x7fffffff : static_cast<std::int32_t>(configured);
        }
        const Text statement = convertString(sql, attachmentops::lengthOf(sql), limit);
        const std::uint64_t hash = statement.getHash();
        if (hash != 0 && reuse &&
            m_core.setReusedSqlAttachmentField(path, attachment, field, hash)) {
            return true;
        }
        return m_core.setSqlAttachmentField(path, attachment, field, util::ccsid::UTF8,
                                            statement.data(), statement.length(), hash, methodType,
                                            limit, reuse);
    }

    static constexpr std::int64_t TCP_CHANNEL = 1;

private:
    /// The direct handle of an attachment for the length of one operation, released on every
    /// exit (the core ignores the release of a handle it never gave).
    struct Pin {
        Pin(Core& core, HTrelline path, HAttachment attachment)
            : core(core), handle(core.getAttachmentPtr(path, attachment))
        {
        }
        ~Pin()
        {
            if (handle != correlation::Correlation::NO_ATTACHMENT &&
                handle != correlation::Correlation::IGNORED_ATTACHMENT) {
                core.releaseAttachmentPtr(handle);
            }
        }
        Pin(const Pin&) = delete;
        Pin& operator=(const Pin&) = delete;

        Core& core;
        const HAttachment handle;
    };

    static std::span<correlation::AttachmentFieldValue> fieldsOf(FieldBatch& batch) noexcept
    {
        return {batch.data(), batch.size()};
    }

    bool setPinned(const Pin& pin, correlation::ATTACHMENT_FIELD_ID field, const Value& value)
    {
        return m_core.setAttachmentPtrField(pin.handle, field, value);
    }

    bool debugOn() const
    {
        const bool on = m_debugSwitch != nullptr ? m_debugSwitch->get()
                                                 : m_flags->debugPythonLogCorrelation.get();
        return on && util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG);
    }

    /// Each debug line reads the flag again and formats only once both the flag and the level
    /// let it through.
    template <typename... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const
    {
        if (debugOn()) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG, format,
                                    std::forward<Args>(args)...);
        }
    }

    /// A debug line whose format is chosen at run time (from a table).
    template <typename... Args>
    void debugLine(const char* format, Args&&... args) const
    {
        if (debugOn()) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG, fmt::runtime(format),
                                    std::forward<Args>(args)...);
        }
    }

    template <typename... Args>
    void warning(fmt::format_string<Args...> format, Args&&... args) const
    {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING, format,
                                    std::forward<Args>(args)...);
        }
    }

    Core& m_core;
    // A sensor that passes a bad code passes it on every call: the first use of each code is
    // written, then a count at most once a minute.
    void warnInvalidLimit(std::int32_t limit) const
    {
        if (!util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            return;
        }
        const std::optional<std::string> note =
            m_limitWarnings != nullptr
                ? m_limitWarnings->due(attachmentops::CONVERT_PY_LIM, limit)
                : std::optional<std::string>(std::string());
        if (!note) {
            return;
        }
        warning("{}: Attempt to use invalid non-positive limit {}, using default{}{}",
                attachmentops::CONVERT_PY_LIM, limit, note->empty() ? "" : " ", *note);
    }

    util::Log* m_log;
    PythonAgentFlags* m_flags;
    LimitWarnings* m_limitWarnings;
    const util::RuntimeBooleanProperty::Cell* m_debugSwitch;
};

} // namespace technology::python::tracing
