#pragma once

// What the steps of one resource attribute collection share: the purpose of the collection,
// the descriptor every add carries, the sink over the two attribute containers (each takes what
// it keeps: the realm set ignores source and priority, the storage the insert mode), and the
// context a collection hands to its steps.

#include <agent/resourceattributes/CollectFor.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <resourceattributes/ResourceAttributeStorageBuilder.h>
#include <util/KeyValueList.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace agent {
class IAgentModule;
} // namespace agent

namespace agent::resourceattributes {

using ::resourceattributes::Domain;
using ::resourceattributes::Source;

struct AttributeDescriptor {
    Domain domain;
    Realm realm;
    std::uint8_t priority;
    Source source;
};

/// The CCSID of every value the collection produces itself.
inline constexpr std::uint16_t UTF8_CCSID = 1209;

class AttributeSink {
public:
    virtual ~AttributeSink() = default;
    /// Whether the sink took the value.
    virtual bool add(const std::string& key, const basics::string::EncodedString& value,
                     const AttributeDescriptor& descriptor, InsertMode mode) = 0;
    /// Adds only while the sink holds no value for the key.
    virtual bool addIfAbsent(const std::string& key, const basics::string::EncodedString& value,
                             const AttributeDescriptor& descriptor) = 0;

protected:
    AttributeSink() = default;
    AttributeSink(const AttributeSink&) = default;
    AttributeSink& operator=(const AttributeSink&) = default;
};

/// Predefined values go to the primary table, customer-defined ones to the secondary table.
class SetSink final : public AttributeSink {
public:
    explicit SetSink(ResourceAttributes& set) noexcept : m_set(set) {}
    bool add(const std::string& key, const basics::string::EncodedString& value,
             const AttributeDescriptor& descriptor, InsertMode mode) override;
    bool addIfAbsent(const std::string& key, const basics::string::EncodedString& value,
                     const AttributeDescriptor& descriptor) override;

private:
    ResourceAttributes& m_set;
};

/// Keeps every record with its full descriptor.
class StorageSink final : public AttributeSink {
public:
    explicit StorageSink(::resourceattributes::ResourceAttributeStorageBuilder& builder) noexcept
        : m_builder(builder)
    {
    }
    bool add(const std::string& key, const basics::string::EncodedString& value,
             const AttributeDescriptor& descriptor, InsertMode mode) override;
    bool addIfAbsent(const std::string& key, const basics::string::EncodedString& value,
                     const AttributeDescriptor& descriptor) override;

private:
    ::resourceattributes::ResourceAttributeStorageBuilder& m_builder;
};

/// One collection as its steps see it.
struct CollectionContext {
    AttributeSink& sink;
    /// After the fall-back of a disabled identification collection to Enrichment.
    CollectFor purpose;
    IAgentModule& agent;
    util::RuntimeConfig& runtime;
    /// The agent log, for warnings.
    util::Log* log;
    /// The log of the debug lines; null while they are off.
    util::Log* debug;
};

/// Adds every element of a parsed multi-value (as "zq.security_context" holds) with addValue;
/// true when there was at least one element.
bool addValueList(AttributeSink& sink, const std::string& key, const util::AttributeValue& values,
                  std::uint16_t ccsid, const AttributeDescriptor& descriptor);

/// "zq.security_context": its parsed list (no percent decoding); any other key: the value once,
/// keepExisting. True when the sink took something.
bool addAttribute(AttributeSink& sink, const std::string& key, std::string_view value,
                  const AttributeDescriptor& descriptor);

} // namespace agent::resourceattributes
