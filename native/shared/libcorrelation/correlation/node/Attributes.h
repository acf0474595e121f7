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
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace protostream::vostrelan::brev::proto::common::v1 {
class AttributeKeyValueEncoder;
}
namespace protostream::vostrelan::brev::proto::trace::v1::Span {
class EventEncoder;
class LinkEncoder;
} // namespace protostream::vostrelan::brev::proto::trace::v1::Span
namespace util {
class IpContainer;
class Log;
} // namespace util

namespace correlation {

class Link;

/// One named value of the trace model: a single value, an array of values of one type, an
/// attribute list, or an array of attribute lists. Exactly one shape is filled; readers test
/// them in that order: list, array of lists, array, single value.
class Attribute {
public:
    Attribute() = default;
    /// A single value; the value is not checked (isValid() tells).
    Attribute(util::HashableString&& key, CaptureValue&& value);
    Attribute(const util::HashableString& key, const CaptureValue& value);
    /// An attribute list; it must not be empty.
    Attribute(const util::HashableString& key, std::vector<Attribute>&& list);
    /// An array of attribute lists; neither it nor any sublist may be empty.
    Attribute(const util::HashableString& key, std::vector<std::vector<Attribute>>&& lists);
    /// An array: not empty, every element valid and of the first element's type.
    Attribute(const util::HashableString& key, std::vector<CaptureValue>&& values);
    // Each constructor throws std::runtime_error with its reason and leaves nothing behind.

    Attribute(const Attribute& other);
    Attribute(Attribute&& other) noexcept = default;
    Attribute& operator=(const Attribute& other);
    Attribute& operator=(Attribute&& other) noexcept = default;
    ~Attribute() = default;

    /// Text not empty, a CCSID, not marked unavailable.
    static bool isValidKey(const util::HashableString& key) noexcept;

    const util::HashableString& getKey() const noexcept { return m_key; }
    const CaptureValue& getValue() const noexcept { return m_value; }
    instrumentation::core::CaptureType getArrayType() const noexcept { return m_arrayType; }
    /// The array's values; engaged for arrays only (a moved-from array stays engaged, empty).
    const std::optional<std::vector<CaptureValue>>& getArray() const noexcept { return m_array; }
    /// The attribute list, or null.
    const std::vector<Attribute>* getList() const noexcept { return m_list.get(); }
    /// The array of attribute lists, or null.
    const std::vector<std::vector<Attribute>>* getListArray() const noexcept
    {
        return m_lists.get();
    }

    bool isValid() const noexcept;
    /// Appends the attribute as JSON-like text (texts as they are, unescaped).
    void toJsonString(std::string& out) const;
    std::string toJsonString() const;
    /// The attribute for the log: texts by length, hash and CCSID only, never their content.
    std::string toLogString() const;
    /// A hash over the key, the types and the string values, for telling sets apart.
    std::uint64_t hash() const noexcept;

    /// Writes the attribute into the trace-protocol element the caller opened.
    void encode(protostream::vostrelan::brev::proto::common::v1::AttributeKeyValueEncoder& encoder,
                util::Log& log) const;

private:
    friend class AttributeKeySet;

    util::HashableString m_key;
    CaptureValue m_value;
    instrumentation::core::CaptureType m_arrayType = instrumentation::core::CAPTURE_TYPE_UNDEFINED;
    std::optional<std::vector<CaptureValue>> m_array;
    std::unique_ptr<std::vector<Attribute>> m_list;
    std::unique_ptr<std::vector<std::vector<Attribute>>> m_lists;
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

/// The most attributes one set (a node's, a span's, a resource's) holds.
inline constexpr std::size_t MAX_ATTRIBUTES_PER_NODE = 64;

/// An attribute set of one kind (the tag keeps span and resource sets apart): at most one
/// attribute per key, at most MAX_ATTRIBUTES_PER_NODE of them.
template <typename Tag>
class AttributesImpl {
public:
    using Map = std::unordered_map<util::HashableString, Attribute, HashableStringKeyHash,
                                   HashableStringKeyEqual>;

    /// What an add does with a key the set holds already.
    enum class OverwritePolicy : std::int32_t {
        Overwrite = 0,    ///< the new attribute replaces the old one
        KeepExisting = 1, ///< the old one stays; the new one is dropped without error
    };
    static constexpr OverwritePolicy Overwrite = OverwritePolicy::Overwrite;
    static constexpr OverwritePolicy KeepExisting = OverwritePolicy::KeepExisting;

    AttributesImpl() = default;
    AttributesImpl(const AttributesImpl&) = default;
    AttributesImpl& operator=(const AttributesImpl&) = default;
    AttributesImpl(AttributesImpl&& other) noexcept : m_map(std::move(other.m_map))
    {
        other.m_map.clear();
    }
    AttributesImpl& operator=(AttributesImpl&& other) noexcept
    {
        if (this != &other) {
            m_map = std::move(other.m_map);
            other.m_map.clear();
        }
        return *this;
    }
    void swap(AttributesImpl& other) noexcept { m_map.swap(other.m_map); }

    /// A full set refuses every attribute, whether or not it holds the key.
    util::Result add(Attribute attribute, OverwritePolicy policy = Overwrite);
    /// Builds the single-value attribute (std::runtime_error for an invalid key), then adds it.
    util::Result add(util::HashableString key, CaptureValue value,
                     OverwritePolicy policy = Overwrite);
    /// All or nothing: refused when the two sizes add up to the limit. Takes the entries it
    /// adds from `other`; what stays there are the entries this set did not take (kept keys)
    /// or the ones it replaced (overwritten keys).
    util::Result addAll(AttributesImpl&& other, OverwritePolicy policy = Overwrite);
    /// Entry by entry until the set is full; the entries added before stay.
    util::Result addAll(const AttributesImpl& other, OverwritePolicy policy = Overwrite);

    /// Moves the entries of `other` whose keys this set lacks into it, in `other`'s order, while
    /// this set holds fewer than `limit` entries; the entries stay what they were (no copy).
    /// What this set did not take stays in `other`.
    void takeMissing(AttributesImpl& other, std::size_t limit);

    /// Removes every attribute for which pred(attribute) is true; returns how many.
    template <typename Pred>
    std::size_t eraseIf(Pred&& pred)
    {
        return std::erase_if(m_map, [&pred](const auto& entry) { return pred(entry.second); });
    }
    bool erase(const util::HashableString& key) { return m_map.erase(key) != 0; }

    bool empty() const noexcept { return m_map.empty(); }
    std::size_t size() const noexcept { return m_map.size(); }
    const Map& entries() const noexcept { return m_map; }
    typename Map::const_iterator begin() const noexcept { return m_map.begin(); }
    typename Map::const_iterator end() const noexcept { return m_map.end(); }
    const Attribute* find(const util::HashableString& key) const;
    Attribute* find(const util::HashableString& key);
    void clear() noexcept { m_map.clear(); }

    /// "{'key': value, ...}" for the log; texts by length and hash only.
    std::string toString() const;

private:
    Map m_map;
};

template <typename Tag>
void swap(AttributesImpl<Tag>& a, AttributesImpl<Tag>& b) noexcept
{
    a.swap(b);
}

/// The fixed keys whose values aggregation adds up (numeric) or tells calls apart by
/// (identifying strings).
class AttributeKeySet {
public:
    static constexpr std::int32_t NUMERIC = 0;
    static constexpr std::int32_t IDENTIFYING = 1;
    /// The scope of a key that every aggregation applies.
    static constexpr std::int32_t ALL_SCOPES = 2;

    struct Entry {
        util::HashableString key;
        std::int32_t valueKind = NUMERIC;
        std::int32_t scope = ALL_SCOPES;
    };

    /// The agent's key set: every key in UTF-8, and for agent type 2 also in UTF-16LE.
    static AttributeKeySet create(std::int32_t agentType);

    /// Adds a key (a second entry for an equal key is ignored).
    void insert(util::HashableString key, std::int32_t valueKind, std::int32_t scope);
    const std::vector<Entry>& entries() const noexcept { return m_entries; }

    /// For every numeric key of the scope (or of all scopes) that both sets hold: the target's
    /// value becomes the sum of both values (kept when their types differ).
    template <typename Tag>
    void mergeNumericValues(std::int32_t scope, AttributesImpl<Tag>& target,
                            const AttributesImpl<Tag>& source) const;
    /// Erases every key of the set from the attributes.
    template <typename Tag>
    void removeKeys(AttributesImpl<Tag>& attributes) const;
    /// The identity hash over the text values of the identifying keys present, in the set's
    /// order; 0 when none is present. Values that are not texts are left out.
    template <typename Tag>
    std::uint64_t hashStringValues(const AttributesImpl<Tag>& attributes) const;

private:
    std::vector<Entry> m_entries; // a handful of keys: a list keeps the order fixed
};

/// Whether an attribute key is in the configured span-attribute propagation list (UTF-8
/// texts). Keys in other character sets are converted to UTF-8 first; a key that does not
/// convert never matches.
bool isInPropagationList(const util::HashableString& key,
                         const std::unordered_set<std::string>& propagationSet);

using ResourceAttributes = AttributesImpl<ResourceAttributeTag>;
using SpanAttributes = AttributesImpl<SpanAttributeTag>;

extern template class AttributesImpl<ResourceAttributeTag>;
extern template class AttributesImpl<SpanAttributeTag>;

/// A named, timestamped record on a node's span.
struct SpanEvent {
    /// The absolute time of an event whose span has not placed it yet.
    static constexpr std::uint64_t UNSET_TIME = ~std::uint64_t{0};

    util::HashableString name;
    std::int64_t time = 0; // nanoseconds from the path's start once added
    SpanAttributes attributes;
    /// Nanoseconds since the Unix epoch, set when the event is copied into its span.
    std::uint64_t absoluteTime = UNSET_TIME;

    /// Writes the event message of the span export: the time once set, the name in UTF-8 and
    /// the valid attributes. A name that does not convert to UTF-8 is logged (warning) and
    /// ends the event after its time; an invalid attribute is logged and left out.
    void serialize(protostream::vostrelan::brev::proto::trace::v1::Span::EventEncoder& encoder,
                   util::Log& log) const;
    /// {"name": "<name>", "time": <absolute time>, "attributes": {<attribute texts>}}.
    std::string toString() const;
    /// {"timestamp": "<relative time>us", "name": "<name>", "attributeCount": <n>}: the line
    /// logged when the event is appended to a node.
    std::string toAppendString() const;

    /// Empty text, hash 0, CCSID 0 and not marked unavailable.
    bool hasEmptyName() const noexcept
    {
        return name.empty() && name.hash() == 0 && name.ccsid() == 0 && !name.unavailable();
    }
};

/// A link from a node's span to a span of another trace.
struct SpanLink {
    /// The link id lives in the low 27 bits of a link's link-id word.
    static constexpr std::uint32_t LINK_ID_MASK = 0x7ffffff;

    std::array<std::uint8_t, 16> traceId{};
    std::array<std::uint8_t, 8> spanId{};
    /// The linked span's tracestate; empty for none.
    std::string traceState{};
    SpanAttributes attributes{};
    /// The linked tag's link id (the low 27 bits of its link-id word), when hasLinkId.
    std::int32_t linkId = 0;
    bool hasLinkId = false;

    bool hasTraceId() const noexcept;
    bool hasSpanId() const noexcept;
    /// Neither id is all zero.
    bool isValid() const noexcept { return hasTraceId() && hasSpanId(); }
    /// The ids a link names, its link id and its tracestate (the text the link kept whole, else
    /// the other vendors' entries); of a W3C link also its W3C ids where they differ from the
    /// agent's own ("trace.alternate_id", "span.alternate_parent_id").
    static SpanLink fromLink(const Link& link);
    /// Copies every attribute of the set into the link's (a key the link holds takes the new
    /// value).
    void addAttributes(const SpanAttributes& set);
    /// Writes the Span.Link message; invalid attributes are logged and left out.
    void encode(protostream::vostrelan::brev::proto::trace::v1::Span::LinkEncoder& encoder,
                util::Log& log) const;
    /// The sub-path form of the link: "trace.id", "span.id", "tracestate" and "attributes",
    /// each only when set. Empty for a link without any of them.
    std::vector<Attribute> toAttributeMap() const;
    /// {"traceId": .., "spanId": .., "tracestate": .., "linkId": .., "attributeCount": n}, the
    /// ids, text and link id only when set.
    std::string toShortString() const;
    /// {"traceId": .., "spanId": .., "tracestate": .., "linkId": .., "attributes": {..}}: the
    /// ids only with a trace id.
    std::string toDebugString() const;
};

namespace span {
/// The "span.links" attribute of a node's links (an array of their sub-path forms, links
/// without any part left out); null for no link.
std::optional<Attribute> spanLinksAttribute(const std::vector<SpanLink>& links);
} // namespace span

/// A span attribute whose value is the addresses of a host name still to be resolved: the
/// name (lower-cased), the attribute's key and, once the resolver answered, its resolution.
struct HostnameItem {
    HostnameItem() = default;
    /// Lower-cases the name (ASCII A to Z).
    HostnameItem(util::HashableString key, const util::HashableString& hostname);

    util::HashableString key;
    util::HashableString hostname;
    std::shared_ptr<const util::IpContainer> resolution;

    void clear() noexcept;
    /// "'key': 'host' (addresses, port: p)", or "(unresolved)"; the host by length and hash.
    std::string toString() const;
};

} // namespace correlation
