#include <instrumentation/core/DefaultMethodDesciptor.h>

namespace instrumentation::core {

DefaultMethodDesciptor::DefaultMethodDesciptor(const char* name, std::uint64_t id)
    : m_name(name, util::ccsid::UTF8), m_id(id)
{
}

} // namespace instrumentation::core
