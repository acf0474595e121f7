#include <correlation/node/Attributes.h>

#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/HostnameResolvableAttachment.h>

#include <basics/hash/MurmurHash.h>
#include <basics/string/EncodedString.h>
#include <basics/string/EncodedStringView.h>
#include <basics/string/Hex.h>
#include <util/StringFunctions.h>
#include <util/ccsid/Ccsid.h>
#include <util/encoding/convert/Convert.h>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace correlation {

namespace {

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

/// The items' texts, separated by ", ", between `open` and `close`.
template <typename Items, typename ItemText>
std::string joinedText(const Items& items, const ItemText& itemText, char open, char close)
{
    std::string text(1, open);
    bool first = true;
    for (const auto& item : items) {
        if (!first) {
            text += ", ";
        }
        first = false;
        text += itemText(item);
    }
    text += close;
    return text;
}

} // namespace

Attribute::Attribute(util::HashableString&& key, CaptureValue&& value)
    : m_key(std::move(key)), m_value(std::move(value))
{
    if (!isValidKey(m_key)) {
        throw std::runtime_error("Attribute(): Attribute key must not be empty");
    }
}

Attribute::Attribute(const util::HashableString& key, const CaptureValue& value)
    : m_key(key), m_value(value)
{
    if (!isValidKey(m_key)) {
        throw std::runtime_error("Attribute(): Attribute key must not be empty");
    }
}

Attribute::Attribute(const util::HashableString& key, std::vector<Attribute>&& list) : m_key(key)
{
    if (!isValidKey(m_key)) {
        throw std::runtime_error("Attribute(): Attribute key must not be empty");
    }
    if (list.empty()) {
        throw std::runtime_error("Attribute(): Empty attribute lists are not supported");
    }
    m_list = std::make_unique<std::vector<Attribute>>(std::move(list));
}

Attribute::Attribute(const util::HashableString& key, std::vector<std::vector<Attribute>>&& lists)
    : m_key(key)
{
    if (!isValidKey(m_key)) {
        throw std::runtime_error("Attribute(): Attribute key must not be empty");
    }
    if (lists.empty()) {
        throw std::runtime_error("Attribute(): empty arrays of attribute lists are not supported");
    }
    for (const std::vector<Attribute>& list : lists) {
        if (list.empty()) {
            throw std::runtime_error("Attribute(): empty attribute sublists are not supported");
        }
    }
    m_lists = std::make_unique<std::vector<std::vector<Attribute>>>(std::move(lists));
}

Attribute::Attribute(const util::HashableString& key, std::vector<CaptureValue>&& values)
    : m_key(key)
{
    if (!isValidKey(m_key)) {
        throw std::runtime_error("Attribute(): Attribute key must not be empty");
    }
    if (values.empty()) {
        throw std::runtime_error("Attribute(): empty arrays are not supported");
    }
    const instrumentation::core::CaptureType type = values.front().getType();
    for (const CaptureValue& value : values) {
        if (!value.isValid()) {
            std::string text;
            value.toJsonString(text);
            throw std::runtime_error(fmt::format("Attribute(): Value is invalid ({})", text));
        }
        if (value.getType() != type) {
            throw std::runtime_error("Attribute(): All values in array must have the same type");
        }
    }
    m_arrayType = type;
    m_array = std::move(values);
}

Attribute::Attribute(const Attribute& other)
    : m_key(other.m_key), m_value(other.m_value), m_arrayType(other.m_arrayType),
      m_array(other.m_array),
      m_list(other.m_list ? std::make_unique<std::vector<Attribute>>(*other.m_list) : nullptr),
      m_lists(other.m_lists ? std::make_unique<std::vector<std::vector<Attribute>>>(*other.m_lists)
                            : nullptr)
{
}

Attribute& Attribute::operator=(const Attribute& other)
{
    if (this != &other) {
        Attribute copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool Attribute::isValidKey(const util::HashableString& key) noexcept
{
    return !key.empty() && key.ccsid() != 0 && !key.unavailable();
}

bool Attribute::isValid() const noexcept
{
    using namespace instrumentation::core;
    if (!isValidKey(m_key)) {
        return false;
    }
    if (m_value.isValid()) {
        return true;
    }
    if (m_array && !m_array->empty() && m_arrayType != CAPTURE_TYPE_UNDEFINED &&
        m_arrayType != CAPTURE_TYPE_NULL) {
        return true;
    }
    if (m_list) {
        return !m_list->empty();
    }
    return m_lists && !m_lists->empty();
}

namespace {

void appendAttributeList(std::string& out, const std::vector<Attribute>& list)
{
    out += '{';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        list[i].toJsonString(out);
    }
    out += '}';
}

} // namespace

void Attribute::toJsonString(std::string& out) const
{
    out += '"';
    out += m_key.bytes();
    out += "\": ";
    if (m_list) {
        appendAttributeList(out, *m_list);
    } else if (m_lists) {
        out += '[';
        for (std::size_t i = 0; i < m_lists->size(); ++i) {
            if (i > 0) {
                out += ", ";
            }
            appendAttributeList(out, (*m_lists)[i]);
        }
        out += ']';
    } else if (m_array) {
        out += '[';
        for (std::size_t i = 0; i < m_array->size(); ++i) {
            if (i > 0) {
                out += ", ";
            }
            (*m_array)[i].toJsonString(out);
        }
        out += ']';
    } else {
        m_value.toJsonString(out);
    }
}

std::string Attribute::toJsonString() const
{
    std::string out;
    toJsonString(out);
    return out;
}

std::string Attribute::toLogString() const
{
    std::string text = fmt::format("'{}': ", logging::getEscapedText(m_key.bytes()));
    const auto attributeText = [](const Attribute& attribute) { return attribute.toLogString(); };
    if (m_list) {
        text += joinedText(*m_list, attributeText, '{', '}');
    } else if (m_lists) {
        text += joinedText(
            *m_lists,
            [&](const std::vector<Attribute>& list) {
                return joinedText(list, attributeText, '{', '}');
            },
            '[', ']');
    } else if (m_array) {
        text += joinedText(*m_array, valueText, '[', ']');
    } else {
        text += valueText(m_value);
    }
    return text;
}

std::uint64_t Attribute::hash() const noexcept
{
    constexpr std::uint64_t prime = 0x100000001b3ULL;
    std::uint64_t h = m_key.getHash();
    const auto mixValue = [&h](const CaptureValue& value) {
        h = h * prime ^ static_cast<std::uint64_t>(value.getType());
        if (value.hasString()) {
            h = h * prime ^ value.getString().getHash();
        }
    };
    mixValue(m_value);
    if (m_array) {
        for (const CaptureValue& value : *m_array) {
            mixValue(value);
        }
    }
    const auto mixList = [&h](const std::vector<Attribute>& list) {
        for (const Attribute& attribute : list) {
            h = h * prime ^ attribute.hash();
        }
    };
    if (m_list) {
        mixList(*m_list);
    }
    if (m_lists) {
        for (const std::vector<Attribute>& list : *m_lists) {
            h = h * prime ^ list.size();
            mixList(list);
        }
    }
    return h;
}

template <typename Tag>
util::Result AttributesImpl<Tag>::add(Attribute attribute, OverwritePolicy policy)
{
    if (m_map.size() >= MAX_ATTRIBUTES_PER_NODE) {
        return util::Result(
            "A maximum number of attributes per node is reached, attribute was not added");
    }
    // One lookup: the attribute is moved into a new entry only when its key is missing.
    const auto [it, inserted] = m_map.try_emplace(attribute.getKey(), std::move(attribute));
    if (!inserted && policy == OverwritePolicy::Overwrite) {
        it->second = std::move(attribute);
    }
    return {};
}

template <typename Tag>
void AttributesImpl<Tag>::takeMissing(AttributesImpl& other, std::size_t limit)
{
    for (auto it = other.m_map.begin(); it != other.m_map.end() && m_map.size() < limit;) {
        if (m_map.find(it->first) != m_map.end()) {
            ++it;
            continue;
        }
        // The entry changes maps as it is, key, attribute and all.
        m_map.insert(other.m_map.extract(it++));
    }
}

template <typename Tag>
util::Result AttributesImpl<Tag>::add(util::HashableString key, CaptureValue value,
                                      OverwritePolicy policy)
{
    return add(Attribute(std::move(key), std::move(value)), policy);
}

template <typename Tag>
util::Result AttributesImpl<Tag>::addAll(AttributesImpl&& other, OverwritePolicy policy)
{
    if (other.m_map.empty()) {
        return {};
    }
    if (m_map.size() + other.m_map.size() >= MAX_ATTRIBUTES_PER_NODE) {
        return util::Result("Adding attributes might exceed the per-node attribute limit, no "
                            "attribute was added");
    }
    for (auto it = other.m_map.begin(); it != other.m_map.end();) {
        auto own = m_map.find(it->first);
        if (own == m_map.end()) {
            m_map.insert(other.m_map.extract(it++));
            continue;
        }
        if (policy == OverwritePolicy::Overwrite) {
            // The replaced attribute goes back to the source, under the same key.
            std::swap(own->second, it->second);
        }
        ++it;
    }
    return {};
}

template <typename Tag>
util::Result AttributesImpl<Tag>::addAll(const AttributesImpl& other, OverwritePolicy policy)
{
    for (const auto& [key, attribute] : other.m_map) {
        if (m_map.size() >= MAX_ATTRIBUTES_PER_NODE) {
            return util::Result("Attribute limit reached, not adding any more attributes");
        }
        auto own = m_map.find(key);
        if (own == m_map.end()) {
            m_map.emplace(key, attribute);
        } else if (policy == OverwritePolicy::Overwrite) {
            own->second = attribute;
        }
    }
    return {};
}

template <typename Tag>
const Attribute* AttributesImpl<Tag>::find(const util::HashableString& key) const
{
    auto it = m_map.find(key);
    return it != m_map.end() ? &it->second : nullptr;
}

template <typename Tag>
Attribute* AttributesImpl<Tag>::find(const util::HashableString& key)
{
    auto it = m_map.find(key);
    return it != m_map.end() ? &it->second : nullptr;
}

template <typename Tag>
std::string AttributesImpl<Tag>::toString() const
{
    return joinedText(
        m_map, [](const auto& entry) { return entry.second.toLogString(); }, '{', '}');
}

template class AttributesImpl<ResourceAttributeTag>;
template class AttributesImpl<SpanAttributeTag>;

AttributeKeySet AttributeKeySet::create(std::int32_t agentType)
{
    struct Known {
        const char* key;
        std::int32_t valueKind;
        std::int32_t scope;
    };
    static constexpr Known KNOWN[] = {
        {"db.cosmosdb.request_charge", NUMERIC, 1},
        {"aws.xray.trace_id", IDENTIFYING, ALL_SCOPES},
        {"aws.request_id", IDENTIFYING, ALL_SCOPES},
    };
    AttributeKeySet set;
    for (const Known& known : KNOWN) {
        set.insert(util::HashableString(known.key), known.valueKind, known.scope);
        if (agentType == 2) {
            // These agents hand their keys over in UTF-16LE.
            basics::string::EncodedString converted;
            if (util::encoding::convert::tryTo(basics::string::EncodedStringView(
                                                   std::string_view(known.key), util::ccsid::UTF8),
                                               util::ccsid::UTF16LE, converted) == 0 &&
                !converted.empty()) {
                set.insert(util::HashableString(std::move(converted)), known.valueKind,
                           known.scope);
            }
        }
    }
    return set;
}

void AttributeKeySet::insert(util::HashableString key, std::int32_t valueKind, std::int32_t scope)
{
    for (const Entry& entry : m_entries) {
        if (entry.key.keyEquals(key)) {
            return;
        }
    }
    m_entries.push_back(Entry{std::move(key), valueKind, scope});
}

template <typename Tag>
void AttributeKeySet::mergeNumericValues(std::int32_t scope, AttributesImpl<Tag>& target,
                                         const AttributesImpl<Tag>& source) const
{
    for (const Entry& entry : m_entries) {
        if (entry.valueKind != NUMERIC || (entry.scope != ALL_SCOPES && entry.scope != scope)) {
            continue;
        }
        Attribute* into = target.find(entry.key);
        const Attribute* from = source.find(entry.key);
        if (into != nullptr && from != nullptr) {
            into->m_value = into->m_value + from->m_value;
        }
    }
}

template <typename Tag>
void AttributeKeySet::removeKeys(AttributesImpl<Tag>& attributes) const
{
    for (const Entry& entry : m_entries) {
        attributes.erase(entry.key);
    }
}

template <typename Tag>
std::uint64_t AttributeKeySet::hashStringValues(const AttributesImpl<Tag>& attributes) const
{
    std::uint64_t hash = 0;
    for (const Entry& entry : m_entries) {
        if (entry.valueKind != IDENTIFYING) {
            continue;
        }
        const Attribute* attribute = attributes.find(entry.key);
        if (attribute == nullptr || !attribute->getValue().hasString()) {
            continue;
        }
        const std::string_view text = attribute->getValue().getString().bytes();
        const std::uint64_t textHash =
            basics::hash::murmurHash64A(text.data(), text.size(), basics::hash::MURMUR_SEED);
        std::array<std::uint8_t, 16> words{};
        for (std::size_t i = 0; i < 8; ++i) {
            words[i] = static_cast<std::uint8_t>(hash >> (8 * i));
            words[8 + i] = static_cast<std::uint8_t>(textHash >> (8 * i));
        }
        hash = basics::hash::murmurHash64A(words.data(), words.size(), basics::hash::MURMUR_SEED);
    }
    return hash;
}

template void AttributeKeySet::mergeNumericValues(std::int32_t, SpanAttributes&,
                                                  const SpanAttributes&) const;
template void AttributeKeySet::mergeNumericValues(std::int32_t, ResourceAttributes&,
                                                  const ResourceAttributes&) const;
template void AttributeKeySet::removeKeys(SpanAttributes&) const;
template void AttributeKeySet::removeKeys(ResourceAttributes&) const;
template std::uint64_t AttributeKeySet::hashStringValues(const SpanAttributes&) const;
template std::uint64_t AttributeKeySet::hashStringValues(const ResourceAttributes&) const;

std::string SpanEvent::toString() const
{
    return fmt::format("{{\"name\": \"{}\", \"time\": {}, \"attributes\": {}}}",
                       logging::getEscapedText(name.bytes()), absoluteTime, attributes.toString());
}

std::string SpanEvent::toAppendString() const
{
    return fmt::format("{{\"timestamp\": \"{}us\", \"name\": \"{}\", \"attributeCount\": {}}}",
                       logging::roundHalfEven(time, 1000), logging::getEscapedText(name.bytes()),
                       attributes.size());
}

HostnameItem::HostnameItem(util::HashableString keyText, const util::HashableString& name)
    : key(std::move(keyText))
{
    std::string lowered = name.text();
    if (util::ccsid::isASCIIorUTF8(name.ccsid())) {
        util::toLowerAsciiInPlace(lowered);
    }
    hostname =
        util::HashableString(basics::string::EncodedString(std::move(lowered), name.ccsid()), 0);
    hostname.setTruncated(name.truncated());
}

void HostnameItem::clear() noexcept
{
    key.clear();
    hostname.clear();
    resolution.reset();
}

std::string HostnameItem::toString() const
{
    if (resolution == nullptr) {
        return fmt::format("'{}': {} (unresolved)", logging::getEscapedText(key.bytes()),
                           logging::getCapturedStringText(hostname));
    }
    return fmt::format("'{}': {} ({})", logging::getEscapedText(key.bytes()),
                       logging::getCapturedStringText(hostname), ipContainerText(resolution.get()));
}

bool isInPropagationList(const util::HashableString& key,
                         const std::unordered_set<std::string>& propagationSet)
{
    if (util::ccsid::isASCIIorUTF8(key.ccsid())) {
        return propagationSet.contains(key.text());
    }
    basics::string::EncodedString converted;
    if (util::encoding::convert::tryTo(basics::string::EncodedStringView(key.bytes(), key.ccsid()),
                                       util::ccsid::UTF8, converted) != 0) {
        return false;
    }
    return propagationSet.contains(std::string(converted.bytes()));
}

} // namespace correlation
