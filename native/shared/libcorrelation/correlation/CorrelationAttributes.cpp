// Resource and span attributes of nodes, sub-paths and the process, and the events a sensor
// records on the running node.

#include <correlation/Correlation.h>

#include <correlation/LoggingFacilities.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <util/Log.h>
#include <util/detail/SpinLockWord.h>

#include <fmt/format.h>

namespace correlation {

namespace {

bool debugOn(const CorrelationDebugFlags& flags)
{
    return flags.logPath.get() || flags.logAttachmentCreation.get();
}

} // namespace

std::string Correlation::currentNodeText(SubPath* path, bool nextNodeForm)
{
    std::string text = path->currentNodeDebugText(*this);
    if (text.empty()) {
        return nextNodeForm ? "no current open node" : "NODE: no current open node";
    }
    return text;
}

template <typename Attributes>
std::pair<bool, bool> Correlation::prepareAttributes(HTrelline path, Attributes& attributes,
                                                     const char* apiName, bool enabled,
                                                     PathAccessGuard& guard, SubPath*& subPath)
{
    if (const auto [stop, result] = checkHandle(path); stop) {
        return {true, result};
    }
    if (!enabled) {
        return {true, true};
    }
    subPath = m_accessor->accessPath(*this, path, guard, apiName);
    if (subPath == nullptr) {
        return {true, false};
    }
    if (subPath->isIgnored()) {
        return {true, true};
    }
    attributes.removeIf([&](const util::HashableString& key, const CaptureValue& value) {
        if (Attributes::isValid(key, value)) {
            return false;
        }
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "{}({}): Invalid attribute ({}), skipping", apiName,
                                    subPath->getDebugString(), Attributes::entryText(key, value));
        }
        return true;
    });
    if (attributes.empty()) {
        return {true, true};
    }
    return {false, false};
}

bool Correlation::addNextNodeResourceAttributes(HTrelline path, ResourceAttributes& attributes)
{
    PathAccessGuard guard;
    SubPath* subPath = nullptr;
    if (const auto [stop, result] =
            prepareAttributes(path, attributes, "addNextNodeResourceAttributes",
                              m_config.current().resourceAttributes, guard, subPath);
        stop) {
        return result;
    }
    std::string success;
    if (debugOn(m_debugFlags)) {
        success = fmt::format("addNextNodeResourceAttribute: {}, added attributes ({})",
                              subPath->getDebugString(), attributes.toString());
    }
    const util::Result added = subPath->addNextNodeResourceAttributes(attributes);
    if (added.isError()) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "addNextNodeResourceAttribute: path {}, {}: Failed to add "
                                    "attributes to the next node: {}",
                                    subPath->getDebugString(), currentNodeText(subPath, true),
                                    added.message());
        }
        return false;
    }
    if (!success.empty()) {
        util::Log::logMessage(&m_log, util::Log::LEVEL_DEBUG, success.c_str());
    }
    return true;
}

bool Correlation::addCurrentNodeResourceAttributes(HTrelline path,
                                                   ResourceAttributes& attributes)
{
    PathAccessGuard guard;
    SubPath* subPath = nullptr;
    if (const auto [stop, result] =
            prepareAttributes(path, attributes, "addCurrentNodeResourceAttributes",
                              m_config.current().resourceAttributes, guard, subPath);
        stop) {
        return result;
    }
    std::string success;
    if (debugOn(m_debugFlags)) {
        success = fmt::format("addCurrentNodeResourceAttributes: {}, added attributes ({})",
                              subPath->getDebugString(), attributes.toString());
    }
    const util::Result added = subPath->addCurrentNodeResourceAttributes(attributes);
    if (added.isError()) {
        if (m_debugFlags.logPath.get()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "addCurrentNodeResourceAttributes: {}, {}: Failed to add "
                                    "attributes to the current node: {}",
                                    subPath->getDebugString(), currentNodeText(subPath, false),
                                    added.message());
        }
        return false;
    }
    if (!success.empty()) {
        util::Log::logMessage(&m_log, util::Log::LEVEL_DEBUG, success.c_str());
    }
    return true;
}

bool Correlation::addTopNodeResourceAttributes(HTrelline path, ResourceAttributes& attributes)
{
    PathAccessGuard guard;
    SubPath* subPath = nullptr;
    if (const auto [stop, result] =
            prepareAttributes(path, attributes, "addTopNodeResourceAttributes",
                              m_config.current().resourceAttributes, guard, subPath);
        stop) {
        return result;
    }
    std::string success;
    if (debugOn(m_debugFlags)) {
        success = fmt::format("addTopNodeResourceAttributes: {}, added attributes {}",
                              subPath->getDebugString(), attributes.toString());
    }
    const util::Result added = subPath->addRootNodeResourceAttributes(attributes);
    if (added.isError()) {
        if (m_debugFlags.logPath.get()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "addTopNodeResourceAttributes: path {}: Failed to add "
                                    "attributes to this/parent path root node: {}",
                                    subPath->getDebugString(), added.message());
        }
        return false;
    }
    if (!success.empty()) {
        util::Log::logMessage(&m_log, util::Log::LEVEL_DEBUG, success.c_str());
    }
    return true;
}

bool Correlation::addNextNodeSpanAttributes(HTrelline path, SpanAttributes& attributes)
{
    PathAccessGuard guard;
    SubPath* subPath = nullptr;
    if (const auto [stop, result] =
            prepareAttributes(path, attributes, "addNextNodeSpanAttributes",
                              m_config.current().spanAttributes, guard, subPath);
        stop) {
        return result;
    }
    std::string success;
    if (debugOn(m_debugFlags)) {
        success = fmt::format("addNextNodeSpanAttributes: {}, added attributes ({})",
                              subPath->getDebugString(), attributes.toString());
    }
    if (subPath->addNextNodeSpanAttributes(attributes).isError()) {
        return false;
    }
    if (!success.empty()) {
        util::Log::logMessage(&m_log, util::Log::LEVEL_DEBUG, success.c_str());
    }
    return true;
}

bool Correlation::addCurrentNodeSpanAttributes(HTrelline path, SpanAttributes& attributes)
{
    PathAccessGuard guard;
    SubPath* subPath = nullptr;
    if (const auto [stop, result] =
            prepareAttributes(path, attributes, "addCurrentNodeSpanAttributes",
                              m_config.current().spanAttributes, guard, subPath);
        stop) {
        return result;
    }
    std::string success;
    if (debugOn(m_debugFlags)) {
        success = fmt::format("addCurrentNodeSpanAttributes: {}, added attributes ({})",
                              subPath->getDebugString(), attributes.toString());
    }
    const util::Result added = subPath->addCurrentNodeSpanAttributes(attributes);
    if (added.isError()) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "addCurrentNodeSpanAttributes: {}, {}: Failed to add "
                                    "attributes to the current node: {}",
                                    subPath->getDebugString(), currentNodeText(subPath, false),
                                    added.message());
        }
        return false;
    }
    if (!success.empty()) {
        util::Log::logMessage(&m_log, util::Log::LEVEL_DEBUG, success.c_str());
    }
    return true;
}

bool Correlation::addNextNodeResourceAttribute(HTrelline path, const util::HashableString& key,
                                               const CaptureValue& value)
{
    if (const auto [stop, result] = checkHandle(path); stop) {
        return result;
    }
    if (!m_config.current().resourceAttributes) {
        return true;
    }
    PathAccessGuard guard;
    SubPath* subPath =
        m_accessor->accessPath(*this, path, guard, "addNextNodeResourceAttribute");
    if (subPath == nullptr) {
        return false;
    }
    if (subPath->isIgnored()) {
        return true;
    }
    if (!ResourceAttributes::isValid(key, value)) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "addNextNodeResourceAttribute({}): Invalid attribute key or "
                                    "value",
                                    subPath->getDebugString());
        }
        return false;
    }
    std::string success;
    if (debugOn(m_debugFlags)) {
        success = fmt::format("addNextNodeResourceAttribute: {}, added attribute '{}'",
                              subPath->getDebugString(), logging::getEscapedText(key.bytes()));
    }
    const util::Result added = subPath->addNextNodeResourceAttribute(key, value);
    if (added.isError()) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "addNextNodeResourceAttribute: path {}, {}: Failed to add an "
                                    "attribute to the next node: {}",
                                    subPath->getDebugString(), currentNodeText(subPath, true),
                                    added.message());
        }
        return false;
    }
    if (!success.empty()) {
        util::Log::logMessage(&m_log, util::Log::LEVEL_DEBUG, success.c_str());
    }
    return true;
}

bool Correlation::addCurrentNodeResourceAttribute(HTrelline path,
                                                  const util::HashableString& key,
                                                  const CaptureValue& value)
{
    if (const auto [stop, result] = checkHandle(path); stop) {
        return result;
    }
    if (!m_config.current().resourceAttributes) {
        return true;
    }
    PathAccessGuard guard;
    SubPath* subPath =
        m_accessor->accessPath(*this, path, guard, "addCurrentNodeResourceAttribute");
    if (subPath == nullptr) {
        return false;
    }
    if (subPath->isIgnored()) {
        return true;
    }
    if (!ResourceAttributes::isValid(key, value)) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "addCurrentNodeResourceAttribute({}): Invalid attribute key "
                                    "or value",
                                    subPath->getDebugString());
        }
        return false;
    }
    std::string success;
    if (debugOn(m_debugFlags)) {
        success = fmt::format("addCurrentNodeResourceAttribute: {}, added attribute '{}'",
                              subPath->getDebugString(), logging::getEscapedText(key.bytes()));
    }
    const util::Result added = subPath->addCurrentNodeResourceAttribute(key, value);
    if (added.isError()) {
        if (m_debugFlags.logPath.get()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "addCurrentNodeResourceAttribute: {}, {}: Failed to add an "
                                    "attribute to the current open node: {}",
                                    subPath->getDebugString(), currentNodeText(subPath, false),
                                    added.message());
        }
        return false;
    }
    if (!success.empty()) {
        util::Log::logMessage(&m_log, util::Log::LEVEL_DEBUG, success.c_str());
    }
    return true;
}

bool Correlation::addNextNodeResolvableSpanAttribute(HTrelline path,
                                                     const util::HashableString& key,
                                                     const util::HashableString& hostname)
{
    // Without a resolver cache to consult, every host name waits for its resolution on the
    // next node; the node processing resolves it later.
    if (const auto [stop, result] = checkHandle(path); stop) {
        return false;
    }
    PathAccessGuard guard;
    SubPath* subPath =
        m_accessor->accessPath(*this, path, guard, "addNextNodeResolvableSpanAttribute");
    if (subPath == nullptr) {
        return false;
    }
    if (subPath->isIgnored()) {
        return true;
    }
    subPath->addNextNodeResolvableSpanAttribute(ResolvableSpanAttribute{key, hostname});
    subPath->setSendDelayRounds(static_cast<std::uint8_t>(
        std::min<std::uint32_t>(m_config.current().unresolvedHostNameDelayRounds, 50)));
    return true;
}

util::Result Correlation::addProcessResourceAttributes(const ResourceAttributes& attributes)
{
    util::detail::SpinWordGuard lock(m_processAttributesLock);
    if (m_processAttributesSerialized) {
        return util::Result("Failed to add process level resource attributes to correlation: "
                            "Attributes were already serialized");
    }
    return m_processAttributes.addAll(attributes);
}

ResourceAttributes Correlation::processResourceAttributes() const
{
    util::detail::SpinWordGuard lock(m_processAttributesLock);
    return m_processAttributes;
}

void Correlation::setResourceAttributes(SubPathResourceAttributes::List&& attributes)
{
    m_subPathResourceAttributes->set(std::move(attributes));
}

bool Correlation::appendCurrentNodeSpanEvent(HTrelline path, SpanEvent* event)
{
    if (const auto [stop, result] = checkHandle(path); stop) {
        return result;
    }
    PathAccessGuard guard;
    SubPath* subPath = m_accessor->accessPath(*this, path, guard, "appendCurrentNodeSpanEvent");
    if (subPath == nullptr) {
        return false;
    }
    if (subPath->isIgnored()) {
        return true;
    }
    if (event == nullptr || event->hasEmptyName()) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "appendCurrentNodeSpanEvent: SpanEvent name is empty {}",
                                    subPath->getDebugString());
        }
        return false;
    }
    return subPath->appendCurrentNodeSpanEvent(*this, *event);
}

bool Correlation::addSpanLinkToCurrentNode(HTrelline path, SpanLink& link)
{
    if (const auto [stop, result] = checkHandle(path); stop) {
        return result;
    }
    if (!link.isValid()) {
        return false;
    }
    PathAccessGuard guard;
    SubPath* subPath = m_accessor->accessPath(*this, path, guard, "addSpanLinkToCurrentNode");
    if (subPath == nullptr) {
        return false;
    }
    if (subPath->isIgnored()) {
        return true;
    }
    return subPath->addSpanLinkToCurrentNode(*this, link);
}

bool Correlation::appendCurrentNodeSpanLink(HTrelline path, SpanLink& link)
{
    if (const auto [stop, result] = checkHandle(path); stop) {
        return result;
    }
    if (!link.hasSpanId() || !link.hasTraceId()) {
        return false;
    }
    PathAccessGuard guard;
    SubPath* subPath = m_accessor->accessPath(*this, path, guard, "appendCurrentNodeSpanLink");
    if (subPath == nullptr) {
        return false;
    }
    if (subPath->isIgnored()) {
        return true;
    }
    return subPath->appendCurrentNodeSpanLink(*this, link);
}

bool Correlation::setNextNodeSpanKind(HTrelline path, std::int32_t kind)
{
    if (checkHandle(path).first) {
        return false;
    }
    PathAccessGuard guard;
    SubPath* subPath = m_accessor->accessPath(*this, path, guard, "setNextNodeSpanKind");
    if (subPath == nullptr) {
        return false;
    }
    if (subPath->isIgnored()) {
        return true;
    }
    subPath->setNextNodeSpanKind(*this, kind);
    return true;
}

bool Correlation::setNextNodeCustomService(HTrelline path, const util::HashableString& value)
{
    if (const auto [stop, result] = checkHandle(path); stop) {
        return result;
    }
    PathAccessGuard guard;
    SubPath* subPath = m_accessor->accessPath(*this, path, guard, "setNextNodeCustomService");
    if (subPath == nullptr) {
        return false;
    }
    if (subPath->isIgnored()) {
        return true;
    }
    subPath->setNextNodeCustomService(value);
    if (debugOn(m_debugFlags)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                "setNextNodeCustomService: {}, customService: {}",
                                subPath->getDebugString(), logging::getCapturedStringText(value));
    }
    return true;
}

} // namespace correlation
