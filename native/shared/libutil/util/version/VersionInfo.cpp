/*
 * Hands out the version data that the build passes in as macros. The texts are string literals, so
 * callers get pointers with static lifetime and free nothing. The time stamp has no macro of its
 * own: it is the tail of the version string, found by counting dots.
 */
#include <util/version/VersionInfo.h>

#include <cstddef>

// Defined for this file by the build (cmake/VersionStamp.cmake).
#if !defined(ZQ_VERSION_MAJOR) || !defined(ZQ_VERSION_MINOR) || !defined(ZQ_VERSION_REVISION) ||   \
    !defined(ZQ_VERSION_STRING) || !defined(ZQ_BUILD_DATE) || !defined(ZQ_COMMIT_ID)
#error "the build stamps the version into this file"
#endif

namespace util::version {

namespace {

constexpr char VERSION_STRING[] = ZQ_VERSION_STRING;

// The time stamp starts behind the third dot.
constexpr std::size_t timestampOffset()
{
    int dots = 0;
    // In "1.345.79.20260910-140959" the third dot is at index 8, so the offset is 9.
    for (std::size_t i = 0; i < sizeof VERSION_STRING - 1; ++i) {
        if (VERSION_STRING[i] == '.' && ++dots == 3) {
            return i + 1;
        }
    }
    // With fewer than three dots the offset is that of the terminating NUL, which the assertion
    // below rejects.
    return sizeof VERSION_STRING - 1;
}

static_assert(timestampOffset() < sizeof VERSION_STRING - 1, "the version has a time stamp");

} // namespace

const char* getVersionString() noexcept
{
    return VERSION_STRING;
}

int getMajor() noexcept
{
    return ZQ_VERSION_MAJOR;
}

int getMinor() noexcept
{
    return ZQ_VERSION_MINOR;
}

int getRevision() noexcept
{
    return ZQ_VERSION_REVISION;
}

const char* getBuildTimestamp() noexcept
{
    return VERSION_STRING + timestampOffset();
}

const char* getCommitId() noexcept
{
    return ZQ_COMMIT_ID;
}

const char* getBuildDate() noexcept
{
    return ZQ_BUILD_DATE;
}

} // namespace util::version
