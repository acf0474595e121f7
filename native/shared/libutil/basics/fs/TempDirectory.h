#pragma once

#include <string>

namespace basics::fs {

/// Looks for a writable temporary directory: TMPDIR, TEMP, TMP (read with util::getenv; unset
/// or empty ones are skipped), then "/tmp", "/var/tmp", "/usr/tmp". A candidate counts when a
/// probe file can be created, written and closed in it. On success out holds the directory in
/// normal form and the result is true; otherwise out is empty and the result false.
bool findTempDirectory(std::string& out);

} // namespace basics::fs
