#pragma once

#include <basics/string/EncodedString.h>
#include <resourceattributes/ResourceAttributeStorage.h>

#include <memory>

namespace util {
class Log;
} // namespace util

namespace resourceattributes {

/// The storage while it is being filled, with the log of its warnings.
class ResourceAttributeStorageBuilder {
public:
    explicit ResourceAttributeStorageBuilder(util::Log* log) : m_log(log) {}

    /// Converts the value to UTF-8 first; a value that cannot be converted is refused (false)
    /// with a warning, and the builder stays usable.
    bool add(Domain domain, const std::string& key, Realm realm,
             const basics::string::EncodedString& value, std::uint8_t priority, Source source);
    /// False when the key is stored; else adds it customer-defined, priority 0, from the
    /// central configuration's enrichment.
    bool addIfAbsent(const std::string& key, Realm realm,
                     const basics::string::EncodedString& value);

    const ResourceAttributeStorage& storage() const noexcept { return m_storage; }

private:
    friend std::shared_ptr<ResourceAttributeStorage>
    makeSharedStorage(ResourceAttributeStorageBuilder& builder);

    ResourceAttributeStorage m_storage;
    util::Log* m_log;
};

/// Moves the filled storage into a new shared object; the builder's storage is empty after.
std::shared_ptr<ResourceAttributeStorage>
makeSharedStorage(ResourceAttributeStorageBuilder& builder);

} // namespace resourceattributes
