// Span and resource attributes of a path's nodes: key/value lists, string arrays and records.

#include <technology/python/tracing/PythonCorrelation.h>
#include <technology/python/tracing/PythonCorrelationRecordParser.h>

#include <technology/python/PythonAgentFlags.h>

#include <correlation/CaptureValue.h>
#include <correlation/Correlation.h>
#include <correlation/node/Attributes.h>
#include <util/AgentLog.h>
#include <util/ccsid/Ccsid.h>
#include <util/http/HeaderRedaction.h>

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace technology::python::tracing {

namespace {

/// The policy of every add here: a later value for a key replaces the earlier one.
template <typename Attributes>
constexpr auto kReplaceExisting = Attributes::Overwrite;

// Guards strlen, which must not be given a null pointer. Callers can pass a null text on together
// with length 0.
std::size_t attributeTextLength(const char* text) noexcept
{
    return text == nullptr ? 0 : std::strlen(text);
}

// The checks guard the formatting only; the arguments themselves are evaluated at the call, before
// the flag is read. Null flags mean no debug lines, and the flag is asked before the log level.
template <typename... Args>
void attributeDebugLine(const PythonAgentFlags* flags, util::AgentLog* log,
                        fmt::format_string<Args...> format, Args&&... args) noexcept
{
    if (flags != nullptr && flags->debugPythonLogCorrelation.get() &&
        util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, format, std::forward<Args>(args)...);
    }
}

/// Whether the caller's array can be walked for `count` texts; else one warning.
bool acceptsTextArray(util::AgentLog* log, const char* const* texts, std::size_t count,
                      const char* operation)
{
    // A null array with count 0 passes as an empty list, while null with count 3 is refused.
    // Exactly 65536 texts are accepted and 65537 are not. A caller's -1 turned into size_t is the
    // largest value of that type and fails here too, before any element is read.
    if ((texts == nullptr && count != 0) || count > PythonCorrelation::MAX_ATTRIBUTE_TEXTS) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "{}: {} array of {} texts refused", operation,
                                    texts == nullptr ? "null" : "oversized", count);
        }
        return false;
    }
    return true;
}

} // namespace

// Defined here and not in the header, so other source files can link only against the two
// instantiations below; a further container type needs its own line there. Later pairs win: the
// list a, 1, a, 2 leaves a with the value 2. Failing pairs are not reported to the caller, who can
// only look at whether the container is empty.
template <typename Attributes>
void PythonCorrelation::addAttributes(Attributes& attributes, const char* const* keyValues,
                                      std::size_t count) const
{
    if (!acceptsTextArray(log, keyValues, count, "PythonCorrelation::addAttributes")) {
        return;
    }
    // Pairs only: a last key without its value is never read past.
    for (std::size_t i = 0; i < count; i += 2) {
        const char* key = keyValues[i];
        // With count 3 the second round has i = 2: the key is read from position 2, and as 3 < 3
        // is false the value becomes null. The pair is then skipped below without touching
        // position 3.
        const char* value = i + 1 < count ? keyValues[i + 1] : nullptr;
        if (key == nullptr || value == nullptr) {
            attributeDebugLine(flags, log,
                               "PythonCorrelation::addAttributes: invalid key or value");
            continue;
        }
        // An empty key is the attribute's exception: that pair fails, the others still go in.
        bool added = false;
        // The try block encloses a single pair, so a std::runtime_error leaves added at false and
        // the loop goes on. Other kinds of exception still leave the method.
        try {
            added = !attributes
                         .add(convertString(key, std::strlen(key)),
                              correlation::CaptureValue(convertString(value, std::strlen(value))),
                              kReplaceExisting<Attributes>)
                         .isError();
        } catch (const std::runtime_error&) {
        }
        if (!added) {
            // The value goes through redactTraceText first, because attribute values can carry
            // URLs with user information or query values.
            attributeDebugLine(flags, log,
                               "PythonCorrelation::addAttributes: Cannot add attribute {} : {}",
                               key, util::http::redactTraceText(value));
        }
    }
}

template void PythonCorrelation::addAttributes(correlation::SpanAttributes&, const char* const*,
                                               std::size_t) const;
template void PythonCorrelation::addAttributes(correlation::ResourceAttributes&, const char* const*,
                                               std::size_t) const;

// Static and given the core as an argument, so that the free function addRecordAttributeToNode can
// share it with the methods.
void PythonCorrelation::addSpanAttributesToNode(correlation::Correlation& core, HTrelline path,
                                                correlation::SpanAttributes& attributes,
                                                NodeTarget target)
{
    // Comes before the target is looked at, so an empty container returns quietly even with an
    // invalid target.
    if (attributes.empty()) {
        return;
    }
    // There is no default case: a number outside the enumerators, such as 7 cast from a plain
    // integer, matches nothing and reaches the throw below, just as TOP_NODE does through its
    // break.
    switch (target) {
    case NodeTarget::CURRENT_NODE:
        (void)core.addCurrentNodeSpanAttributes(path, attributes);
        return;
    case NodeTarget::NEXT_NODE:
        (void)core.addNextNodeSpanAttributes(path, attributes);
        return;
    case NodeTarget::TOP_NODE:
        break;
    }
    throw std::runtime_error("Invalid node target for span attribute");
}

void PythonCorrelation::addNodeSpanAttributes(HTrelline path, const char* const* keyValues,
                                              std::size_t count, NodeTarget target)
{
    correlation::SpanAttributes attributes;
    addAttributes(attributes, keyValues, count);
    addSpanAttributesToNode(*correlation, path, attributes, target);
}

void PythonCorrelation::addNextNodeResourceAttributes(HTrelline path, const char* const* keyValues,
                                                      std::size_t count, NodeTarget target)
{
    correlation::ResourceAttributes attributes;
    addAttributes(attributes, keyValues, count);
    // All pairs may have been skipped or refused. Returning here spares the core an empty call and
    // also means that a bad target throws only when there is something to add.
    if (attributes.empty()) {
        return;
    }
    bool added = false;
    switch (target) {
    case NodeTarget::CURRENT_NODE:
        added = correlation->addCurrentNodeResourceAttributes(path, attributes);
        break;
    case NodeTarget::NEXT_NODE:
        added = correlation->addNextNodeResourceAttributes(path, attributes);
        break;
    case NodeTarget::TOP_NODE:
        added = correlation->addTopNodeResourceAttributes(path, attributes);
        break;
    // The enum has a fixed underlying type and can hold values without an enumerator, so this case
    // is reachable. Unlike for span attributes, TOP_NODE is valid here.
    default:
        throw std::runtime_error("Invalid node target for resource attribute");
    }
    if (!added) {
        attributeDebugLine(
            flags, log, "PythonCorrelation::addNextNodeResourceAttributes: Cannot add attributes");
    }
}

void PythonCorrelation::addNodeSpanStringArrayAttribute(HTrelline path, const char* key,
                                                        const char* const* values,
                                                        std::size_t count, NodeTarget target)
{
    static constexpr const char* kOperation = "PythonCorrelation::addNodeSpanStringArrayAttribute";
    // Has to precede the strlen on the key further down.
    if (key == nullptr) {
        attributeDebugLine(flags, log, "{}: No attribute name", kOperation);
        return;
    }
    // The array check runs first, so an oversized count is refused before reserve would try to
    // allocate for it. Count 0 passes that check and ends here without a warning.
    if (!acceptsTextArray(log, values, count, kOperation) || count == 0) {
        return;
    }
    std::vector<correlation::CaptureValue> elements;
    elements.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // A null text becomes an empty element and keeps its place, so a, null, b gives three
        // elements and the positions still match the caller's array.
        elements.emplace_back(convertStringPyLim(values[i], attributeTextLength(values[i]),
                                                 LIMIT_SPAN_ATTRIBUTE_VALUE));
    }
    correlation::SpanAttributes attributes;
    // The key is cut to the standard limit, the elements above to the span-attribute value limit.
    // elements is moved from here and must not be used afterwards.
    const util::Result added = attributes.add(
        correlation::Attribute(convertString(key, std::strlen(key)), std::move(elements)),
        kReplaceExisting<correlation::SpanAttributes>);
    if (added.isError()) {
        return;
    }
    addSpanAttributesToNode(*correlation, path, attributes, target);
}

namespace {

// Shared by the record and record-array methods, which differ only in the kind they pass.
void addRecordAttributeToNode(correlation::Correlation& core, HTrelline path, const char* key,
                              const char* json, NodeTarget target, detail::RecordKind kind)
{
    correlation::SpanAttributes attributes;
    // Parsing takes place while the argument of add is evaluated, before the node is touched. If
    // the parser throws, the local container is dropped and the node stays as it was.
    const util::Result added = attributes.add(
        detail::parseRecordAttribute(core, attributeTextLength(key), key, json, kind),
        kReplaceExisting<correlation::SpanAttributes>);
    if (added.isError()) {
        return;
    }
    PythonCorrelation::addSpanAttributesToNode(core, path, attributes, target);
}

} // namespace

void PythonCorrelation::addNodeSpanRecordAttribute(HTrelline path, const char* key,
                                                   const char* json, NodeTarget target)
{
    addRecordAttributeToNode(*correlation, path, key, json, target, detail::RecordKind::RECORD);
}

void PythonCorrelation::addNodeSpanRecordArrayAttribute(HTrelline path, const char* key,
                                                        const char* json, NodeTarget target)
{
    // RECORD_ARRAY makes the parser expect a JSON array of objects at the top, where RECORD
    // expects a single object.
    addRecordAttributeToNode(*correlation, path, key, json, target,
                             detail::RecordKind::RECORD_ARRAY);
}

} // namespace technology::python::tracing
