#pragma once

#include <optional>
#include <string>

namespace agent::detail {

/// The value of the key in the section ("[host]") of one of the OS agent's key-value files;
/// absent when the path is empty, the file cannot be read or has no such key.
std::optional<std::string> readConfValue(const std::string& path, const char* section,
                                         const char* key);

} // namespace agent::detail
