#pragma once

// A format 2 in-process store laid out in memory, as the OS agent leaves it, and installed as
// the current process's store for the scope of a test; and a store the test writes through the
// ips2 API as the OS agent does (format 3, behind its guard page).

#include <zarudazuzidavazir/ips2/Accessor.h>
#include <zarudazuzidavazir/ips2/Keys.h>
#include <zarudazuzidavazir/ips2/Store.h>

#include <stdexcept>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace storetest {

class Format2Store {
public:
    Format2Store() : m_memory(static_cast<std::uint8_t*>(std::aligned_alloc(8, IPS2_STORE_SIZE)))
    {
        layOut();
    }
    ~Format2Store()
    {
        uninstall();
        std::free(m_memory);
    }
    Format2Store(const Format2Store&) = delete;
    Format2Store& operator=(const Format2Store&) = delete;

    /// Removes every item.
    Format2Store& clear()
    {
        m_items.clear();
        layOut();
        return *this;
    }

    /// A blob item (with its length entry) at index 0.
    Format2Store& putBlob(ips2_key key, const std::string& value)
    {
        m_items.push_back({key, true, value, 0});
        layOut();
        return *this;
    }
    Format2Store& putUint64(ips2_key key, std::uint64_t value)
    {
        m_items.push_back({key, false, {}, value});
        layOut();
        return *this;
    }

    /// Makes the store the current process's store until uninstall (or destruction).
    void install()
    {
        s_base = m_memory;
        ips2_set_base_pointer_getter_for_testing(&base);
    }
    void uninstall()
    {
        if (s_base == m_memory) {
            ips2_set_base_pointer_getter_for_testing(nullptr);
            s_base = nullptr;
        }
    }

    bool contains(const char* pointer) const
    {
        const auto* p = reinterpret_cast<const std::uint8_t*>(pointer);
        return p >= m_memory && p < m_memory + IPS2_STORE_SIZE;
    }

private:
    struct Item {
        ips2_key key;
        bool blob;
        std::string text;
        std::uint64_t value;
    };

    static void* base() { return s_base; }

    // Entries (a blob takes two: its offset and its length) from offset 32, the end marker,
    // then the blob area, whose end the header records at offset 16.
    void layOut()
    {
        std::memset(m_memory, 0, IPS2_STORE_SIZE);
        std::memcpy(m_memory, "ZEZOZEMB", 8);
        put64(8, 2);
        std::size_t entries = 0;
        for (const Item& item : m_items) {
            entries += item.blob ? 2 : 1;
        }
        std::uint64_t blobOffset = 16 * entries + 48;
        std::size_t entry = 32;
        for (const Item& item : m_items) {
            put64(entry, static_cast<std::uint64_t>(item.key));
            if (item.blob) {
                put64(entry + 8, blobOffset);
                put64(entry + 16, static_cast<std::uint64_t>(item.key) + 1);
                put64(entry + 24, item.text.size());
                std::memcpy(m_memory + blobOffset, item.text.data(), item.text.size());
                blobOffset += item.text.size();
                entry += 32;
            } else {
                put64(entry + 8, item.value);
                entry += 16;
            }
        }
        put64(entry, IPS2_KEY_END);
        const auto end = static_cast<std::uint32_t>(blobOffset);
        std::memcpy(m_memory + 16, &end, sizeof end);
    }

    void put64(std::size_t offset, std::uint64_t value)
    {
        std::memcpy(m_memory + offset, &value, sizeof value);
    }

    static inline void* s_base = nullptr;
    std::uint8_t* m_memory;
    std::vector<Item> m_items;
};

/// The OS agent's side: a new format 3 store that the test fills through accessor() and that
/// install() makes the current process's store (found by its getter) until destruction.
class OsAgentStore {
public:
    OsAgentStore()
    {
        if (ips2_mapping_create(&m_mapping) != IPS2_OK ||
            ips2_accessor_init_new_store(&m_accessor, m_mapping.store_address, m_mapping.store_size,
                                         3) != IPS2_OK) {
            ips2_mapping_destroy(&m_mapping);
            throw std::runtime_error("cannot create a store");
        }
    }
    ~OsAgentStore()
    {
        if (s_base == m_mapping.store_address) {
            ips2_set_base_pointer_getter_for_testing(nullptr);
            s_base = nullptr;
        }
        ips2_accessor_close(&m_accessor);
        ips2_mapping_destroy(&m_mapping);
    }
    OsAgentStore(const OsAgentStore&) = delete;
    OsAgentStore& operator=(const OsAgentStore&) = delete;

    ips2_accessor* accessor() { return &m_accessor; }
    void* address() const { return m_mapping.store_address; }
    OsAgentStore& install()
    {
        s_base = m_mapping.store_address;
        ips2_set_base_pointer_getter_for_testing(&base);
        return *this;
    }

private:
    static void* base() { return s_base; }

    static inline void* s_base = nullptr;
    ips2_mapping m_mapping{};
    ips2_accessor m_accessor{};
};

} // namespace storetest
