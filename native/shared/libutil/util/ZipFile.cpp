#include <util/ZipFile.h>

#include <util/AprException.h>
#include <util/MinizipException.h>

#include <unzip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace util {

namespace {

// An archive in memory as minizip's file: the copied bytes and a read position.
struct MemoryReader {
    std::vector<char> bytes;
    std::uint64_t position = 0;
};

voidpf memoryOpen(voidpf, const void* filename, int)
{
    // The "file name" is the caller's vector; the reader keeps a copy of its bytes.
    const auto* source = static_cast<const std::vector<char>*>(filename);
    try {
        return new MemoryReader{*source, 0};
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

uLong memoryRead(voidpf, voidpf stream, void* buffer, uLong size)
{
    auto* reader = static_cast<MemoryReader*>(stream);
    const std::uint64_t available = reader->bytes.size() - reader->position;
    const std::uint64_t count = std::min<std::uint64_t>(size, available);
    if (count > 0) {
        std::memcpy(buffer, reader->bytes.data() + reader->position, count);
        reader->position += count;
    }
    return static_cast<uLong>(count);
}

uLong memoryWrite(voidpf, voidpf, const void*, uLong)
{
    return 0;
}

ZPOS64_T memoryTell(voidpf, voidpf stream)
{
    return static_cast<MemoryReader*>(stream)->position;
}

long memorySeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto* reader = static_cast<MemoryReader*>(stream);
    std::uint64_t target = 0;
    // Unsigned sums: an offset backwards from the end or the position wraps to its target.
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        target = offset;
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        target = reader->position + offset;
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        target = reader->bytes.size() + offset;
        break;
    default:
        return -1;
    }
    if (target > reader->bytes.size()) {
        return -1;
    }
    reader->position = target;
    return 0;
}

int memoryClose(voidpf, voidpf stream)
{
    delete static_cast<MemoryReader*>(stream);
    return 0;
}

int memoryError(voidpf, voidpf)
{
    return 0;
}

[[noreturn]] void throwUnableToOpen(const std::string& name, int error)
{
    throw MinizipException("Unable to open ZIP file " + name + " (POSSIBLE error reason: " +
                               AprException::aprErrorText(error) + ")",
                           UNZ_BADZIPFILE);
}

// Closes the entry opened last, however the reading ends.
class CurrentFileGuard {
public:
    explicit CurrentFileGuard(unzFile zip) noexcept : m_zip(zip) {}
    ~CurrentFileGuard()
    {
        if (m_zip != nullptr) {
            unzCloseCurrentFile(m_zip);
        }
    }
    CurrentFileGuard(const CurrentFileGuard&) = delete;
    CurrentFileGuard& operator=(const CurrentFileGuard&) = delete;

    /// Closes now; the result tells whether the CRC of a fully read entry matched.
    int close() noexcept { return unzCloseCurrentFile(std::exchange(m_zip, nullptr)); }

private:
    unzFile m_zip;
};

constexpr unsigned kReadChunk = 64 * 1024;
// Trusted from the header for the first allocation; beyond it the string grows with the data.
constexpr std::uint64_t kInitialReserve = 1024 * 1024;

} // namespace

ZipFile::~ZipFile()
{
    if (m_handle != nullptr) {
        unzClose(m_handle);
    }
}

ZipFile::ZipFile(ZipFile&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}

ZipFile& ZipFile::operator=(ZipFile&& other) noexcept
{
    if (this != &other) {
        if (m_handle != nullptr) {
            unzClose(m_handle);
        }
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

ZipFile openZipFile(const std::string& path)
{
    unzFile handle = unzOpen(path.c_str());
    if (handle == nullptr) {
        throwUnableToOpen(path, errno);
    }
    return ZipFile(handle);
}

ZipFile openZipInMemory(const std::vector<char>& bytes)
{
    zlib_filefunc64_def functions{};
    functions.zopen64_file = &memoryOpen;
    functions.zread_file = &memoryRead;
    functions.zwrite_file = &memoryWrite;
    functions.ztell64_file = &memoryTell;
    functions.zseek64_file = &memorySeek;
    functions.zclose_file = &memoryClose;
    functions.zerror_file = &memoryError;
    functions.opaque = nullptr;
    unzFile handle = unzOpen2_64(&bytes, &functions);
    if (handle == nullptr) {
        throwUnableToOpen("<in-memory>", errno);
    }
    return ZipFile(handle);
}

std::vector<std::string> listZipEntries(ZipFile& zip)
{
    std::vector<std::string> names;
    unzFile handle = zip.handle();
    if (unzGoToFirstFile(handle) != UNZ_OK) {
        return names;
    }
    // Name lengths are 16-bit in the format: the buffer stays below 64 KiB.
    std::vector<char> name(64, '\0');
    do {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
            continue;
        }
        const std::size_t needed = static_cast<std::size_t>(info.size_filename) + 1;
        if (name.size() < needed) {
            name.resize(needed, '\0');
        }
        if (unzGetCurrentFileInfo64(handle, &info, name.data(), static_cast<uLong>(needed), nullptr,
                                    0, nullptr, 0) == UNZ_OK) {
            names.emplace_back(name.data());
        }
    } while (unzGoToNextFile(handle) == UNZ_OK);
    return names;
}

std::string readZipEntry(ZipFile& zip, const std::string& name)
{
    unzFile handle = zip.handle();
    const int locateResult = unzLocateFile(handle, name.c_str(), 1);
    if (locateResult != UNZ_OK) {
        throw MinizipException("ZIP is missing the file " + name, locateResult);
    }
    unz_file_info64 info{};
    const int infoResult =
        unzGetCurrentFileInfo64(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (infoResult != UNZ_OK) {
        throw MinizipException("Unable to retrieve file info for " + name + " in ZIP", infoResult);
    }
    // The declared size comes from the archive: it bounds the result (minizip never inflates
    // beyond it) but is not trusted for allocation, and a size the string cannot take is
    // refused instead of cut.
    const std::uint64_t declared = info.uncompressed_size;
    if (declared > kMaxZipEntrySize) {
        throw MinizipException("Unable to retrieve " + name + " from ZIP: size " +
                                   std::to_string(declared) + " exceeds the limit " +
                                   std::to_string(kMaxZipEntrySize),
                               UNZ_PARAMERROR);
    }
    const int openResult = unzOpenCurrentFile(handle);
    if (openResult != UNZ_OK) {
        throw MinizipException("Unable to open file from ZIP", openResult);
    }
    CurrentFileGuard guard(handle);

    std::string content;
    content.reserve(static_cast<std::size_t>(std::min(declared, kInitialReserve)));
    for (;;) {
        const std::size_t used = content.size();
        content.resize(used + kReadChunk);
        const int read = unzReadCurrentFile(handle, content.data() + used, kReadChunk);
        if (read < 0) {
            throw MinizipException("Unable to retrieve " + name + " from ZIP", read);
        }
        content.resize(used + static_cast<std::size_t>(read));
        if (read == 0) {
            break;
        }
    }
    // minizip checks the CRC only when the declared size was reached; data that ends early is
    // as corrupt as data that fails the check.
    if (content.size() != declared) {
        throw MinizipException("Unable to retrieve " + name + " from ZIP", UNZ_BADZIPFILE);
    }
    const int closeResult = guard.close();
    if (closeResult != UNZ_OK) {
        throw MinizipException("Unable to retrieve " + name + " from ZIP", closeResult);
    }
    return content;
}

} // namespace util
