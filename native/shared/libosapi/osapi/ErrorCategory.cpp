#include <osapi/ErrorCategory.h>

#include <cerrno>
#include <string>

namespace osapi {

namespace {

class OsapiErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "osapi"; }

    std::string message(int code) const override
    {
        switch (static_cast<ErrorCode>(code)) {
        case ErrorCode::NotImplemented:
            return "not implemented on linux-x86-64";
        case ErrorCode::NotSupported:
            return "not supported on linux-x86-64";
        case ErrorCode::RequiredInputNotAvailable:
            return "required input not available";
        case ErrorCode::InvalidData:
            return "invalid data";
        case ErrorCode::UnrecoverableError:
            return "unrecoverable error";
        }
        return "unknown";
    }

    std::error_condition default_error_condition(int code) const noexcept override
    {
        switch (static_cast<ErrorCode>(code)) {
        case ErrorCode::NotImplemented:
        case ErrorCode::NotSupported:
            return {EOPNOTSUPP, std::generic_category()};
        case ErrorCode::RequiredInputNotAvailable:
        case ErrorCode::InvalidData:
            return {EINVAL, std::generic_category()};
        case ErrorCode::UnrecoverableError:
            return {ENOTRECOVERABLE, std::generic_category()};
        }
        return {code, *this};
    }
};

} // namespace

const std::error_category& getErrorCategory() noexcept
{
    // Never destroyed (no exit handler registered from an agent thread).
    static const auto* const category = new OsapiErrorCategory();
    return *category;
}

} // namespace osapi
