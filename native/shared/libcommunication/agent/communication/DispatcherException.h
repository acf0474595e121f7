#pragma once

// Failures of the dispatcher itself. Transport failures are communication::TransportException.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace agent::communication {

/// Root of the dispatcher's exceptions; copies share the text.
class DispatcherException : public std::exception {
public:
    /// "DispatcherException"
    DispatcherException();
    explicit DispatcherException(std::string message);

    const char* what() const noexcept override { return m_message->c_str(); }

private:
    std::shared_ptr<const std::string> m_message;
};

/// An operation that the dispatcher's or the agent's state does not allow.
class IllegalStateException : public DispatcherException {
public:
    using DispatcherException::DispatcherException;
};

/// An answer that does not fit its request.
class IllegalResponseException : public DispatcherException {
public:
    using DispatcherException::DispatcherException;
};

/// An error answer of the server, with its error code.
class ResponseErrorException : public DispatcherException {
public:
    ResponseErrorException(std::string message, std::int32_t errorCode)
        : DispatcherException(std::move(message)), m_errorCode(errorCode)
    {
    }

    std::int32_t getErrorCode() const noexcept { return m_errorCode; }

private:
    std::int32_t m_errorCode;
};

/// A request that received no answer.
class NoResponseException : public DispatcherException {
public:
    using DispatcherException::DispatcherException;
};

} // namespace agent::communication
