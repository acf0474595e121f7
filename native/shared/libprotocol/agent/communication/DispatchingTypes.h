#pragma once

// The enumerations of the dispatching protocol that cross the dispatcher's interface.

#include <protocols/dispatching/Enumerations.pb-c.h>

namespace agent::communication {

/// The message exchange pattern: ONEWAY 1, REQUEST 2, RESPONSE 3.
using MEPType = Protocols__Dispatching__MEPTYPE;

/// The format of a message's content (HEARTBEAT 1, SHUTDOWN 4, IDENTIFICATION 32, ...).
using ContentType = Protocols__Dispatching__CONTENTTYPE;

/// The name of a content type, or "<unknown>".
const char* contentTypeName(int contentType) noexcept;

} // namespace agent::communication
