#include <communication/CAInfoBundle.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace communication {

namespace {

bool sameBlob(const std::shared_ptr<const CAInfoBlob>& a,
              const std::shared_ptr<const CAInfoBlob>& b)
{
    if (!a || !b) {
        return !a && !b;
    }
    return a->pem == b->pem && a->files == b->files;
}

std::vector<std::string> filesOf(const std::shared_ptr<const CAInfoBlob>& blob)
{
    return blob ? blob->files : std::vector<std::string>{};
}

} // namespace

bool CAInfoBundle::operator==(const CAInfoBundle& other) const
{
    return sameBlob(serverCAInfo, other.serverCAInfo) && sameBlob(proxyCAInfo, other.proxyCAInfo);
}

std::string describeCAInfoBundle(const CAInfoBundle& bundle)
{
    return fmt::format("{{ serverCAInfo: {}, proxyCAInfo: {} }}", filesOf(bundle.serverCAInfo),
                       filesOf(bundle.proxyCAInfo));
}

} // namespace communication
