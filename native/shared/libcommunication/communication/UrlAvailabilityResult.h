#pragma once

#include <communication/TransportResourceContainer.h>

#include <memory>
#include <string>

namespace communication {

/// The outcome of an availability check of a server URL.
struct UrlAvailabilityResult {
    enum Status : int {
        /// HTTP status 2xx.
        AVAILABLE = 0,
        /// The server's certificate was not accepted.
        PEER_VERIFICATION_FAILED = 1,
        /// An HTTP status outside 200..299 ("http status: {}").
        HTTP_STATUS = 2,
        /// Any other failure.
        FAILED = 3,
        /// A URL switch already runs elsewhere (set by the URL switching).
        SWITCH_RUNNING = 4,
    };

    int status = FAILED;
    std::string message;
};

/// The statuses of a check, by the name the URL switching uses.
using UrlAvailabilityStatus = UrlAvailabilityResult::Status;

/// A check's outcome with what a successful check hands on: its open connection.
struct RichUrlAvailabilityResult : UrlAvailabilityResult {
    std::shared_ptr<TransportResourceContainer> resources;
};

} // namespace communication
