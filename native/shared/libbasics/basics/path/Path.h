#pragma once

// The lexical normal form of path names: forward slashes only, no doubled separators, no
// trailing separator, "." and ".." resolved where possible. Drive-letter roots and the
// long-path prefix of Windows-style names are understood, so that paths written either way
// compare equal. Nothing here touches the file system, and any input gives a result.

#include <string>

namespace basics::path {

// The normal form of a path.
std::string normalize(const std::string& path);

// 2 for a drive root (an ASCII letter and ':'), 6 for the long-path prefix, else 0. A null
// pointer counts as an empty path.
int rootNameLength(const char* path) noexcept;

// True when the path starts with a separator ('/' or '\'), a separator, '?' and a separator.
bool hasLongPathPrefix(const char* path) noexcept;

// False for the empty path; true when the path starts with '/' or has a root name.
bool isAbsolute(const std::string& path) noexcept;

// Resolves "." and ".." components of a path with '/' separators: ".." removes the component
// before it, is dropped above a root, and stays where nothing can be removed ("../..").
std::string resolveDots(const std::string& path);

} // namespace basics::path
