#pragma once

#include <cstdint>

namespace correlation {

class SubPath;

/// Scoped access of one API call to a sub-path: counts the call in the path's access word
/// while it works, so the path is neither released nor used by a conflicting call meanwhile.
/// Every exit of the call releases it (destructor).
class PathAccessGuard {
public:
    PathAccessGuard() noexcept = default;
    /// A nested guard counts in both halves of the access word and never conflicts.
    explicit PathAccessGuard(bool nested) noexcept : m_nested(nested) {}
    ~PathAccessGuard() { release(); }

    PathAccessGuard(const PathAccessGuard&) = delete;
    PathAccessGuard& operator=(const PathAccessGuard&) = delete;

    /// Records the path and counts this call in; returns whether the call may use the path:
    /// exclusive access only when nobody else is inside, shared access only when no other
    /// non-nested call is. A failed entry stays counted until release. Entering the path the
    /// guard already holds succeeds without counting again.
    bool enterApi(SubPath* path, const char* apiName, bool exclusive);

    /// Holds a second path (the main path of a local path) by its access count.
    void attachSecond(SubPath* path) noexcept;

    /// Undoes the counts; the guard is empty afterwards.
    void release() noexcept;

    SubPath* path() const noexcept { return m_path; }
    SubPath* second() const noexcept { return m_second; }

private:
    SubPath* m_path = nullptr;
    SubPath* m_second = nullptr;
    bool m_nested = false;
    bool m_bothCounts = false;
};

} // namespace correlation
