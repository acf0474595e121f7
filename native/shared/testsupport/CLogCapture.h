/*
 * Registers a listener with the C log on construction and removes it on destruction. The static
 * callback finds its object through the user pointer and appends under the mutex that both readers
 * also take.
 */
#pragma once

// Keeps the messages of the C log (zq_log) while it lives, for every component whose code
// logs through it.

#include <zq/log.h>

#include <mutex>
#include <string>
#include <vector>

namespace clogtest {

class CLogCapture {
public:
    // Registered in the body, when the mutex and the vector already exist for a first message.
    CLogCapture() { m_id = zq_log_addListener(nullptr, &CLogCapture::write, this); }
    ~CLogCapture() { zq_log_removeListener(m_id); }
    // The log holds this object's address, and a copy would remove the same id twice.
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    bool contains(const std::string& part) const
    {
        std::lock_guard lock(m_mutex);
        for (const auto& line : m_lines) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    static void write(unsigned int, const char* text, void* user)
    {
        auto* self = static_cast<CLogCapture*>(user);
        std::lock_guard lock(self->m_mutex);
        self->m_lines.emplace_back(text);
    }

    int m_id = 0;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace clogtest
