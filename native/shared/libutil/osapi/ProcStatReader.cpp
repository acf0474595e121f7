#include <osapi/ProcStatReader.h>

#include <osapi/detail/RegularFile.h>

#include <basics/string/Unsigned.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace osapi {

namespace {

/// Reads at most `capacity` bytes of the file; -1 when it can't be opened or read.
ssize_t readFile(std::string_view path, char* buffer, std::size_t capacity) noexcept
{
    char name[PATH_MAX];
    if (path.empty() || path.size() >= sizeof name) {
        return -1;
    }
    std::memcpy(name, path.data(), path.size());
    name[path.size()] = '\0';
    return detail::readSmallFile(name, buffer, capacity);
}

} // namespace

ProcStatReader::ProcStatReader(std::string_view path) noexcept
{
    const ssize_t length = readFile(path, m_text.data(), CAPACITY - 1);
    m_length = length > 0 ? static_cast<std::size_t>(length) : 0;
    m_text[m_length] = '\0'; // parse converts with strtoull, which needs an end
    index();
}

void ProcStatReader::index() noexcept
{
    const std::string_view text(m_text.data(), m_length);
    const std::size_t open = text.find('(');
    if (open == std::string_view::npos) {
        return;
    }
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) {
        return;
    }
    m_offsets[0] = 0;
    m_offsets[1] = static_cast<std::uint16_t>(open);
    // The state follows ") "; a line cut right after ')' leaves the later fields empty.
    std::size_t offset = std::min(close + 2, m_length);
    m_offsets[2] = static_cast<std::uint16_t>(offset);
    m_fieldCount = 3;
    while (m_fieldCount < MAX_FIELDS) {
        const std::size_t blank = text.find(' ', offset);
        if (blank == std::string_view::npos) {
            break;
        }
        offset = blank + 1;
        m_offsets[m_fieldCount++] = static_cast<std::uint16_t>(offset);
    }
}

util::Result ProcStatReader::parse(std::size_t position, std::uint64_t& out) const
{
    out = 0;
    if (position == 0 || position > m_fieldCount) {
        return util::Result("ProcStatReader: position out of range, see 'man proc'");
    }
    const char* begin = m_text.data() + m_offsets[position - 1];
    // Digits only: strtoull would take "-1" as 2^64 - 1.
    std::uint64_t value = 0;
    const char* const last = m_text.data() + m_length;
    if (basics::readUnsignedPrefix(std::string_view(begin, static_cast<std::size_t>(last - begin)),
                                   value) == nullptr) {
        if (begin < last && *begin >= '0' && *begin <= '9') {
            errno = ERANGE;
            return util::Result::fromErrno("ProcStatReader::parse");
        }
        return util::Result("ProcStatReader: conversion failed");
    }
    out = value;
    return {};
}

} // namespace osapi
