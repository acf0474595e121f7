#include <urlutils/Profiler.h>

namespace urlutils {

Profiler::~Profiler() = default;

} // namespace urlutils
