#include <virtualization/cloud/azure/AzureTransferDetection.h>

#include <virtualization/PlatformEndpoints.h>
#include <virtualization/cloud/ICloudDetectionIO.h>
#include <virtualization/cloud/azure/AzureInstanceMetadata.h>
#include <virtualization/cloud/azure/DetectAzure.h>

#include <communication/detail/CurlWrappers.h>
#include <util/Log.h>

#include <fmt/format.h>

#include <exception>

namespace virtualization::cloud::azure {

AzureDetection::Impl::Impl(util::Log* log, bool verbose, std::string_view host,
                           std::int64_t timeoutMs, std::int64_t connectTimeoutMs)
    : m_settings{log, verbose, std::string(host), timeoutMs, connectTimeoutMs}
{
}

void AzureDetection::Impl::start(ICloudDetectionIO* io)
{
    beginTransfer(io, COMPUTE);
}

void AzureDetection::Impl::beginTransfer(ICloudDetectionIO* io, MetadataIds id)
{
    io->addTransfer(
        [this, id](communication::detail::CurlEasy& easy) { configureTransfer(easy, id); },
        [this, io, id](communication::detail::CurlEasy& easy) { completeTransfer(io, easy, id); });
    ++m_pending;
}

void AzureDetection::Impl::configureTransfer(communication::detail::CurlEasy& easy, MetadataIds id)
{
    const std::string url =
        fmt::format("{}/metadata/{}?api-version=2021-02-01&format=json",
                    m_settings.baseUrl(PlatformEndpoints::current().azureInstanceMetadata),
                    id == COMPUTE ? "instance/compute" : "instance/network");
    cloud::detail::configureMetadataTransfer(easy, m_settings, url, {"Metadata:true"},
                                             id == COMPUTE ? &m_compute : &m_network,
                                             "AzureDetection");
}

void AzureDetection::Impl::completeTransfer(ICloudDetectionIO* io,
                                            communication::detail::CurlEasy& easy, MetadataIds id)
{
    --m_pending;
    if (cloud::detail::succeeded(easy)) {
        if (id == COMPUTE) {
            beginTransfer(io, NETWORK);
        } else {
            try {
                m_result.azureMetadata = getAzureMetadataFromJson(m_compute, m_network);
            } catch (const std::exception& e) {
                if (util::Log::isLoggable(m_settings.log, util::Log::LEVEL_INFO)) {
                    util::Log::logFormatted(m_settings.log, util::Log::LEVEL_INFO,
                                            "AzureDetection failed to get metadata: {}", e.what());
                }
            }
        }
    }
    if (m_pending != 0) {
        return;
    }
    if (m_result.azureMetadata && !m_result.azureMetadata->vmId.empty()) {
        m_result.type = CLOUD_TYPE::AZURE;
        io->report(m_result);
        return;
    }
    const util::DebugLog debugLog =
        cloud::detail::fixedDebugLog(m_settings.log, m_settings.verbose);
    const CLOUD_DATA fallback = detectAzureWithoutMetadataApi(&debugLog);
    if (fallback.type != CLOUD_TYPE::UNKNOWN) {
        io->report(fallback);
    }
}

} // namespace virtualization::cloud::azure
