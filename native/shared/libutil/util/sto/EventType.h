#pragma once

#include <util/sto/PropertyDefinition.h>

#include <cstdint>
#include <string>
#include <vector>

namespace util::sto {

/// What producers declare about one kind of event: its id, its name and its properties in the
/// order they are written.
struct EventType {
    std::uint32_t id = 0;
    /// UTF-8.
    std::string name;
    std::vector<PropertyDefinition> properties;
};

} // namespace util::sto
