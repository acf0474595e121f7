#include <virtualization/RestAPI.h>

namespace virtualization {

namespace {

bool accepts(const std::vector<std::string>& accepted, const std::string& contentType)
{
    for (const std::string& entry : accepted) {
        if (entry.empty() ||
            (!contentType.empty() && contentType.find(entry) != std::string::npos)) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string getResponseBody(const std::atomic_bool& abort, RestAPI& api, const std::string* headers,
                            std::size_t headerCount, const std::string& url,
                            const std::vector<std::string>& acceptedContentTypes,
                            const RestErrorHandler& errorHandler)
{
    RestResult result = api.request(abort, headers, headerCount, url);
    if (result.status != 200 && errorHandler) {
        errorHandler(result);
    }
    if (acceptedContentTypes.empty() || accepts(acceptedContentTypes, result.contentType)) {
        return std::move(result.body);
    }
    if (errorHandler) {
        errorHandler(result);
    }
    return {};
}

} // namespace virtualization
