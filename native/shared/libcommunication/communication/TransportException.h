#pragma once

#include <exception>
#include <memory>
#include <string>

namespace communication {

/// A failed exchange with the server. The text is shared between copies, so copying an
/// exception is cheap and cannot fail.
class TransportException : public std::exception {
public:
    explicit TransportException(const std::string& message);
    ~TransportException() override;

    const char* what() const noexcept override;
    /// Whether the server refused the request as the client's fault.
    virtual bool isClientError() const noexcept;
    /// Whether the server's certificate could not be verified.
    virtual bool isCertificateFailure() const noexcept;

private:
    std::shared_ptr<const std::string> m_message;
};

} // namespace communication
