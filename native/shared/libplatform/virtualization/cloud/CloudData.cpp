#include <virtualization/cloud/CloudData.h>

#include <virtualization/cloud/detail/ListText.h>

#include <util/ParseNothing.h>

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
