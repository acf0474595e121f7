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

SubPath* Correlation::lookUpForCall(HTrelline path, PathAccessGuard& guard, const char* apiName,
                                   bool& result)
{
    SubPath* subPath = m_accessor->accessPath(*this, path, guard, apiName);
    result = subPath != nullptr;
    return subPath != nullptr && !subPath->isIgnored() ? subPath : nullptr;
}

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
    attributes.eraseIf([&](const Attribute& attribute) {
        if (attribute.isValid()) {
            return false;
        }
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "{}({}): Invalid attribute ({}), skipping", apiName,
                                    subPath->getDebugString(), attribute.toLogString());
        }
        return true;
    });
    if (attributes.empty()) {
        return {true, true};
    }
    return {false, false};
}

template <typename Attributes, typename Add>
bool Correlation::addAttributeSet(HTrelline path, Attributes& attributes,
                                  const AttributeOperation& op, bool enabled, Add&& add)
{
    PathAccessGuard guard;
    SubPath* subPath = nullptr;
    if (const auto [stop, result] =
            prepareAttributes(path, attributes, op.apiName, enabled, guard, subPath);
        stop) {
        return result;
    }
    std::string success;
    if (debugOn(m_debugFlags)) {
        success = fmt::format(fmt::runtime(op.successText), subPath->getDebugString(),
                              attributes.toString());
    }
    const util::Result added = add(*subPath, attributes);
    if (added.isError()) {
        reportAttributeFailure(subPath, op, added);
        return false;
    }
    if (!success.empty()) {
        util::Log::logMessage(&m_log, util::Log::LEVEL_DEBUG, success.c_str());
    }
    return true;
}

void Correlation::reportAttributeFailure(SubPath* subPath, const AttributeOperation& op,
                                         const util::Result& error)
{
    if (op.failureText == nullptr) {
        return;
    }
    if (op.failureAsWarning ? !shallLogWarning() : !m_debugFlags.logPath.get()) {
        return;
    }
    const int level = op.failureAsWarning ? util::Log::LEVEL_WARNING : util::Log::LEVEL_DEBUG;
    if (op.nodeText) {
        util::Log::logFormatted(&m_log, level, fmt::runtime(op.failureText),
                                subPath->getDebugString(),
                                currentNodeText(subPath, op.nextNodeForm), error.message());
    } else {
        util::Log::logFormatted(&m_log, level, fmt::runtime(op.failureText),
                                subPath->getDebugString(), error.message());
    }
}

bool Correlation::addNextNodeResourceAttributes(HTrelline path, ResourceAttributes& attributes)
{
    static constexpr AttributeOperation OP{
        "addNextNodeResourceAttributes",
        "addNextNodeResourceAttribute: {}, added attributes ({})",
        "addNextNodeResourceAttribute: path {}, {}: Failed to add attributes to the next node: {}",
        true, true, true};
    return addAttributeSet(path, attributes, OP, m_config.current().resourceAttributes,
                           [](SubPath& p, const ResourceAttributes& a) {
                               return p.addNextNodeResourceAttributes(a);
                           });
}

bool Correlation::addCurrentNodeResourceAttributes(HTrelline path,
                                                   ResourceAttributes& attributes)
{
    static constexpr AttributeOperation OP{
        "addCurrentNodeResourceAttributes",
        "addCurrentNodeResourceAttributes: {}, added attributes ({})",
        "addCurrentNodeResourceAttributes: {}, {}: Failed to add attributes to the current "
        "node: {}",
        false, false, true};
    return addAttributeSet(path, attributes, OP, m_config.current().resourceAttributes,
                           [](SubPath& p, const ResourceAttributes& a) {
                               return p.addCurrentNodeResourceAttributes(a);
                           });
}

bool Correlation::addTopNodeResourceAttributes(HTrelline path, ResourceAttributes& attributes)
{
    static constexpr AttributeOperation OP{
        "addTopNodeResourceAttributes", "addTopNodeResourceAttributes: {}, added attributes {}",
        "addTopNodeResourceAttributes: path {}: Failed to add attributes to this/parent path "
        "root node: {}",
        false, false, false};
    return addAttributeSet(path, attributes, OP, m_config.current().resourceAttributes,
                           [](SubPath& p, const ResourceAttributes& a) {
                               return p.addRootNodeResourceAttributes(a);
                           });
}

bool Correlation::addNextNodeSpanAttributes(HTrelline path, SpanAttributes& attributes)
{
    static constexpr AttributeOperation OP{"addNextNodeSpanAttributes",
                                           "addNextNodeSpanAttributes: {}, added attributes ({})",
                                           nullptr, false, true, false};
    return addAttributeSet(path, attributes, OP, m_config.current().spanAttributes,
                           [](SubPath& p, const SpanAttributes& a) {
                               return p.addNextNodeSpanAttributes(a);
                           });
}

bool Correlation::addCurrentNodeSpanAttributes(HTrelline path, SpanAttributes& attributes)
{
    static constexpr AttributeOperation OP{
        "addCurrentNodeSpanAttributes", "addCurrentNodeSpanAttributes: {}, added attributes ({})",
        "addCurrentNodeSpanAttributes: {}, {}: Failed to add attributes to the current node: {}",
        true, false, true};
    return addAttributeSet(path, attributes, OP, m_config.current().spanAttributes,
                           [](SubPath& p, const SpanAttributes& a) {
                               return p.addCurrentNodeSpanAttributes(a);
                           });
}

template <typename Add>
bool Correlation::addSingleAttribute(HTrelline path, const util::HashableString& key,
                                     const CaptureValue& value, const AttributeOperation& op,
                                     Add&& add)
{
    if (const auto [stop, result] = checkHandle(path); stop) {
        return result;
    }
    if (!m_config.current().resourceAttributes) {
        return true;
    }
    PathAccessGuard guard;
    bool result = false;
    SubPath* subPath = lookUpForCall(path, guard, op.apiName, result);
    if (subPath == nullptr) {
        return result;
    }
    if (!Attribute::isValidKey(key) || !value.isValid()) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "{}({}): Invalid attribute key or value", op.apiName,
                                    subPath->getDebugString());
        }
        return false;
    }
    std::string success;
    if (debugOn(m_debugFlags)) {
        success = fmt::format(fmt::runtime(op.successText), subPath->getDebugString(),
                              logging::getEscapedText(key.bytes()));
    }
    const util::Result added = add(*subPath);
    if (added.isError()) {
        reportAttributeFailure(subPath, op, added);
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
    static constexpr AttributeOperation OP{
        "addNextNodeResourceAttribute", "addNextNodeResourceAttribute: {}, added attribute '{}'",
        "addNextNodeResourceAttribute: path {}, {}: Failed to add an attribute to the next "
        "node: {}",
        true, true, true};
    return addSingleAttribute(path, key, value, OP, [&](SubPath& p) {
        return p.addNextNodeResourceAttribute(key, value);
    });
}

bool Correlation::addCurrentNodeResourceAttribute(HTrelline path,
                                                  const util::HashableString& key,
                                                  const CaptureValue& value)
{
    static constexpr AttributeOperation OP{
        "addCurrentNodeResourceAttribute",
        "addCurrentNodeResourceAttribute: {}, added attribute '{}'",
        "addCurrentNodeResourceAttribute: {}, {}: Failed to add an attribute to the current "
        "open node: {}",
        false, false, true};
    return addSingleAttribute(path, key, value, OP, [&](SubPath& p) {
        return p.addCurrentNodeResourceAttribute(key, value);
    });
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
    bool result = false;
    SubPath* subPath = lookUpForCall(path, guard, "addNextNodeResolvableSpanAttribute", result);
    if (subPath == nullptr) {
        return result;
    }
    subPath->addNextNodeResolvableSpanAttribute(HostnameItem{key, hostname});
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
    bool result = false;
    SubPath* subPath = lookUpForCall(path, guard, "appendCurrentNodeSpanEvent", result);
    if (subPath == nullptr) {
        return result;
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
    bool result = false;
    SubPath* subPath = lookUpForCall(path, guard, "addSpanLinkToCurrentNode", result);
    if (subPath == nullptr) {
        return result;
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
    bool result = false;
    SubPath* subPath = lookUpForCall(path, guard, "appendCurrentNodeSpanLink", result);
    if (subPath == nullptr) {
        return result;
    }
    return subPath->appendCurrentNodeSpanLink(*this, link);
}

bool Correlation::setNextNodeSpanKind(HTrelline path, std::int32_t kind)
{
    if (checkHandle(path).first) {
        return false;
    }
    PathAccessGuard guard;
    bool result = false;
    SubPath* subPath = lookUpForCall(path, guard, "setNextNodeSpanKind", result);
    if (subPath == nullptr) {
        return result;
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
    bool result = false;
    SubPath* subPath = lookUpForCall(path, guard, "setNextNodeCustomService", result);
    if (subPath == nullptr) {
        return result;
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
