#include <agent/resourceattributes/PlatformEnvironmentAttributes.h>

namespace agent::resourceattributes {

// Stand-in until the platform-environment readers arrive: they replace this file.
void addPlatformEnvironmentAttributes(CollectionContext&) {}

} // namespace agent::resourceattributes
