#include <virtualization/StandaloneMetadataReaders.h>

#include <agent/StandaloneConfiguration.h>
#include <virtualization/RestAPIHttpRequest.h>
#include <virtualization/cloud/CloudData.h>
#include <virtualization/paas/aws/EcsMetadata.h>
#include <virtualization/paas/cf/CloudFoundry.h>
#include <virtualization/paas/google/CloudRun.h>

namespace virtualization {

void installStandaloneMetadataReaders()
{
    agent::PlatformMetadataReaders readers;
    readers.getEcsExecutionEnvironment = [] {
        return static_cast<int>(paas::getECSLaunchTypeFromEnvironment());
    };
    readers.getEcsMetadataUri = &paas::getECSContainerMetadataUri;
    readers.readEcsTaskMetadata = [](const util::DebugLog& debugLog) {
        return paas::getECSContainerMetadataJson(&debugLog);
    };
    readers.isCloudRun = &paas::google::cloudrun::isCloudRun;
    readers.getCloudRunMetadata = [] {
        RestAPIHttpRequest request(RestAPIHttpRequest::GET, 1000);
        const paas::google::cloudrun::Metadata metadata =
            paas::google::cloudrun::getMetadata(request);
        return agent::PlatformMetadataReaders::CloudRunMetadata{
            metadata.projectId, metadata.instanceId, metadata.region, metadata.service};
    };
    readers.getCloudFoundryInstance = [] {
        const paas::cf::CloudFoundryData data = paas::cf::getCloudFoundryData(nullptr);
        return agent::PlatformMetadataReaders::CloudFoundryInstance{
            data.applicationName, data.instanceIndex, data.verbatimSpaceId};
    };
    readers.getCloudVendorHostname = &cloud::vendorHostname;
    readers.getCloudResourceFacts = [](const cloud::CLOUD_DATA& data) {
        agent::PlatformMetadataReaders::CloudResourceFacts facts;
        facts.type = static_cast<int>(data.type);
        facts.typeText = cloud::enumeratorText(data.type);
        if (data.ec2Metadata) {
            facts.ec2 = {data.ec2Metadata->availabilityZone, data.ec2Metadata->region,
                         data.ec2Metadata->instanceArn};
        }
        if (data.azureMetadata) {
            facts.azure = {data.azureMetadata->region, data.azureMetadata->resourceId};
        }
        if (data.gceMetadata) {
            facts.gceFullResourceName = data.gceMetadata->fullResourceName;
        }
        return facts;
    };
    agent::setPlatformMetadataReaders(std::move(readers));
}

} // namespace virtualization
