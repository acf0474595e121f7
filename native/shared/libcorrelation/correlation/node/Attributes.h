#pragma once

// Key-value attributes of nodes and paths: resource attributes (what a node ran in) and span
// attributes (what the call did), a span event and a span link.

#include <correlation/CaptureValue.h>

#include <util/HashableString.h>
#include <util/Result.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace protostream::vostrelan::brev::proto::common::v1 {
class AttributeKeyValueEncoder;
}
namespace util {
class Log;
}

namespace correlation {

class Link;

/// One resource attribute with its values, as the agent lists them for all sub-paths.
class Attribute {
public:
    Attribute(util::HashableString key, std::vector<CaptureValue> values)
        : m_key(std::move(key)), m_values(std::move(values))
    {
    }
    const util::HashableString& key() const noexcept { return m_key; }
    const std::vector<CaptureValue>& values() const noexcept { return m_values; }
    /// A hash over the key and the string values (other values count by type).
    std::uint64_t hash() const noexcept;
    /// Writes the attribute into the trace-protocol element the caller opened, as an array
    /// of its values.
    void encode(protostream::vostrelan::brev::proto::common::v1::AttributeKeyValueEncoder& encoder,
                util::Log& log) const;

private:
    util::HashableString m_key;
    std::vector<CaptureValue> m_values;
};

struct ResourceAttributeTag {};
struct SpanAttributeTag {};

struct HashableStringKeyHash {
    std::size_t operator()(const util::HashableString& key) const noexcept
    {
        return static_cast<std::size_t>(util::hash_value(key));
    }
};
struct HashableStringKeyEqual {
    bool operator()(const util::HashableString& a, const util::HashableString& b) const noexcept
    {
        return a.keyEquals(b);
    }
};

/// The per-node attribute limit: a set never reaches it.
inline constexpr std::size_t MAX_ATTRIBUTES_PER_NODE = 64;

/// An attribute set of one kind: key to value, at most MAX_ATTRIBUTES_PER_NODE - 1 entries.
template <typename Tag>
class AttributesImpl {
public:
    using Map = std::unordered_map<util::HashableString, CaptureValue, HashableStringKeyHash,
                                   HashableStringKeyEqual>;

    /// Key not empty and value valid.
    static bool isValid(const util::HashableString& key, const CaptureValue& value) noexcept;

    /// Adds or replaces one entry; a new key that would reach the limit is refused.
    util::Result add(util::HashableString key, CaptureValue value);
    /// Adds every entry of the other set, or none when the sum would reach the limit.
    util::Result addAll(const AttributesImpl& other);
    /// Removes the entries for which pred(key, value) is true; returns how many.
    std::size_t removeIf(
        const std::function<bool(const util::HashableString&, const CaptureValue&)>& pred);

    bool empty() const noexcept { return m_map.empty(); }
    std::size_t size() const noexcept { return m_map.size(); }
    const Map& entries() const noexcept { return m_map; }
    const CaptureValue* find(const util::HashableString& key) const;
    void clear() noexcept { m_map.clear(); }

    /// "{'key': value, ...}"; string values appear by length and hash only.
    std::string toString() const;
    static std::string entryText(const util::HashableString& key, const CaptureValue& value);

private:
    Map m_map;
};

using ResourceAttributes = AttributesImpl<ResourceAttributeTag>;
using SpanAttributes = AttributesImpl<SpanAttributeTag>;

extern template class AttributesImpl<ResourceAttributeTag>;
extern template class AttributesImpl<SpanAttributeTag>;

/// A named, timestamped record on a node's span.
struct SpanEvent {
    util::HashableString name;
    std::int64_t time = 0; // nanoseconds from the path's start once added
    SpanAttributes attributes;

    /// Empty text, hash 0, CCSID 0 and not marked unavailable.
    bool hasEmptyName() const noexcept
    {
        return name.empty() && name.hash() == 0 && name.ccsid() == 0 && !name.unavailable();
    }
    std::string toString() const;
};

/// A link from a node's span to a span of another trace.
struct SpanLink {
    std::array<std::uint8_t, 16> traceId{};
    std::array<std::uint8_t, 8> spanId{};
    /// The linked span's tracestate; empty for none.
    std::string traceState{};
    SpanAttributes attributes{};

    bool hasTraceId() const noexcept;
    bool hasSpanId() const noexcept;
    /// Neither id is all zero.
    bool isValid() const noexcept { return hasTraceId() && hasSpanId(); }
    /// The ids a link names and its tracestate (the text the link kept whole, else the other
    /// vendors' entries); of a W3C link also its W3C ids where they differ from the agent's own
    /// ("trace.alternate_id", "span.alternate_parent_id").
    static SpanLink fromLink(const Link& link);
    std::string toString() const;
};

/// The record of a span attribute whose value is a host name still to be resolved.
struct ResolvableSpanAttribute {
    util::HashableString key;
    util::HashableString hostname;
    std::string toString() const;
};

} // namespace correlation
