#pragma once

// The version of this build, stamped in when the build is configured. The texts are static and
// NUL-terminated; they live as long as the process.

namespace util::version {

/// "<major>.<minor>.<revision>.<build time stamp>", for example 1.345.79.20260910-140959.
const char* getVersionString() noexcept;
int getMajor() noexcept;
int getMinor() noexcept;
int getRevision() noexcept;
/// The time-stamp part of getVersionString (a pointer into it, not a copy): date, '-', time in
/// UTC, digits only, for example 20260910-140959.
const char* getBuildTimestamp() noexcept;
/// The source revision: 40 lower-case hexadecimal digits (all zero when unknown).
const char* getCommitId() noexcept;
/// The same instant as the time stamp, for people: "2026.09.10 14:09:59".
const char* getBuildDate() noexcept;

} // namespace util::version
