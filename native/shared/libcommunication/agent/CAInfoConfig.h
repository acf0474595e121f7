#pragma once

#include <agent/communication/CaInfoConfiguration.h>

#include <string>

namespace agent {

/// The CA files of the server connections, as the configuration works them out.
using CAInfoConfig = communication::CaInfoConfiguration;

/// "{ defaultServerCAInfo: "…", fallbackServerCAInfo: "…", customServerCAInfo: …,
/// proxyCAInfo: … }": the last two in quotes, or "<none>" when empty.
std::string describeCAInfoConfig(const CAInfoConfig& config);

} // namespace agent
