#pragma once

// The collection's steps that describe the platform from its environment (Azure subscription
// and App Service, AWS execution environment and Lambda, and for the identification message
// the host, operating system and Cloud Foundry). The collection calls it between the metadata
// files and the cloud detection.

#include <agent/resourceattributes/AttributeCollection.h>

namespace agent::resourceattributes {

void addPlatformEnvironmentAttributes(CollectionContext& context);

} // namespace agent::resourceattributes
