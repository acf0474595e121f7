#pragma once

#include <exception>

namespace util {

/// Refuses an operation that a class cannot offer at all. Outside the BaseException family:
/// it carries only a constant text, thrown without location or trace.
class UnsupportedOperationException : public std::exception {
public:
    /// The text must have static storage.
    explicit UnsupportedOperationException(const char* message) noexcept : m_message(message) {}

    const char* what() const noexcept override;

private:
    const char* m_message;
};

} // namespace util
