#pragma once

#include <util/Result.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace osapi::file {

/// The file's first line, without its line end (an empty file gives an empty line). When it
/// can't be opened: the errno error "<operation>: could not open '<path>'" (and "could not
/// read" for a read error).
util::Result getFirstLine(std::string_view operation, const std::filesystem::path& path,
                          std::string& out);

} // namespace osapi::file
