#pragma once

// The names of support alert directories ("<UTC time stamp>_<pid>"), shared by the memory-dump
// scan and the support archive's artifact, crash-report and dump collections.

#include <cstddef>
#include <cstdint>
#include <string>

namespace agent::supportalert {

/// Splits at "_", a run of "_" counting as one separator; a leading or trailing "_" still
/// yields an empty piece.
std::size_t countNamePieces(const std::string& name);

/// A support alert directory name: 14 digits YYYYMMDDhhmmss or 20 digits (with microseconds),
/// "_", the decimal process id. The time is UTC; timestamp in microseconds since the epoch.
bool parseSupportAlertDirectoryName(const std::string& name, std::int64_t& timestamp,
                                    std::uint64_t& pid);

} // namespace agent::supportalert
