/*
 * Implements the owning error pointer behind Result: constructors allocate the record, copies
 * duplicate it, moves hand it over, and null stands for success.
 */
#include <util/Result.h>

#include <cerrno>
#include <cstring>
#include <ostream>

namespace util {

// Code 0 marks an error that has only a message; toString then leaves out the code part.
Result::Result(std::string message)
    : m_error(new Error{0, &std::system_category(), std::move(message)})
{
}

Result::Result(int code, const std::error_category& category, std::string message)
    : m_error(new Error{code, &category, std::move(message)})
{
}

Result::Result(std::error_code code, std::string message)
    : m_error(new Error{code.value(), &code.category(), std::move(message)})
{
}

Result Result::fromErrno(std::string_view message)
{
    // Building the message string may allocate and change errno, so the code is read first.
    const int code = errno;
    return Result(code, std::system_category(), std::string(message));
}

Result::Result(const Result& other) : m_error(other.m_error ? new Error(*other.m_error) : nullptr)
{
}

Result& Result::operator=(const Result& other)
{
    if (this != &other) {
        // The copy is made before the old record is deleted, so a failed allocation leaves this
        // object as it was.
        Error* copy = other.m_error ? new Error(*other.m_error) : nullptr;
        delete m_error;
        m_error = copy;
    }
    return *this;
}

Result& Result::operator=(Result&& other) noexcept
{
    if (this != &other) {
        delete m_error;
        m_error = other.m_error;
        // The source now reads as success, and its destructor deletes nothing.
        other.m_error = nullptr;
    }
    return *this;
}

Result::~Result()
{
    delete m_error;
}

std::string Result::toString() const
{
    if (isSuccess()) {
        return "Success";
    }
    // Code 2 of the system category with message "open" falls through and ends in "(system:2)";
    // code 0 gives just "open".
    if (code() == 0) {
        return message();
    }
    // The metrics thread writes such texts on every period (a mount without a device path).
    return message() + ": " + errorCodeText(std::error_code(code(), category())) + " (" +
           category().name() + ":" + std::to_string(code()) + ")";
}

std::ostream& operator<<(std::ostream& out, const Result& result)
{
    return out << result.toString();
}

} // namespace util
