#include <agent/resourceattributes/AttributeCollection.h>

#include <util/Masking.h>

#include <variant>

namespace agent::resourceattributes {

bool SetSink::add(const std::string& key, const basics::string::EncodedString& value,
                  const AttributeDescriptor& descriptor, InsertMode mode)
{
    return m_set.add(descriptor.domain == Domain::customerDefined, key,
                     AttributeValue{descriptor.realm, value}, mode);
}

bool SetSink::addIfAbsent(const std::string& key, const basics::string::EncodedString& value,
                          const AttributeDescriptor& descriptor)
{
    if (m_set.primary().contains(key) || m_set.secondary().contains(key)) {
        return false;
    }
    return add(key, value, descriptor, InsertMode::keepExisting);
}

bool StorageSink::add(const std::string& key, const basics::string::EncodedString& value,
                      const AttributeDescriptor& descriptor, InsertMode)
{
    return m_builder.add(descriptor.domain, key, descriptor.realm, value, descriptor.priority,
                         descriptor.source);
}

bool StorageSink::addIfAbsent(const std::string& key, const basics::string::EncodedString& value,
                              const AttributeDescriptor& descriptor)
{
    return m_builder.addIfAbsent(key, descriptor.realm, value);
}

bool addValueList(AttributeSink& sink, const std::string& key, const util::AttributeValue& values,
                  std::uint16_t ccsid, const AttributeDescriptor& descriptor)
{
    if (!values) {
        return false;
    }
    if (const auto* single = std::get_if<std::string>(&*values)) {
        sink.add(key, basics::string::EncodedString(*single, ccsid), descriptor,
                 InsertMode::addValue);
        return true;
    }
    const auto& list = std::get<std::vector<std::string>>(*values);
    for (const std::string& element : list) {
        sink.add(key, basics::string::EncodedString(element, ccsid), descriptor,
                 InsertMode::addValue);
    }
    return !list.empty();
}

bool addAttribute(AttributeSink& sink, const std::string& key, std::string_view value,
                  const AttributeDescriptor& descriptor)
{
    if (util::isSecurityContextKey(key)) {
        return addValueList(sink, key, util::parseAttributeValue(value), UTF8_CCSID, descriptor);
    }
    return sink.add(key, basics::string::EncodedString(std::string(value), UTF8_CCSID),
                    descriptor, InsertMode::keepExisting);
}

} // namespace agent::resourceattributes
