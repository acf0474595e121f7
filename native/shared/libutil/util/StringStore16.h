#pragma once

// Interns strings under dense 16-bit ids, so that records repeating the same few texts can
// keep a uint16_t instead. An id names the same text for the life of the store; nothing is
// ever removed. No lock of its own: users guard it with theirs.

#include <cstdint>
#include <memory>
#include <string>

namespace util {

class StringStore16 {
public:
    StringStore16();
    virtual ~StringStore16();

    StringStore16(const StringStore16&) = delete;
    StringStore16& operator=(const StringStore16&) = delete;

    /// The id of the stored string with these contents, else a copy is stored under the next
    /// id. Ids 0 to 65534 exist; a new string beyond them fails an assertion and changes
    /// nothing.
    std::uint16_t put(const std::string& text);

    /// The string stored under the id, valid as long as the store; an id not given yet fails
    /// an assertion.
    const std::string& get(std::uint16_t id) const;

private:
    class StringStore16Impl;

    std::unique_ptr<StringStore16Impl> m_impl;
};

} // namespace util
