#pragma once

// A NULL-terminated environment block (or argument vector) made of the given entries.

#include <string>
#include <utility>
#include <vector>

namespace pgtest {

class StringBlock {
public:
    StringBlock(std::vector<std::string> entries) : m_entries(std::move(entries))
    {
        for (auto& entry : m_entries) {
            m_pointers.push_back(entry.data());
        }
        m_pointers.push_back(nullptr);
    }
    StringBlock(const StringBlock&) = delete;
    StringBlock& operator=(const StringBlock&) = delete;

    char** get() { return m_pointers.data(); }
    char* const* get() const { return m_pointers.data(); }

private:
    std::vector<std::string> m_entries;
    std::vector<char*> m_pointers;
};

} // namespace pgtest
