#include <correlation/AttachmentValue.h>

#include <util/AssertionErrorException.h>
#include <util/ThrowWithLocation.h>

#include <fmt/format.h>

#include <utility>

namespace correlation {

AttachmentValue AttachmentValue::integer(std::int64_t value)
{
    AttachmentValue result;
    result.m_type = Type::INTEGER;
    result.m_scalar.i = value;
    return result;
}

AttachmentValue AttachmentValue::doubleValue(double value)
{
    AttachmentValue result;
    result.m_type = Type::DOUBLE;
    result.m_scalar.d = value;
    return result;
}

AttachmentValue AttachmentValue::floatValue(float value)
{
    AttachmentValue result;
    result.m_type = Type::FLOAT;
    result.m_scalar.f = value;
    return result;
}

AttachmentValue AttachmentValue::string(util::HashableString key)
{
    AttachmentValue result;
    result.m_type = Type::STRING;
    result.m_key = std::move(key);
    return result;
}

AttachmentValue AttachmentValue::mapEntry(std::optional<util::HashableString> key,
                                          std::optional<util::HashableString> value)
{
    AttachmentValue result;
    result.m_type = Type::MAP;
    result.m_key = std::move(key);
    result.m_value = std::move(value);
    return result;
}

AttachmentValue AttachmentValue::byteArray(util::HashableString bytes)
{
    AttachmentValue result;
    result.m_type = Type::BYTEARRAY;
    result.m_value = std::move(bytes);
    return result;
}

AttachmentValue AttachmentValue::complex(void* record)
{
    AttachmentValue result;
    result.m_type = Type::COMPLEX;
    result.m_scalar.p = record;
    return result;
}

AttachmentValue AttachmentValue::sharedPtr(std::shared_ptr<void> object)
{
    AttachmentValue result;
    result.m_type = Type::SHARED_PTR;
    result.m_sharedPtr = std::move(object);
    return result;
}

std::int64_t AttachmentValue::getInteger() const
{
    if (!isInteger()) {
        throwException("isInteger()");
    }
    return m_scalar.i;
}

double AttachmentValue::getDouble() const
{
    if (!isDouble()) {
        throwException("isDouble()");
    }
    return m_scalar.d;
}

float AttachmentValue::getFloat() const
{
    if (!isFloat()) {
        throwException("isFloat()");
    }
    return m_scalar.f;
}

void* AttachmentValue::getComplex() const
{
    if (!isComplex()) {
        throwException("isComplex()");
    }
    return m_scalar.p;
}

const std::shared_ptr<void>& AttachmentValue::getSharedPtr() const
{
    if (!isSharedPtr()) {
        throwException("isSharedPtr()");
    }
    return m_sharedPtr;
}

const util::HashableString& AttachmentValue::getString() const
{
    if (!(isString() && m_key)) {
        throwException("isString() && key");
    }
    return *m_key;
}

const util::HashableString& AttachmentValue::getMapKey() const
{
    if (!(isMapEntry() && m_key)) {
        throwException("isMapEntry() && key");
    }
    return *m_key;
}

const util::HashableString& AttachmentValue::getMapValue() const
{
    if (!(isMapEntry() && m_value)) {
        throwException("isMapEntry() && value");
    }
    return *m_value;
}

util::HashableString AttachmentValue::takeString()
{
    getString();
    return std::move(*m_key);
}

util::HashableString AttachmentValue::takeMapKey()
{
    getMapKey();
    return std::move(*m_key);
}

util::HashableString AttachmentValue::takeMapValue()
{
    getMapValue();
    return std::move(*m_value);
}

const util::HashableString& AttachmentValue::getByteArray() const
{
    if (!(isByteArray() && m_value)) {
        throwException("isByteArray() && value");
    }
    return *m_value;
}

void AttachmentValue::throwException(const char* condition) const
{
    UTIL_THROW(util::AssertionErrorException(
        fmt::format("correlation::AttachmentValue: condition '{}' failed. Attachment type is {}.",
                    condition, getTypeName(m_type))));
}

const char* AttachmentValue::getTypeName(Type type) noexcept
{
    switch (type) {
    case Type::UNINITIALIZED:
        return "Type::UNINITIALIZED";
    case Type::INTEGER:
        return "Type::INTEGER";
    case Type::STRING:
        return "Type::STRING";
    case Type::MAP:
        return "Type::MAP";
    case Type::DOUBLE:
        return "Type::DOUBLE";
    case Type::COMPLEX:
        return "Type::COMPLEX";
    case Type::BYTEARRAY:
        return "Type::BYTEARRAY";
    case Type::FLOAT:
        return "Type::FLOAT";
    case Type::SHARED_PTR:
        return "Type::SHARED_PTR";
    }
    return "invalid Type enum";
}

} // namespace correlation
