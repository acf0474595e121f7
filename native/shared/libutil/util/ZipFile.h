#pragma once

// Reading ZIP archives from a file or from bytes in memory: the names of the entries and the
// content of one entry. Every failure is a util::MinizipException carrying minizip's code.

#include <cstdint>
#include <string>
#include <vector>

namespace util {

/// Sole owner of an open archive; closes it when destroyed.
class ZipFile {
public:
    /// Takes over an unzip handle of minizip (unzFile); null for none.
    explicit ZipFile(void* handle) noexcept : m_handle(handle) {}
    ~ZipFile();

    ZipFile(ZipFile&& other) noexcept;
    ZipFile& operator=(ZipFile&& other) noexcept;
    ZipFile(const ZipFile&) = delete;
    ZipFile& operator=(const ZipFile&) = delete;

    /// The unzip handle (unzFile), for the reading functions.
    void* handle() const noexcept { return m_handle; }

private:
    void* m_handle;
};

/// The largest entry readZipEntry takes: a bigger declared size is refused, not cut.
inline constexpr std::uint64_t kMaxZipEntrySize = 0xffffffffULL;

/// Opens the archive file. Throws when it cannot be opened or is no archive.
ZipFile openZipFile(const std::string& path);

/// Opens an archive held in memory. The archive works on its own copy: the bytes need not
/// outlive the call.
ZipFile openZipInMemory(const std::vector<char>& bytes);

/// The entry names in the order of the central directory; entries whose header cannot be
/// read are left out. The names are the archive's own, not checked or cleaned: a caller that
/// writes entries to disk must refuse absolute names and ".." components itself.
std::vector<std::string> listZipEntries(ZipFile& zip);

/// The uncompressed content of the entry; the name compares exactly (case too). Throws when the
/// entry is missing or larger than kMaxZipEntrySize, and when its data is unreadable, ends
/// before its declared size or fails its CRC check.
std::string readZipEntry(ZipFile& zip, const std::string& name);

} // namespace util
