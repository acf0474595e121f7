#include <agent/multiprocess/CmdSendSerializedContent.h>

#include <agent/multiprocess/CmdQueue.h>
#include <agent/multiprocess/CommandLog.h>
#include <agent/multiprocess/IWorkerEventSender.h>
#include <agent/multiprocess/PrimitiveSerializer.h>
#include <basics/container/FunctionRegistry.h>

#include <fmt/format.h>

#include <source_location>
#include <string_view>

namespace agent::multiprocess {

namespace {

constexpr std::int64_t FAILURE_LOG_INTERVAL_NANOS = 300'000'000'000LL;

std::string domainText(ContentDomain domain)
{
    const std::string_view name = contentDomainName(domain);
    return name.empty() ? std::to_string(static_cast<std::int32_t>(domain)) : std::string(name);
}

std::string escaped(std::string_view bytes)
{
    return basics::container::FunctionRegistry::escapedBytes(bytes);
}

} // namespace

std::string CmdSendSerializedContent::Event::describe() const
{
    return fmt::format("{{contentDomain: {}, typeHash: {}, serializedContent: \"{}\"}}",
                       domainText(m_domain), m_typeHash, escaped(m_content));
}

bool CmdSendSerializedContent::Event::send(IWorkerEventSender* sender, util::Log* log)
{
    wire::Buffer& buffer = sender->beginEvent(COMMAND_ID);
    buffer.reserve(buffer.size() + 16 + m_content.size());
    wire::appendInt(buffer, m_domain);
    wire::appendInt(buffer, m_typeHash);
    wire::appendBytes(buffer, m_content);
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        commandlog::debug(
            log, "{}: Sending {{contentDomain: {}, typeHash: {}}} as byte buffer {}",
            "agent::multiprocess::CmdSendSerializedContent::Event", domainText(m_domain),
            m_typeHash,
            escaped(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size())));
    }
    return sender->send();
}

CmdSendSerializedContent::EventReceiver::EventReceiver(util::Log* log,
                                                       util::RuntimeBooleanProperty debugSwitch)
    : m_debugLogger(log, debugSwitch), m_failureLog(log, FAILURE_LOG_INTERVAL_NANOS, debugSwitch)
{
}

void CmdSendSerializedContent::EventReceiver::process(ByteView payload, util::Log* /*log*/)
{
    static constexpr const char* CLASS_NAME =
        "agent::multiprocess::CmdSendSerializedContent::EventReceiver";
    const auto domain = PrimitiveSerializer::toInt<ContentDomain>(payload);
    const auto typeHash = PrimitiveSerializer::toInt<std::uint64_t>(payload);
    const std::string_view content = PrimitiveSerializer::toStringView(payload);

    util::Log* debugLog = m_debugLogger.getLog();
    if (util::Log::isLoggable(debugLog, util::Log::LEVEL_DEBUG)) {
        commandlog::debug(debugLog,
                          "{}: Received event {{contentDomain: {}, typeHash: {}, "
                          "serializedContent: \"{}\"}}",
                          CLASS_NAME, domainText(domain), typeHash, escaped(content));
        commandlog::debug(debugLog, "{}: Current registered contentHandler (core): {}",
                          "agent::multiprocess::CmdSendSerializedContent::EventReceiver::process",
                          m_registry != nullptr ? m_registry->toString() : std::string("null"));
    }
    if (m_registry == nullptr) {
        return;
    }
    // Content from another process: a failure stays with this item. The handlers report
    // undecodable bytes and their own exceptions through the throttled log.
    util::Result result;
    try {
        m_failureLog.updateEnabled();
        // An item that does not decode is lost: a warning, through the throttle.
        result = m_registry->callSerialized(static_cast<int>(domain), typeHash, content,
                                            &m_failureLog, std::source_location::current(),
                                            util::Log::LEVEL_WARNING);
    } catch (...) {
        if (m_failureLog.updateEnabled() != 0) {
            util::Log::logUnexpectedException(&m_failureLog, CLASS_NAME);
        }
        return;
    }
    if (result.isError()) {
        commandlog::debug(debugLog, "{}: Failed to process received event - {}", CLASS_NAME,
                          result.message());
    }
}

util::Result CmdSendSerializedContent::CommandSender::send(ContentDomain domain,
                                                           std::size_t typeHash,
                                                           std::string&& content)
{
    static constexpr const char* FUNCTION =
        "agent::multiprocess::CmdSendSerializedContent::CommandSender::send";
    if (m_queue == nullptr) {
        return {};
    }
    if (content.empty()) {
        return util::Result(fmt::format("{}: Serialization failed for content ID({}) and type "
                                        "hash({}) - Serialized string is empty",
                                        FUNCTION, domainText(domain), typeHash));
    }
    auto event = std::make_unique<Event>(domain, typeHash, std::move(content));
    util::Log* debugLog = m_debugLogger.getLog();
    if (util::Log::isLoggable(debugLog, util::Log::LEVEL_DEBUG)) {
        commandlog::debug(debugLog, "{}: Try sending event: {}", FUNCTION, event->describe());
    }
    if (!m_queue->push(std::move(event))) {
        return util::Result(fmt::format("{}: Failed to put event to command queue!", FUNCTION));
    }
    return {};
}

} // namespace agent::multiprocess
