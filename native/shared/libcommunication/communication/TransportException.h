#pragma once

#include <exception>
#include <memory>
#include <string>

namespace communication {

/// A failed exchange with the server. The text is shared between copies, so copying an
/// exception is cheap and cannot fail.
class TransportException : public std::exception {
public:
    /// What the server may hold of the request that failed.
    enum class Delivery {
        /// Nothing, or not all of it: the failure came before the request was out whole, or the
        /// server refused it with its status. Sending it again makes no duplicate.
        NOT_TAKEN,
        /// The whole request went out and no answer came: the server may have taken it.
        UNANSWERED,
        /// The server answered with a success status and then the answer failed: it took it.
        ACCEPTED,
    };

    explicit TransportException(const std::string& message);
    ~TransportException() override;

    const char* what() const noexcept override;
    /// Whether the server refused the request as the client's fault.
    virtual bool isClientError() const noexcept;
    /// Whether the server's certificate could not be verified.
    virtual bool isCertificateFailure() const noexcept;
    Delivery delivery() const noexcept { return m_delivery; }
    void setDelivery(Delivery delivery) noexcept { m_delivery = delivery; }

private:
    std::shared_ptr<const std::string> m_message;
    Delivery m_delivery = Delivery::NOT_TAKEN;
};

} // namespace communication
