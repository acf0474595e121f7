/*
 * Fills a storage with values of any encoding by converting each to UTF-8 on the way in, and
 * finally hands the storage over as a shared object. Both add functions end in the storage's own
 * add, which can still refuse an empty key or value.
 */
#include <resourceattributes/ResourceAttributeStorageBuilder.h>

#include <resourceattributes/AttributeTable.h>
#include <util/Log.h>

namespace resourceattributes {

bool ResourceAttributeStorageBuilder::add(Domain domain, const std::string& key, Realm realm,
                                          const basics::string::EncodedString& value,
                                          std::uint8_t priority, Source source)
{
    const std::optional<std::string> utf8 = utf8TextOf(value);
    if (!utf8) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "Cannot convert resource attribute '{}' to UTF8: '{}'", key,
                                    value.text());
        }
        return false;
    }
    return m_storage.add(domain, key, realm, *utf8, priority, source);
}

bool ResourceAttributeStorageBuilder::addIfAbsent(const std::string& key, Realm realm,
                                                  const basics::string::EncodedString& value)
{
    // Looks at the key alone: a record of another realm or source also keeps the new value out.
    if (m_storage.contains(key)) {
        return false;
    }
    return add(Domain::customerDefined, key, realm, value, 0, Source::centralConfigEnrichment);
}

std::shared_ptr<ResourceAttributeStorage>
makeSharedStorage(ResourceAttributeStorageBuilder& builder)
{
    auto shared = std::make_shared<ResourceAttributeStorage>(std::move(builder.m_storage));
    // A moved-from container is valid but its content is unspecified; the fresh storage makes the
    // builder empty for certain and ready for more records.
    builder.m_storage = ResourceAttributeStorage();
    return shared;
}

} // namespace resourceattributes
