#pragma once

#include <communication/CAInfoBlob.h>

#include <memory>
#include <string>

namespace communication {

/// The CA information of the server and of the proxy; null: none for that peer (libcurl then
/// gets no blob for it).
struct CAInfoBundle {
    std::shared_ptr<const CAInfoBlob> serverCAInfo;
    std::shared_ptr<const CAInfoBlob> proxyCAInfo;

    /// Equal when each blob is null on both sides, or holds the same text and files.
    bool operator==(const CAInfoBundle& other) const;
};

/// "{ serverCAInfo: ["a.pem"], proxyCAInfo: [] }": the files of each blob.
std::string describeCAInfoBundle(const CAInfoBundle& bundle);

} // namespace communication
