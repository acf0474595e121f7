#pragma once

// Test helpers shared by the file tests of this component.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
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

// Runs `body` in a forked child that an alarm ends after `seconds` (a call that waits for
// ever fails the test instead of hanging it). The child's exit status (the body's result), or
// -1 when it did not exit normally, e.g. when the alarm ended it.
inline int exitStatusInChild(const std::function<int()>& body, unsigned seconds = 10)
{
    const pid_t child = fork();
    if (child == -1) {
        return -1;
    }
    if (child == 0) {
        alarm(seconds);
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace zqtest
