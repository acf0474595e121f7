#pragma once

// Test helpers shared by the file tests of this component.

#include <ForkedChildren.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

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

// A pipe that delivers text in pieces, as a slow writer would: the first piece is there at
// once, each later one follows after a pause, then the writing end closes. Read from fd().
class PiecewisePipe {
public:
    explicit PiecewisePipe(std::vector<std::string> pieces)
    {
        if (pipe(m_fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        if (!pieces.empty()) {
            writeAll(pieces.front());
        }
        m_writer = std::thread([this, pieces = std::move(pieces)] {
            for (std::size_t i = 1; i < pieces.size(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                writeAll(pieces[i]);
            }
            close(m_fds[1]);
        });
    }
    PiecewisePipe(const PiecewisePipe&) = delete;
    PiecewisePipe& operator=(const PiecewisePipe&) = delete;
    ~PiecewisePipe()
    {
        m_writer.join();
        close(m_fds[0]);
    }

    int fd() const { return m_fds[0]; }

private:
    void writeAll(const std::string& text)
    {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = write(m_fds[1], text.data() + done, text.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    int m_fds[2] = {-1, -1};
    std::thread m_writer;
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
    if (!testsupport::reaped(child, status) || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace zqtest
