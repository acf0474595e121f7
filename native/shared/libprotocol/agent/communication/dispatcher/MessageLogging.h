#pragma once

// Debug output of the dispatching messages that go out or come in: a one-line summary of a
// message's header, and for one chosen content type a dump of the whole record followed by a
// readable rendering of the two metric contents people most often inspect. Nothing is
// formatted unless the log accepts debug level.

#include <protocols/dispatching/Attribute.pb-c.h>
#include <protocols/dispatching/Message.pb-c.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace util {
class Log;
} // namespace util

namespace agent::communication::dispatcher {

/// One debug line with the message's header. util::IllegalArgumentException "message != nullptr".
void log_message(util::Log* log, const char* prefix,
                 const Protocols__Dispatching__Message* message);

/// For a message of that content type only: the record dump, then the content's rendering when
/// there is one, both at debug level. util::IllegalArgumentException "message != nullptr".
void log_content_type(util::Log* log, const char* prefix,
                      const Protocols__Dispatching__Message* message, std::int32_t contentType);

/// The attributes as a braced block, one per line. util::IllegalArgumentException
/// "attributes || !n" for a null array with entries; util::IllegalStateException "attribute" for
/// a null entry.
std::string format_attributes(Protocols__Dispatching__Attribute* const* attributes, std::size_t n);

/// The readable form of a content of that type: "<message content is empty>", the timeseries
/// or metrics-report rendering, or empty for other types. Never throws for bad content.
std::string render_content(std::int32_t contentType, const ProtobufCBinaryData& content);

} // namespace agent::communication::dispatcher
