#include <virtualization/cloud/ec2/Ec2Detection.h>

#include <virtualization/AccessToken.h>
#include <virtualization/PlatformEndpoints.h>
#include <virtualization/detail/DetectionLog.h>
#include <virtualization/RestAPIHttpRequest.h>
#include <virtualization/cloud/ec2/Arn.h>
#include <virtualization/cloud/ec2/CloudTypeDecision.h>
#include <virtualization/cloud/ec2/Ec2MetadataReader.h>

#include <util/BaseException.h>
#include <util/DebugLog.h>

namespace virtualization::cloud::ec2 {

namespace {

} // namespace

std::optional<std::pair<std::string, std::string>> isEc2(const std::atomic_bool& abort,
                                                         RestAPI& api, AccessToken* token,
                                                         const util::DebugLog* debugLog)
{
    try {
        const std::string header = token->getHeader();
        const std::string base =
            PlatformEndpoints::current().ec2InstanceMetadata + "/latest/dynamic/instance-identity/";
        RestResult signature = api.request(abort, &header, 1, base + "pkcs7");
        if (signature.status != 200) {
            return std::nullopt;
        }
        RestResult document = api.request(abort, &header, 1, base + "document");
        if (document.status != 200) {
            return std::nullopt;
        }
        return std::make_pair(std::move(signature.body), std::move(document.body));
    } catch (const util::BaseException& e) {
        virtualization::detail::debug(debugLog, "isEc2: {}", e.getMessage());
    }
    return std::nullopt;
}

bool isOpenStack(const std::atomic_bool& abort, RestAPI& api, AccessToken* token,
                 const util::DebugLog* debugLog)
{
    try {
        const std::string header = token->getHeader();
        const bool openStack =
            api.request(abort, &header, 1,
                        PlatformEndpoints::current().ec2InstanceMetadata + "/openstack")
                .status == 200;
        virtualization::detail::debug(debugLog, "isOpenStack: {}", openStack);
        return openStack;
    } catch (const util::BaseException& e) {
        virtualization::detail::debug(debugLog, "isOpenStack: {}", e.getMessage());
    }
    return false;
}

CLOUD_DATA detectEc2(const std::atomic_bool& abort, const util::DebugLog* debugLog,
                     AccessToken* token, std::chrono::milliseconds timeout)
{
    RestAPIHttpRequest api(debugLog, RestAPIHttpRequest::GET, timeout.count());
    DetectionInput input;
    Ec2Metadata metadata = getEc2Metadata(abort, api, debugLog, token);
    if (!metadata.instanceId.empty()) {
        virtualization::detail::debug(debugLog, "EC2 detection: meta-data: {}", metadata);
        input.metadata = std::move(metadata);
        input.identity = isEc2(abort, api, token, debugLog);
        input.openStack = isOpenStack(abort, api, token, debugLog);
    }
    CLOUD_DATA data = detectCloudType(input, debugLog);
    if (data.ec2Metadata) {
        composeArn(debugLog, *data.ec2Metadata);
    }
    return data;
}

} // namespace virtualization::cloud::ec2
