#include <agent/module/KeyValueFactory.h>

#include <util/IllegalArgumentException.h>
#include <util/ThrowWithLocation.h>
#include <util/ccsid/Ccsid.h>
#include <util/protobuf/ProtobufUtil.h>

#include <cstring>
#include <utility>

namespace agent::module {

namespace {

using AnyValueMessage =
    communication::Message<Protocols__Messages__AnyValue, protocols__messages__any_value__init>;
using KeyValueMessage =
    communication::Message<Protocols__Messages__KeyValue, protocols__messages__key_value__init>;
using ArrayValueMessage =
    communication::Message<Protocols__Messages__ArrayValue,
                           protocols__messages__array_value__init>;

} // namespace

KeyValueFactory::AnyValuePointer KeyValueFactory::createAnyValue(const char* memberName)
{
    AnyValuePointer value(AnyValueMessage::create(*m_allocator));
    // The one-of case is the member's field id, looked up by name so that it follows the schema.
    const ProtobufCFieldDescriptor* field =
        util::protobuf::get_field_by_name_ignore_case(value->base.descriptor, memberName);
    value->value_case = static_cast<Protocols__Messages__AnyValue__ValueCase>(field->id);
    return value;
}

KeyValueFactory::AnyValuePointer KeyValueFactory::createTextValue(std::string_view value,
                                                                  std::uint16_t ccsid)
{
    if (ccsid == util::ccsid::CCSID_INVALID) {
        UTIL_THROW(util::IllegalArgumentException("ccsidVal != util::ccsid::CCSID_INVALID"));
    }
    AnyValuePointer any = createAnyValue("stringvalue");
    any->stringvalue =
        communication::MessageBase::createString(*m_allocator, value.data(), value.size(), ccsid);
    return any;
}

KeyValueFactory::KeyValuePointer KeyValueFactory::createEntry(std::string_view key,
                                                              AnyValuePointer value)
{
    KeyValuePointer entry(KeyValueMessage::create(*m_allocator));
    entry->key = communication::MessageBase::createString(*m_allocator, key.data(), key.size(),
                                                          util::ccsid::UTF8);
    entry->value = value.release();
    return entry;
}

KeyValueFactory::KeyValuePointer KeyValueFactory::create(std::string_view key, bool value)
{
    AnyValuePointer any = createAnyValue("boolvalue");
    any->boolvalue = value ? 1 : 0;
    return createEntry(key, std::move(any));
}

KeyValueFactory::KeyValuePointer KeyValueFactory::create(std::string_view key, std::int64_t value)
{
    AnyValuePointer any = createAnyValue("intvalue");
    any->intvalue = value;
    return createEntry(key, std::move(any));
}

KeyValueFactory::KeyValuePointer KeyValueFactory::create(std::string_view key,
                                                         ArrayValuePointer value)
{
    AnyValuePointer any = createAnyValue("arrayvalue");
    any->arrayvalue = value.release();
    return createEntry(key, std::move(any));
}

KeyValueFactory::KeyValuePointer KeyValueFactory::create(std::string_view key,
                                                         std::string_view value,
                                                         std::uint16_t ccsid)
{
    return createEntry(key, createTextValue(value, ccsid));
}

KeyValueFactory::KeyValuePointer KeyValueFactory::create(std::string_view key,
                                                         std::string_view value)
{
    return create(key, value, util::ccsid::UTF8);
}

KeyValueFactory::KeyValuePointer KeyValueFactory::create(std::string_view key, const char* value)
{
    return create(key, value != nullptr ? std::string_view(value) : std::string_view(),
                  util::ccsid::UTF8);
}

KeyValueFactory::ArrayValuePointer KeyValueFactory::createArray()
{
    return ArrayValuePointer(ArrayValueMessage::create(*m_allocator));
}

void KeyValueFactory::appendText(Protocols__Messages__ArrayValue& array, std::string_view value,
                                 std::uint16_t ccsid)
{
    AnyValuePointer any = createTextValue(value, ccsid);
    communication::MessageBase::appendRepeated(*m_allocator, array.values, array.n_values, any,
                                               communication::RepeatedGrowth::BLOCKS_OF_EIGHT);
}

} // namespace agent::module
