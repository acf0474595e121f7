#pragma once

#include <optional>
#include <string>

namespace osapi::info {

/// The firmware identity (DMI).
struct Bios {
    std::string vendor;
    std::string version;
    std::optional<std::string> productName;
};

} // namespace osapi::info
