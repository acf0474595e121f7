#include <rapidjsonutil/Error.h>

namespace rapidjsonutil {

Error::Error(const std::string& message, std::error_code code)
    : std::runtime_error(message), m_code(code)
{
}

Error::~Error() = default;

} // namespace rapidjsonutil
