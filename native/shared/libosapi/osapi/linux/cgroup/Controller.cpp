/*
 * Maps controllers and versions to their names, and a name back to a controller. The two shortName
 * switches at the end hold the texts; toString adds a fallback for values they don't know, and the
 * stream operators and controllerFromString go through toString. A new controller therefore needs
 * a case in its switch and an entry in ALL_CONTROLLERS, or it can't be parsed.
 */
#include <osapi/linux/cgroup/Controller.h>

#include <fmt/format.h>

#include <ostream>

namespace osapi::linux::cgroup {

namespace {

constexpr std::string_view CONTROLLER_PREFIX = "Controller::";

} // namespace

std::string_view toString(Controller controller) noexcept
{
    const char* name = util::EnumNames<Controller>::shortName(controller);
    // A string_view must not be built from a null pointer, so the null test has to come first.
    return name != nullptr ? std::string_view(name) : "invalid Controller enum";
}

std::string_view toString(Version version) noexcept
{
    const char* name = util::EnumNames<Version>::shortName(version);
    return name != nullptr ? std::string_view(name) : "invalid Version enum";
}

std::optional<Controller> controllerFromString(std::string_view text) noexcept
{
    // substr clamps to shorter text and can't throw at position 0, so any input length is fine.
    // "Controller::cpu" and "cpu" both give cpu.
    if (text.substr(0, CONTROLLER_PREFIX.size()) == CONTROLLER_PREFIX) {
        text.remove_prefix(CONTROLLER_PREFIX.size());
    }
    for (Controller controller : ALL_CONTROLLERS) {
        // Whole names are compared, so "cpu" never matches cpuacct, and empty text ends in
        // nullopt.
        if (text == toString(controller)) {
            return controller;
        }
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, Controller controller)
{
    return out << toString(controller);
}

std::ostream& operator<<(std::ostream& out, Version version)
{
    return out << toString(version);
}

util::Result validateControllerVersion(Version version)
{
    if (version == Version::v1 || version == Version::v2) {
        return {};
    }
    return util::Result(fmt::format("Invalid controller version '{}'", version));
}

} // namespace osapi::linux::cgroup

const char* util::EnumNames<osapi::linux::cgroup::Controller>::shortName(
    osapi::linux::cgroup::Controller value) noexcept
{
    using osapi::linux::cgroup::Controller;
    switch (value) {
    case Controller::cpu:
        return "cpu";
    case Controller::cpuacct:
        return "cpuacct";
    case Controller::cpuset:
        return "cpuset";
    case Controller::memory:
        return "memory";
    case Controller::pids:
        return "pids";
    case Controller::io:
        return "io";
    case Controller::irq:
        return "irq";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return nullptr;
}

const char* util::EnumNames<osapi::linux::cgroup::Version>::shortName(
    osapi::linux::cgroup::Version value) noexcept
{
    using osapi::linux::cgroup::Version;
    switch (value) {
    case Version::unknown:
        return "unknown";
    case Version::v1:
        return "v1";
    case Version::v2:
        return "v2";
    case Version::hybrid:
        return "hybrid";
    }
    return nullptr;
}
