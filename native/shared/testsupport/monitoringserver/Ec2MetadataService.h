#pragma once

// An EC2-style instance-metadata service on the platform stand-in: the session-token PUT and
// the item GETs, optionally refusing items that come without the granted token.

#include "PlatformStandIn.h"

#include <map>
#include <set>
#include <string>

namespace testserver::platform {

struct Ec2MetadataService {
    /// The answer to "PUT /latest/api/token"; empty: the PUT gets 404.
    std::string token;
    /// GETs without "X-aws-ec2-metadata-token: <token>" get 401.
    bool tokenRequired = false;
    /// Path (as "/latest/meta-data/instance-id") to its text/plain body. Lists are items too:
    /// "/latest/meta-data/block-device-mapping/" holds the names, one a line.
    std::map<std::string, std::string> items;
    /// Paths answered 404 with an HTML page, as the service does for an item it lacks.
    std::set<std::string> missing;
};

inline constexpr const char* EC2_TOKEN_HEADER = "X-aws-ec2-metadata-token";
inline constexpr const char* EC2_TOKEN_TTL_HEADER = "X-aws-ec2-metadata-token-ttl-seconds";

inline void serveEc2Metadata(PlatformStandIn& standIn, const Ec2MetadataService& service)
{
    if (!service.token.empty()) {
        standIn.answer("/latest/api/token", {"PUT", {{EC2_TOKEN_TTL_HEADER, ""}}},
                       PlatformStandIn::text(service.token));
    }
    for (const std::string& path : service.missing) {
        Reply notFound = Reply::text("<html><body>404 - Not Found</body></html>", "text/html");
        notFound.status = 404;
        standIn.answer(path, {}, notFound);
    }
    for (const auto& [path, body] : service.items) {
        if (service.tokenRequired) {
            standIn.answer(path, {"GET", {{EC2_TOKEN_HEADER, service.token}}},
                           PlatformStandIn::text(body));
            standIn.answer(path, {}, Reply::withStatus(401));
        } else {
            standIn.get(path, PlatformStandIn::text(body));
        }
    }
}

/// The items of a complete instance: every required item, a region, tags and two block
/// devices.
inline std::map<std::string, std::string> completeEc2Instance()
{
    const std::string m = "/latest/meta-data/";
    return {
        {m + "instance-id", "i-0123456789abcdef0"},
        {m + "security-groups", "web\n\nssh\n"},
        {m + "instance-type", "m5.large"},
        {m + "placement/availability-zone", "eu-central-1a"},
        {m + "placement/region", "eu-central-1"},
        {m + "ami-id", "ami-0abc"},
        {m + "public-ipv4", "203.0.113.7"},
        {m + "local-ipv4", "10.0.0.7"},
        {m + "public-hostname", "ec2-203-0-113-7.compute.example"},
        {m + "local-hostname", "ip-10-0-0-7.eu-central-1.compute.internal"},
        {m + "hostname", "ip-10-0-0-7.eu-central-1.compute.internal"},
        {m + "block-device-mapping/", "ami\nephemeral0"},
        {m + "block-device-mapping/ami", "/dev/xvda"},
        {m + "block-device-mapping/ephemeral0", "sdb"},
        {m + "tags/instance", "Name\nteam"},
        {m + "tags/instance/Name", "web-1"},
        {m + "tags/instance/team", "core"},
    };
}

} // namespace testserver::platform
