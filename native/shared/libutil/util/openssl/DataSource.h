#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace util::openssl {

/// Where one input of a signature check comes from: a file, or bytes in memory that the caller
/// keeps alive for as long as the source is used (they are not copied).
struct DataSource {
    static constexpr int KIND_FILE = 0;
    static constexpr int KIND_MEMORY = 1;

    /// The file of a file source.
    std::string path;
    /// The bytes of a memory source.
    const void* data = nullptr;
    std::size_t length = 0;
    /// KIND_FILE or KIND_MEMORY; any other value gives no input at all.
    int kind = KIND_FILE;

    DataSource() = default;
    explicit DataSource(std::string filePath) : path(std::move(filePath)), kind(KIND_FILE) {}
    DataSource(const void* bytes, std::size_t byteCount)
        : data(bytes), length(byteCount), kind(KIND_MEMORY)
    {
    }
};

} // namespace util::openssl
