#pragma once

// The messages of the chunked upload the server asks for: its request and the agent's answers,
// the two chunk exchanges and the server's cancellation.

#include <agent/communication/Message.h>
#include <agent/communication/MessageContext.h>

#include <protocols/messages/Enumerations.pb-c.h>
#include <protocols/messages/FileTransferCancelEvent.pb-c.h>
#include <protocols/messages/FileUploadChunkRequest.pb-c.h>
#include <protocols/messages/FileUploadChunkResponse.pb-c.h>
#include <protocols/messages/FileUploadFirstChunkRequest.pb-c.h>
#include <protocols/messages/FileUploadFirstChunkResponse.pb-c.h>
#include <protocols/messages/FileUploadRequest.pb-c.h>
#include <protocols/messages/FileUploadResponse.pb-c.h>

#include <cstdint>

namespace agent::communication {

using FileUploadRequestMessage =
    Message<Protocols__Messages__FileUploadRequest, protocols__messages__file_upload_request__init>;
using FileUploadResponseMessage = Message<Protocols__Messages__FileUploadResponse,
                                          protocols__messages__file_upload_response__init>;
using FileUploadFirstChunkRequestMessage =
    Message<Protocols__Messages__FileUploadFirstChunkRequest,
            protocols__messages__file_upload_first_chunk_request__init>;
using FileUploadFirstChunkResponseMessage =
    Message<Protocols__Messages__FileUploadFirstChunkResponse,
            protocols__messages__file_upload_first_chunk_response__init>;
using FileUploadChunkRequestMessage = Message<Protocols__Messages__FileUploadChunkRequest,
                                              protocols__messages__file_upload_chunk_request__init>;
using FileUploadChunkResponseMessage =
    Message<Protocols__Messages__FileUploadChunkResponse,
            protocols__messages__file_upload_chunk_response__init>;
using FileTransferCancelEventMessage =
    Message<Protocols__Messages__FileTransferCancelEvent,
            protocols__messages__file_transfer_cancel_event__init>;

using FileUploadRequestContext = MessageContext<FileUploadRequestMessage>;
using FileTransferCancelContext = MessageContext<FileTransferCancelEventMessage>;

/// protocols.messages.FILEHANDLING_ERROR_CODE values the agent sends or reads.
namespace fileupload {
inline constexpr std::int32_t NO_ERROR = PROTOCOLS__MESSAGES__FILEHANDLING__ERROR__CODE__NO_ERROR;
inline constexpr std::int32_t UNSUPPORTED_FILETYPEID =
    PROTOCOLS__MESSAGES__FILEHANDLING__ERROR__CODE__UNSUPPORTED_FILETYPEID;
inline constexpr std::int32_t INTERNAL_ERROR =
    PROTOCOLS__MESSAGES__FILEHANDLING__ERROR__CODE__INTERNAL_ERROR;
inline constexpr std::int32_t CANCELED = PROTOCOLS__MESSAGES__FILEHANDLING__ERROR__CODE__CANCELED;
inline constexpr std::int32_t RESEND_CHUNK =
    PROTOCOLS__MESSAGES__FILEHANDLING__ERROR__CODE__RESEND_CHUNK;

/// The name of a FILEHANDLING_ERROR_CODE value, "<unknown>" for a number without one.
const char* errorCodeName(std::int32_t code) noexcept;
/// The name of a FILETYPEID value, "<unknown>" for a number without one.
const char* fileTypeName(std::int32_t fileTypeId) noexcept;
} // namespace fileupload

} // namespace agent::communication
