#include <agent/config/ConfigException.h>

namespace agent::config {

ConfigException::~ConfigException() = default;

} // namespace agent::config
