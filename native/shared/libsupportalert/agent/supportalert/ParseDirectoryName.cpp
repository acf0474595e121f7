#include <agent/supportalert/ParseDirectoryName.h>

#include <chrono>

namespace agent::supportalert {

bool isPlainEntryName(const std::string& name) noexcept
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::optional<std::pair<std::uint64_t, std::int64_t>> ParseDirectoryName::parse(std::string name)
{
    std::int64_t timestamp = 0;
    std::uint64_t pid = 0;
    if (!parseSupportAlertDirectoryName(name, timestamp, pid)) {
        return std::nullopt;
    }
    const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    if (now - timestamp > MAX_AGE_US) {
        return std::nullopt;
    }
    return std::make_pair(pid, timestamp);
}

} // namespace agent::supportalert
