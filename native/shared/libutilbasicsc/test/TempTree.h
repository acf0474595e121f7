#pragma once

// Test helper shared by the file tests of this component.

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

namespace zqtest {

// A fresh directory below the system's temporary directory, removed with everything in it.
class TempTree {
public:
    TempTree()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zqtest.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = pattern;
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    ~TempTree()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    std::string path(const std::string& relative = "") const
    {
        return relative.empty() ? m_path : m_path + "/" + relative;
    }
    std::string write(const std::string& relative, const std::string& content) const
    {
        const std::string full = path(relative);
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        FILE* file = fopen(full.c_str(), "wb");
        if (file == nullptr || fwrite(content.data(), 1, content.size(), file) != content.size()) {
            throw std::runtime_error("cannot write " + full);
        }
        fclose(file);
        return full;
    }
    void dir(const std::string& relative) const
    {
        std::filesystem::create_directories(path(relative));
    }
    void link(const std::string& relative, const std::string& target) const
    {
        std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
        if (symlink(target.c_str(), path(relative).c_str()) != 0) {
            throw std::runtime_error("symlink failed");
        }
    }

private:
    std::string m_path;
};

} // namespace zqtest
