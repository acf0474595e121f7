#include <resourceattributes/ResourceAttributeStorageBuilder.h>

#include <basics/encoding/conversion/UtfConversionException.h>
#include <util/Log.h>
#include <util/encoding/convert/Convert.h>

namespace resourceattributes {

bool ResourceAttributeStorageBuilder::add(Domain domain, const std::string& key, Realm realm,
                                          const basics::string::EncodedString& value,
                                          std::uint8_t priority, Source source)
{
    if (value.ccsid() == util::ccsid::UTF8) {
        return m_storage.add(domain, key, realm, value.text(), priority, source);
    }
    std::string utf8;
    try {
        utf8 =
            util::encoding::convert::to(basics::string::EncodedStringView(value), util::ccsid::UTF8)
                .text();
    } catch (const basics::encoding::conversion::UtfConversionException&) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "Cannot convert resource attribute '{}' to UTF8: '{}'", key,
                                    value.text());
        }
        return false;
    }
    return m_storage.add(domain, key, realm, utf8, priority, source);
}

bool ResourceAttributeStorageBuilder::addIfAbsent(const std::string& key, Realm realm,
                                                  const basics::string::EncodedString& value)
{
    if (m_storage.contains(key)) {
        return false;
    }
    return add(Domain::customerDefined, key, realm, value, 0, Source::centralConfigEnrichment);
}

std::shared_ptr<ResourceAttributeStorage>
makeSharedStorage(ResourceAttributeStorageBuilder& builder)
{
    auto shared = std::make_shared<ResourceAttributeStorage>(std::move(builder.m_storage));
    builder.m_storage = ResourceAttributeStorage();
    return shared;
}

} // namespace resourceattributes
