#include <virtualization/cloud/CloudData.h>

#include <virtualization/cloud/detail/ListText.h>

#include <util/ParseNothing.h>

#include <boost/algorithm/string/predicate.hpp>

namespace virtualization::cloud {

std::string vendorHostname(const CLOUD_DATA& data)
{
    switch (data.type) {
    case CLOUD_TYPE::EC2:
        if (data.ec2Metadata) {
            for (const auto& [key, value] : data.ec2Metadata->tags) {
                if (boost::algorithm::iequals(key, "name")) {
                    return value;
                }
            }
        }
        return {};
    case CLOUD_TYPE::AZURE:
        return data.azureMetadata ? data.azureMetadata->vmName : std::string();
    case CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE:
        return data.gceMetadata ? data.gceMetadata->hostname : std::string();
    default:
        return {};
    }
}

} // namespace virtualization::cloud

fmt::format_parse_context::iterator
fmt::formatter<virtualization::cloud::CLOUD_DATA>::parse(fmt::format_parse_context& ctx)
{
    return util::ParseNothing{}.parse(ctx);
}

fmt::format_context::iterator fmt::formatter<virtualization::cloud::CLOUD_DATA>::format(
    const virtualization::cloud::CLOUD_DATA& data, fmt::format_context& ctx) const
{
    auto out = fmt::format_to(ctx.out(), "{}", virtualization::cloud::toString(data.type));
    if (data.azureMetadata) {
        out = fmt::format_to(out, ", {}", *data.azureMetadata);
    }
    if (data.ec2Metadata) {
        out = fmt::format_to(out, ", {}", *data.ec2Metadata);
    }
    if (data.gceMetadata) {
        out = fmt::format_to(out, ", Metadata: {}", *data.gceMetadata);
    }
    return out;
}
