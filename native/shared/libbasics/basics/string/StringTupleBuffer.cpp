#include <basics/string/StringTupleBuffer.h>

#include <cstring>

namespace basics::string {

namespace {

std::uint16_t getUint16(const std::uint8_t* at) noexcept
{
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

} // namespace

StringTupleBuffer::Status StringTupleBuffer::write(const std::vector<std::string>& strings,
                                                   std::uint64_t& used) const
{
    used = 0;
    if (m_data == nullptr) {
        return Status::NULL_BUFFER;
    }
    if (m_size < 2) {
        return Status::TOO_SMALL;
    }
    const std::size_t count = strings.size() > MAX_COUNT ? MAX_COUNT : strings.size();
    putUint16(0, static_cast<std::uint16_t>(count));
    std::uint64_t offset = 2;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& s = strings[i];
        if (s.size() > MAX_LENGTH) {
            used = offset;
            return Status::STRING_TOO_LONG;
        }
        if (m_size - offset < 2) {
            used = offset;
            return Status::TOO_SMALL;
        }
        putUint16(offset, static_cast<std::uint16_t>(s.size()));
        offset += 2;
        if (m_size - offset < s.size()) {
            used = offset;
            return Status::TOO_SMALL;
        }
        if (!s.empty()) {
            std::memcpy(m_data + offset, s.data(), s.size());
        }
        offset += s.size();
    }
    used = offset;
    return strings.size() > MAX_COUNT ? Status::TOO_MANY_STRINGS : Status::SUCCESS;
}

StringTupleBuffer::Status StringTupleBuffer::read(std::vector<std::string_view>& views) const
{
    if (m_data == nullptr) {
        return Status::NULL_BUFFER;
    }
    if (m_size < 2) {
        return Status::SUCCESS;
    }
    const std::uint16_t count = getUint16(m_data);
    std::uint64_t offset = 2;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (m_size - offset < 2) {
            return Status::TOO_SMALL;
        }
        const std::uint16_t length = getUint16(m_data + offset);
        offset += 2;
        if (m_size - offset < length) {
            return Status::TOO_SMALL;
        }
        views.emplace_back(reinterpret_cast<const char*>(m_data + offset), length);
        offset += length;
    }
    return Status::SUCCESS;
}

void StringTupleBuffer::putUint16(std::uint64_t offset, std::uint16_t value) const noexcept
{
    if (m_data == nullptr || offset > m_size || m_size - offset < 2) {
        return;
    }
    m_data[offset] = static_cast<std::uint8_t>(value >> 8);
    m_data[offset + 1] = static_cast<std::uint8_t>(value & 0xff);
}

} // namespace basics::string
