#pragma once

#include <memory>
#include <string>
#include <vector>

namespace communication {

/// Certificate authorities read from PEM files: the texts of all files read, each ending with
/// a line feed, and the paths in reading order. Shared and never changed once built.
struct CAInfoBlob {
    std::string pem;
    std::vector<std::string> files;
};

/// The blob's PEM text as a byte block for libcurl, keeping the blob alive; null for null.
inline std::shared_ptr<const std::string> pemBlock(const std::shared_ptr<const CAInfoBlob>& blob)
{
    return blob ? std::shared_ptr<const std::string>(blob, &blob->pem) : nullptr;
}

} // namespace communication
