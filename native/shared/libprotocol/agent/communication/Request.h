#pragma once

#include <agent/communication/MessageContext.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace agent::communication {

/// A request/response pair of message types (each a Message<T, init>).
template <class RequestMessage, class ResponseMessage>
struct Request {
    using RequestType = RequestMessage;
    using ResponseType = ResponseMessage;

    /// What came back for one request: the response, if one came, and the error code of the
    /// exchange (0 when none).
    class ResponseContextType {
    public:
        ResponseContextType(std::optional<MessageContext<ResponseMessage>> response,
                            std::int32_t errorCode)
            : m_response(std::move(response)), m_errorCode(errorCode)
        {
        }

        /// The received response record; null when none came.
        const typename ResponseMessage::Type* getMessage() const noexcept
        {
            return m_response ? m_response->get() : nullptr;
        }
        const std::optional<MessageContext<ResponseMessage>>& getContext() const noexcept
        {
            return m_response;
        }
        std::int32_t getErrorCode() const noexcept { return m_errorCode; }

    private:
        std::optional<MessageContext<ResponseMessage>> m_response;
        std::int32_t m_errorCode;
    };
};

} // namespace agent::communication
