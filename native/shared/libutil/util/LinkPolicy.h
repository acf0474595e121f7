#pragma once

namespace util {

/// How a file is opened for reading.
enum class LinkPolicy : int {
    /// A plain open: symbolic links on the way are followed.
    FOLLOW = 0,
    /// util::file::openNoFollow: a symbolic link in any component, a directory and a file with
    /// more than one hard link are refused.
    NO_FOLLOW = 1,
};

} // namespace util
