#pragma once

// The cgroup controllers the agent reads and the cgroup versions that serve them.

#include <util/EnumFormatter.h>
#include <util/Result.h>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace osapi::linux::cgroup {

enum class Controller : std::uint8_t { cpu, cpuacct, cpuset, memory, pids, io, irq };

/// `hybrid`: some controllers served by v1 hierarchies, others by the unified v2 hierarchy.
enum class Version : std::uint8_t { unknown, v1, v2, hybrid };

inline constexpr Controller ALL_CONTROLLERS[] = {
    Controller::cpu,  Controller::cpuacct, Controller::cpuset, Controller::memory,
    Controller::pids, Controller::io,      Controller::irq,
};

/// The controller's name ("cpu", ...), or "invalid Controller enum".
std::string_view toString(Controller controller) noexcept;
/// The version's name ("v1", ...), or "invalid Version enum".
std::string_view toString(Version version) noexcept;

/// The controller named exactly (case matters) by `text`, after an optional "Controller::".
std::optional<Controller> controllerFromString(std::string_view text) noexcept;

/// The names, in streams too.
std::ostream& operator<<(std::ostream& out, Controller controller);
std::ostream& operator<<(std::ostream& out, Version version);

/// Success for v1 and v2; "Invalid controller version '<name>'" otherwise.
util::Result validateControllerVersion(Version version);

} // namespace osapi::linux::cgroup

template <>
struct util::EnumNames<osapi::linux::cgroup::Controller> {
    static constexpr std::string_view NAME = "Controller";
    static const char* shortName(osapi::linux::cgroup::Controller value) noexcept;
};

template <>
struct util::EnumNames<osapi::linux::cgroup::Version> {
    static constexpr std::string_view NAME = "Version";
    static const char* shortName(osapi::linux::cgroup::Version value) noexcept;
};

template <>
struct fmt::formatter<osapi::linux::cgroup::Controller>
    : util::EnumFormatter<osapi::linux::cgroup::Controller> {
};

template <>
struct fmt::formatter<osapi::linux::cgroup::Version>
    : util::EnumFormatter<osapi::linux::cgroup::Version> {
};
