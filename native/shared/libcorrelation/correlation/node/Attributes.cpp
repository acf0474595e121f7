#include <correlation/node/Attributes.h>

#include <correlation/LoggingFacilities.h>

#include <basics/string/Hex.h>

#include <fmt/format.h>

#include <algorithm>

namespace correlation {

namespace {

bool allZero(const std::uint8_t* bytes, std::size_t size) noexcept
{
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

std::string valueText(const CaptureValue& value)
{
    if (value.hasString()) {
        return logging::getCapturedStringText(value.getString());
    }
    if (value.getType() == instrumentation::core::CAPTURE_TYPE_STRING) {
        return "(no text)";
    }
    return logging::getCaptureValueString(value);
}

} // namespace

std::uint64_t Attribute::hash() const noexcept
{
    std::uint64_t h = m_key.getHash();
    for (const CaptureValue& value : m_values) {
        h = h * 0x100000001b3ULL ^ static_cast<std::uint64_t>(value.getType());
        if (value.hasString()) {
            h = h * 0x100000001b3ULL ^ value.getString().getHash();
        }
    }
    return h;
}

template <typename Tag>
bool AttributesImpl<Tag>::isValid(const util::HashableString& key,
                                  const CaptureValue& value) noexcept
{
    return !key.empty() && value.isValid();
}

template <typename Tag>
util::Result AttributesImpl<Tag>::add(util::HashableString key, CaptureValue value)
{
    auto it = m_map.find(key);
    if (it != m_map.end()) {
        it->second = std::move(value);
        return {};
    }
    if (m_map.size() + 1 >= MAX_ATTRIBUTES_PER_NODE) {
        return util::Result(
            "Adding attributes might exceed the per-node attribute limit, no attribute was added");
    }
    m_map.emplace(std::move(key), std::move(value));
    return {};
}

template <typename Tag>
util::Result AttributesImpl<Tag>::addAll(const AttributesImpl& other)
{
    std::size_t added = 0;
    for (const auto& [key, value] : other.m_map) {
        if (m_map.find(key) == m_map.end()) {
            ++added;
        }
    }
    if (m_map.size() + added >= MAX_ATTRIBUTES_PER_NODE) {
        return util::Result(
            "Adding attributes might exceed the per-node attribute limit, no attribute was added");
    }
    for (const auto& [key, value] : other.m_map) {
        m_map.insert_or_assign(key, value);
    }
    return {};
}

template <typename Tag>
std::size_t AttributesImpl<Tag>::removeIf(
    const std::function<bool(const util::HashableString&, const CaptureValue&)>& pred)
{
    return std::erase_if(m_map, [&pred](const auto& entry) {
        return pred(entry.first, entry.second);
    });
}

template <typename Tag>
const CaptureValue* AttributesImpl<Tag>::find(const util::HashableString& key) const
{
    auto it = m_map.find(key);
    return it != m_map.end() ? &it->second : nullptr;
}

template <typename Tag>
std::string AttributesImpl<Tag>::entryText(const util::HashableString& key,
                                           const CaptureValue& value)
{
    return fmt::format("'{}': {}", logging::getEscapedText(key.bytes()), valueText(value));
}

template <typename Tag>
std::string AttributesImpl<Tag>::toString() const
{
    std::string text = "{";
    bool first = true;
    for (const auto& [key, value] : m_map) {
        if (!first) {
            text += ", ";
        }
        first = false;
        text += entryText(key, value);
    }
    text += "}";
    return text;
}

template class AttributesImpl<ResourceAttributeTag>;
template class AttributesImpl<SpanAttributeTag>;

std::string SpanEvent::toString() const
{
    return fmt::format("SpanEvent(name={}, time={}, attributes={})",
                       logging::getEscapedText(name.bytes()), time, attributes.toString());
}

bool SpanLink::hasTraceId() const noexcept
{
    return !allZero(traceId.data(), traceId.size());
}

bool SpanLink::hasSpanId() const noexcept
{
    return !allZero(spanId.data(), spanId.size());
}

std::string SpanLink::toString() const
{
    return fmt::format("SpanLink(traceId={}, spanId={}, {}attributes={})",
                       basics::string::toHex(std::string_view(reinterpret_cast<const char*>(traceId.data()), traceId.size())),
                       basics::string::toHex(std::string_view(reinterpret_cast<const char*>(spanId.data()), spanId.size())),
                       traceState.empty() ? std::string()
                                          : fmt::format("tracestate='{}', ", traceState),
                       attributes.toString());
}

std::string ResolvableSpanAttribute::toString() const
{
    return fmt::format("'{}': {} (unresolved)", logging::getEscapedText(key.bytes()),
                       logging::getCapturedStringText(hostname));
}

} // namespace correlation
