#pragma once

// What the detectors of the single detection thread share: the settings the loop gives them,
// the set-up of one metadata transfer, the end of a transfer and the lines of a listing.

#include <virtualization/cloud/ICloudDetectionIO.h>

#include <util/DebugLog.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace virtualization::cloud::detail {

/// What the detection loop hands each of its detectors.
struct TransferSettings {
    util::Log* log = nullptr;
    /// libcurl's trace of every transfer into the log.
    bool verbose = false;
    /// "host[:port]" of the metadata service; empty: the detector's endpoint setting.
    std::string host;
    std::int64_t timeoutMs = 0;
    std::int64_t connectTimeoutMs = 0;

    /// "http://" and the host override, or the endpoint setting's base URL.
    std::string baseUrl(const std::string& endpoint) const;
};

/// One metadata request: GET (unless the caller changes the method afterwards), the header
/// lines, no proxy, no redirects, http and https only, both time-outs (0 or less takes the
/// blocking requests' default), the trace while verbose. The body is appended to `sink` (null:
/// dropped) up to the blocking requests' bound; a longer body, or a failed append (logged at
/// info level as "<who> failed to append response data"), ends the transfer with a write
/// error.
void configureMetadataTransfer(communication::detail::CurlEasy& easy,
                               const TransferSettings& settings, const std::string& url,
                               const std::vector<std::string>& headers, std::string* sink,
                               const char* who);

/// The transfer ended without a transport error and with a status from 200 to 299.
bool succeeded(communication::detail::CurlEasy& easy);
/// The status of the ended transfer; 0 after a transport error.
long statusOf(communication::detail::CurlEasy& easy);

/// A debug log on the log whose switch stays as given: the detectors' verbose flag.
util::DebugLog fixedDebugLog(util::Log* log, bool on);

/// The lines of a listing; a last line without line feed counts, an empty text has none.
std::vector<std::string> listingLines(std::string_view text);

} // namespace virtualization::cloud::detail
