#pragma once

#include <string>
#include <system_error>

namespace rapidjsonutil {

/// Gives RapidJSON's parse-error codes their English texts, under the name "RapidJSON".
class RapidJSONErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int code) const override;

    /// The process's one instance.
    static const RapidJSONErrorCategory& instance() noexcept;
};

/// The code in the RapidJSON category.
std::error_code makeErrorCode(int code) noexcept;

} // namespace rapidjsonutil
