#include <util/sto/serialization/WriteTarget.h>

namespace util::sto::serialization {

WriteTarget::~WriteTarget() = default;

} // namespace util::sto::serialization
