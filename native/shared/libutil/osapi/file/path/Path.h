#pragma once

// The working directory, absolute and resolved paths. They sit here, under the utility
// library's path operations, because those need them and may not reach up into the
// OS-interface component.

#include <util/Result.h>

#include <string>

namespace osapi::file::path {

/// The working directory in normal form. On failure (getcwd) the result carries the errno
/// and "getcwd() failed", and out is empty.
util::Result currentDirectory(std::string& out);

/// The path in normal form; a relative one is put below `base` first. Always succeeds.
util::Result makeAbsolute(const std::string& path, const std::string& base, std::string& out);

/// makeAbsolute below the working directory. Fails, with out empty, when the working directory
/// cannot be read (also for an absolute path: callers rely on one rule).
util::Result absolute(const std::string& path, std::string& out);

/// The absolute path with every symbolic link, "." and ".." resolved (realpath); the errno
/// error names the absolute path when it does not exist.
util::Result resolve(const std::string& path, std::string& out);

} // namespace osapi::file::path
