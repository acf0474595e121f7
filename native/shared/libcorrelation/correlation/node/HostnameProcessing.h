#pragma once

namespace correlation {

class Attachment;
class Correlation;

/// Resolves the host names that attachments carry. The tracing core asks it after a host-name
/// field was set; false means a resolution is pending, and the path waits for it a few
/// sending cycles.
class HostnameProcessing {
public:
    virtual ~HostnameProcessing() = default;
    /// Looks at the attachment's host-name field; false while its resolution is pending.
    virtual bool preprocessAttachment(Correlation& correlation, Attachment& attachment) = 0;
};

} // namespace correlation
