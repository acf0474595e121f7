#pragma once

#include <osapi/StringList.h>

#include <map>
#include <memory>
#include <string>

namespace osapi::info {

/// One reading of /proc/meminfo and /proc/vmstat, as tables from the first field of each line
/// to the line's fields; the memory queries answer from it. Empty until a reading fills it.
class SystemMemory {
public:
    struct Data {
        std::map<std::string, StringList> meminfo;
        std::map<std::string, StringList> vmstat;
    };

    SystemMemory() = default;
    SystemMemory(const SystemMemory& other)
        : m_data(other.m_data ? std::make_unique<Data>(*other.m_data) : nullptr)
    {
    }
    SystemMemory(SystemMemory&&) noexcept = default;
    SystemMemory& operator=(const SystemMemory& other)
    {
        if (this != &other) {
            m_data = other.m_data ? std::make_unique<Data>(*other.m_data) : nullptr;
        }
        return *this;
    }
    SystemMemory& operator=(SystemMemory&&) noexcept = default;

    /// Null when nothing was read.
    const Data* data() const noexcept { return m_data.get(); }
    void reset(std::unique_ptr<Data> data = nullptr) noexcept { m_data = std::move(data); }

private:
    std::unique_ptr<Data> m_data;
};

} // namespace osapi::info
