#pragma once

// The CPython interpreters that pyenv installed, for benchmarks that run one as a child.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace benchsupport {

/// The interpreter binary of version "3.12" (say) from pyenv's versions folder, or empty.
inline std::string pyenvPython(const std::string& version)
{
    const char* home = std::getenv("HOME");
    const char* root = std::getenv("PYENV_ROOT");
    const std::filesystem::path versions =
        std::filesystem::path(root != nullptr ? root : (home != nullptr ? home : "/root")) /
        (root != nullptr ? "versions" : ".pyenv/versions");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(versions, ec)) {
        const std::string name = entry.path().filename().string();
        const std::filesystem::path binary = entry.path() / "bin" / ("python" + version);
        if (name.rfind(version + ".", 0) == 0 && std::filesystem::exists(binary)) {
            return binary.string();
        }
    }
    return {};
}

} // namespace benchsupport
