#pragma once

// The Azure instance-metadata documents and the Google metadata items as rules of the platform
// stand-in. Each cloud answers only requests that carry its own header ("Metadata: true" for
// Azure, "Metadata-Flavor: Google" for Google); anything else gets the stand-in's 404, so a
// detector that forgets its header finds nothing.

#include "PlatformStandIn.h"

#include <map>
#include <string>
#include <utility>

namespace testserver::platform {

inline constexpr const char* AZURE_COMPUTE_PATH = "/metadata/instance/compute";
inline constexpr const char* AZURE_NETWORK_PATH = "/metadata/instance/network";
inline constexpr const char* GCE_ROOT = "/computeMetadata/v1/";

inline void serveAzure(PlatformStandIn& standIn, Reply compute, Reply network)
{
    const Match azure{"GET", {{"Metadata", "true"}}};
    standIn.answer(AZURE_COMPUTE_PATH, azure, std::move(compute));
    standIn.answer(AZURE_NETWORK_PATH, azure, std::move(network));
}

/// A metadata value as the Google server sends it.
inline Reply gceText(std::string body)
{
    return Reply::text(std::move(body), "application/text");
}

/// The items by their path below GCE_ROOT ("instance/id", "instance/disks/").
inline void serveGce(PlatformStandIn& standIn, const std::map<std::string, Reply>& items)
{
    const Match google{"GET", {{"Metadata-Flavor", "Google"}}};
    for (const auto& [item, reply] : items) {
        standIn.answer(GCE_ROOT + item, google, reply);
    }
}

/// The paths the stand-in was asked for, in order, each with its query.
inline std::vector<std::string> requestedTargets(const PlatformStandIn& standIn)
{
    std::vector<std::string> targets;
    for (const RecordedRequest& request : standIn.requests()) {
        targets.push_back(request.target);
    }
    return targets;
}

} // namespace testserver::platform
