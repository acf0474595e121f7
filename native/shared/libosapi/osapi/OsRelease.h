#pragma once

// The distribution description from the release files under /etc, and the text forms of a
// boot time.

#include <util/Result.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace osapi {

/// "Linux - " and the description of the first release file found under `etcRoot`
/// (os-release, lsb-release, debian_version, then the vendor files), with quotes, blanks and
/// tabs trimmed and inner runs of them cut to one. No file or no text: "Linux" and an error.
/// A text that doesn't fit leaves the buffer empty (success). A release file that exists
/// but can't be read: its error, the buffer empty.
util::Result readOsDescription(char* buffer, std::size_t size, std::string_view etcRoot = "/etc/");

/// 64 for the 64-bit machine names of uname (x86_64, ppc64, ppc64le, s390x, aarch64), else 32.
std::int32_t bitnessOfMachine(std::string_view machine) noexcept;

/// A load figure of sysinfo (16 fraction bits) as a float.
float loadFromFixedPoint(unsigned long load) noexcept;

/// "YYYY-MM-DD HH:MM:SS UTC" of the whole seconds; before the epoch, or when the calendar
/// conversion fails, "<nanoseconds>ns".
std::string timePointSecondsText(std::chrono::system_clock::time_point point);
/// The same with ".uuuuuu" microseconds before " UTC".
std::string timePointMicrosecondsText(std::chrono::system_clock::time_point point);

} // namespace osapi
