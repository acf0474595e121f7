#pragma once

#include <communication/CAInfoBundle.h>
#include <communication/Transport.h>
#include <communication/UrlAvailabilityResult.h>
#include <communication/detail/ResolvedHost.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace communication {

/// Makes the transports of the dispatcher and checks which server URLs answer.
class TransportFactory {
public:
    virtual ~TransportFactory() = default;

    virtual std::unique_ptr<Transport> createTransport(const TransportSettings& settings) = 0;
    /// A HEAD to the URL; never throws for network or HTTP problems.
    virtual RichUrlAvailabilityResult checkUrl(const std::string& url,
                                               const CAInfoBundle& caInfo) = 0;
    /// As checkUrl, with the host's addresses handed to libcurl.
    virtual RichUrlAvailabilityResult checkUrl(const std::string& url,
                                               const detail::ResolvedHost& host,
                                               const CAInfoBundle& caInfo) = 0;
    /// All URLs at once; ends at the first that answers 2xx.
    virtual std::map<std::string, RichUrlAvailabilityResult>
    checkUrls(const std::vector<std::string>& urls, const CAInfoBundle& caInfo) = 0;
    /// As checkUrls, with one resolved host per URL (same order).
    virtual std::map<std::string, RichUrlAvailabilityResult>
    checkUrls(const std::vector<std::string>& urls, const std::vector<detail::ResolvedHost>& hosts,
              const CAInfoBundle& caInfo) = 0;
};

} // namespace communication
