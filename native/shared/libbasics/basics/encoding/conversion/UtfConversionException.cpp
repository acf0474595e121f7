#include <basics/encoding/conversion/UtfConversionException.h>

namespace basics::encoding::conversion {

// Out of line so the class has one home for its vtable and type information.
UtfConversionException::~UtfConversionException() = default;

} // namespace basics::encoding::conversion
