#include <util/sto/serialization/detail/NetTraceTypeCode.h>

#include <util/sto/SemanticLogException.h>

namespace util::sto::serialization::detail {

std::uint32_t toNetTraceTypeCode(PropertyType type)
{
    switch (type) {
    case PropertyType::STRING:
        return 18;
    case PropertyType::BOOL:
        return 3;
    case PropertyType::INT16:
        return 7;
    case PropertyType::INT32:
        return 9;
    case PropertyType::INT64:
        return 11;
    case PropertyType::UINT16:
        return 8;
    case PropertyType::UINT32:
        return 10;
    case PropertyType::UINT64:
        return 12;
    }
    UTIL_THROW(SemanticLogException("unknown property type"));
}

} // namespace util::sto::serialization::detail
