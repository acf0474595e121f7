#pragma once

#include <system_error>

namespace cloudevents {

/// The error codes of business-event capture.
enum class ErrorCode : int {
    NoError = 0,
    UnsupportedCcsid = 1,
    BufferTooSmall = 2,
    WrongBitCount = 3,
    DataSourceAlreadySet = 4,
    ExtractorIdAlreadySet = 5,
    ValueNotFound = 6,
    ValueNotInitialized = 7,
    MatchError = 8,
    AssertionFailed = 9,
    Throttled = 10,
    NullValue = 11,
    EmptyConfiguration = 12,
    RuleIgnored = 13,
    LimitIgnored = 14,
    NotExpected = 15,
    ExpectedFailure = 16,
    UnsupportedValueType = 17,
};

/// The category "cloudevents" of those codes.
class ErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int code) const override;

    /// The process's one instance.
    static const ErrorCategory& instance() noexcept;
};

} // namespace cloudevents
