#pragma once

#include <agent/supportalert/SupportAlertDirectoryName.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace agent::supportalert {

/// Whether a name read from a folder can name an entry of that folder and nothing beyond it:
/// not empty, no "/", not "." or "..".
bool isPlainEntryName(const std::string& name) noexcept;

class ParseDirectoryNameInterface {
public:
    /// {pid, timestamp} of a directory name that is to be looked at.
    virtual std::optional<std::pair<std::uint64_t, std::int64_t>> parse(std::string name) = 0;
    virtual ~ParseDirectoryNameInterface() = default;

protected:
    ParseDirectoryNameInterface() = default;
    ParseDirectoryNameInterface(const ParseDirectoryNameInterface&) = default;
    ParseDirectoryNameInterface& operator=(const ParseDirectoryNameInterface&) = default;
};

/// The names of dumps at most 30 days old (future times pass).
class ParseDirectoryName : public ParseDirectoryNameInterface {
public:
    static constexpr std::int64_t MAX_AGE_US = 2592000000000;

    std::optional<std::pair<std::uint64_t, std::int64_t>> parse(std::string name) override;
};

} // namespace agent::supportalert
