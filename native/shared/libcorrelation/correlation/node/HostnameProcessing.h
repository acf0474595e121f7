#pragma once

// The node layer's side of host-name resolution: the resolver is asked early, when a sensor
// sets the host of an attachment, and its answer is collected later, when the sub-path is
// processed on the sending thread. Nothing here ever waits for the resolver.

#include <correlation/node/Attributes.h>

#include <cstdint>
#include <optional>

namespace correlation {

class Attachment;
class Correlation;

/// The standard processing; the correlation uses it unless another was set (tests record the
/// calls through a subclass).
class HostnameProcessing {
public:
    virtual ~HostnameProcessing() = default;
    /// After a host field was set (under the attachment's lock): hands over cached answers
    /// and queues the other names. Stores "pending" in the attachment's host-name flag and
    /// answers true when nothing is pending.
    virtual bool preprocessAttachment(Correlation& correlation, Attachment* attachment);
    /// In the node processing (takes the attachment's lock): hands the cached answers to the
    /// attachment; true when at least one name was resolved or nothing was pending.
    virtual bool processAttachment(Correlation& correlation, Attachment* attachment);
    /// Looks up the first ";"-separated name of the item; stores a cached answer in it, else
    /// queues the name.
    virtual void processHostname(Correlation& correlation, HostnameItem& item);
};

/// The attribute of a resolved item: its key with the addresses as texts, masked by the mode
/// (0 none, 1 all, other: public only); nothing for an item without addresses.
std::optional<Attribute> hostnameItemAttribute(const HostnameItem& item, std::int32_t maskingMode);

} // namespace correlation
