#pragma once

#include <util/ErrorText.h>
#include <util/ParseNothing.h>

#include <fmt/format.h>

#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>

namespace util {

/// Success, or one owned error (code, category, message). Success costs a
/// null pointer and never allocates; only a failure owns a heap record.
class Result {
public:
    struct Error {
        int code;
        const std::error_category* category;
        std::string message;
    };

    Result() noexcept = default;
    explicit Result(std::string message);
    Result(int code, const std::error_category& category, std::string message);
    Result(std::error_code code, std::string message);

    /// Captures errno before anything else can change it.
    static Result fromErrno(std::string_view message);

    Result(const Result& other);
    Result(Result&& other) noexcept : m_error(other.m_error) { other.m_error = nullptr; }
    Result& operator=(const Result& other);
    Result& operator=(Result&& other) noexcept;
    ~Result();

    bool isSuccess() const noexcept { return m_error == nullptr; }
    bool isError() const noexcept { return m_error != nullptr; }

    /// Accessors; only valid on an error.
    int code() const noexcept { return m_error->code; }
    const std::error_category& category() const noexcept { return *m_error->category; }
    const std::string& message() const noexcept { return m_error->message; }

    std::string toString() const;

private:
    Error* m_error = nullptr;
};

std::ostream& operator<<(std::ostream& out, const Result& result);

} // namespace util

template <>
struct fmt::formatter<util::Result> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const util::Result& result, FormatContext& ctx) const -> decltype(ctx.out())
    {
        return fmt::format_to(ctx.out(), "{}", result.toString());
    }
};
