#pragma once

#include <map>
#include <string>

namespace virtualization::paas::cf {

/// Labels, annotations and platform metadata by name; assigning a key again replaces its value.
using KeyValuePairs = std::map<std::string, std::string>;

} // namespace virtualization::paas::cf
