#pragma once

#include <util/sto/PropertyType.h>

#include <string>

namespace util::sto {

/// One property of an event type.
struct PropertyDefinition {
    PropertyType type = PropertyType::STRING;
    /// UTF-8.
    std::string name;
};

} // namespace util::sto
