#include <basics/FileChangeDetector.h>

#include <basics/format/ErrorCodeFormatter.h>
#include <basics/hash/Wyhash.h>
#include <util/Log.h>

#include <system_error>

namespace basics {

namespace {

// std::filesystem::perms::unknown: permissions not available.
constexpr unsigned kPermissionsUnavailable = 0xffff;

template <typename T>
void hashValue(std::uint64_t& state, const T& value) noexcept
{
    hash::wyhashUpdate(state, &value, sizeof value);
}

} // namespace

std::uint64_t FileChangeDetector::computeFingerprint(const std::filesystem::path& path,
                                                     util::Log* log)
{
    namespace fs = std::filesystem;

    // One error code for all steps: after the first failure the later steps keep their
    // defaults, and the error itself goes into the fingerprint.
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    std::uintmax_t size = 0;
    if (!ec) {
        size = fs::file_size(path, ec);
        if (ec) {
            size = 0;
        }
    }
    fs::file_time_type mtime{};
    if (!ec) {
        mtime = fs::last_write_time(path, ec);
        if (ec) {
            mtime = fs::file_time_type{};
        }
    }
    fs::file_type type = fs::file_type::none;
    auto permissions = static_cast<std::uint32_t>(kPermissionsUnavailable);
    if (!ec) {
        const fs::file_status status = fs::status(path, ec);
        if (!ec) {
            type = status.type();
            permissions = static_cast<std::uint32_t>(status.permissions());
        }
    }

    const std::string& pathText = canonical.native();
    const auto categoryAddress = reinterpret_cast<std::uint64_t>(&ec.category());
    const std::int32_t errorValue = ec.value();
    const std::uint64_t pathLength = pathText.size();
    const std::uint64_t size64 = size;
    const std::int64_t ticks = mtime.time_since_epoch().count();
    const auto typeByte = static_cast<std::int8_t>(type);

    std::uint64_t state = 0;
    hashValue(state, categoryAddress);
    hashValue(state, errorValue);
    hash::wyhashUpdate(state, pathText.data(), pathText.size());
    hashValue(state, pathLength);
    hashValue(state, size64);
    hashValue(state, ticks);
    hashValue(state, permissions);
    hashValue(state, typeByte);

    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(
            log, util::Log::LEVEL_DEBUG,
            "FileChangeDetector: {:016x} for '{}' (ec={}, status=(type={}, perm={}), size={}, "
            "mtime={})",
            state, pathText, ec, static_cast<int>(typeByte), permissions, size64, ticks);
    }
    return state;
}

} // namespace basics
