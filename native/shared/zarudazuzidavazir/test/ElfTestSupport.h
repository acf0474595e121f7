#pragma once

// Minimal ELF files written by the tests of executable inspection and of the detectors that use
// it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace elftest {

// A minimal ELF file: header, optional PT_INTERP program header, and a section-name table
// with the given names. Fields can be spoiled to make malformed files.
struct ElfSpec {
    bool is64 = true;
    std::uint16_t type = 2;  // ET_EXEC
    std::string interpreter; // empty: no PT_INTERP
    std::vector<std::string> sections;
    std::uint16_t shstrndx = 1;
    std::int32_t phentsizeDelta = 0;
};

class ElfWriter {
public:
    explicit ElfWriter(const ElfSpec& spec) : m_spec(spec) {}

    std::vector<std::uint8_t> build()
    {
        const bool w = m_spec.is64;
        const std::size_t ehsize = w ? 64 : 52;
        const std::size_t phentsize = w ? 56 : 32;
        const std::size_t shentsize = w ? 64 : 40;
        const std::uint16_t phnum = m_spec.interpreter.empty() ? 0 : 1;

        std::string names("\0.shstrtab\0", 11);
        for (const auto& name : m_spec.sections) {
            names += name;
            names.push_back('\0');
        }
        const std::size_t phoff = ehsize;
        const std::size_t interpOff = phoff + phnum * phentsize;
        const std::size_t namesOff = interpOff + m_spec.interpreter.size() + (phnum ? 1 : 0);
        const std::size_t shoff = (namesOff + names.size() + 7) & ~std::size_t{7};
        m_bytes.assign(shoff + 2 * shentsize, 0);

        std::memcpy(m_bytes.data(),
                    "\x7f"
                    "ELF",
                    4);
        m_bytes[4] = w ? 2 : 1;
        m_bytes[5] = 1;
        m_bytes[6] = 1;
        put(16, 2, m_spec.type);
        put(18, 2, w ? 62 : 3);
        put(20, 4, 1);
        put(w ? 32 : 28, w ? 8 : 4, phnum ? phoff : 0);
        put(w ? 40 : 32, w ? 8 : 4, shoff);
        put(w ? 52 : 40, 2, ehsize);
        put(w ? 54 : 42, 2,
            static_cast<std::uint64_t>(static_cast<std::int64_t>(phentsize) +
                                       m_spec.phentsizeDelta));
        put(w ? 56 : 44, 2, phnum);
        put(w ? 58 : 46, 2, shentsize);
        put(w ? 60 : 48, 2, 2);
        put(w ? 62 : 50, 2, m_spec.shstrndx);
        if (phnum) {
            put(phoff, 4, 3); // PT_INTERP
            put(phoff + (w ? 8 : 4), w ? 8 : 4, interpOff);
            put(phoff + (w ? 32 : 16), w ? 8 : 4, m_spec.interpreter.size() + 1);
            std::memcpy(m_bytes.data() + interpOff, m_spec.interpreter.c_str(),
                        m_spec.interpreter.size() + 1);
        }
        std::memcpy(m_bytes.data() + namesOff, names.data(), names.size());
        const std::size_t sh = shoff + shentsize; // section 1: the name table
        put(sh + 4, 4, 3);                        // SHT_STRTAB
        put(sh + (w ? 24 : 16), w ? 8 : 4, namesOff);
        put(sh + (w ? 32 : 20), w ? 8 : 4, names.size());
        return m_bytes;
    }

private:
    void put(std::size_t offset, unsigned width, std::uint64_t value)
    {
        for (unsigned i = 0; i < width; ++i) {
            m_bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
    ElfSpec m_spec;
    std::vector<std::uint8_t> m_bytes;
};

inline std::string elfBytes(const ElfSpec& spec)
{
    const auto bytes = ElfWriter(spec).build();
    return std::string(bytes.begin(), bytes.end());
}

} // namespace elftest
