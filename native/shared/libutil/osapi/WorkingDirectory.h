#pragma once

// The working directory and absolute paths. They sit here, under the utility library's path
// operations, because those need them and may not reach up into the OS-interface component.

#include <util/Result.h>

#include <string>

namespace osapi {

/// The working directory in normal form. On failure (getcwd) the result carries the errno
/// and "getcwd() failed", and out is empty.
util::Result getCurrentWorkingDirectory(std::string& out);

/// The path in normal form, below the working directory when it is relative. Fails, with out
/// empty, when the working directory cannot be read.
util::Result makeAbsolutePath(const std::string& path, std::string& out);

} // namespace osapi
