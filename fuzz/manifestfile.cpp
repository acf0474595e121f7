// The manifest readers on arbitrary bytes: the input is a manifest file, and the manifest entry
// of a jar made from it with minizip; the main class is looked up in both.

#include "FuzzSupport.h"

#include <zarudazuzidavazir/pg/DetectorReaders.h>

#include <unzip.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

const std::string& scratchDirectory()
{
    static const std::string path = fuzzsupport::makeScratchDirectory("manifestfile");
    return path;
}

void writeJar(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr ||
        zipOpenNewFileInZip64(zip, "META-INF/MANIFEST.MF", nullptr, nullptr, 0, nullptr, 0, nullptr,
                              Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0) != ZIP_OK ||
        zipWriteInFileInZip(zip, data, static_cast<unsigned>(size)) != ZIP_OK ||
        zipCloseFileInZip(zip) != ZIP_OK || zipClose(zip, nullptr) != ZIP_OK) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzsupport::writeFile(scratchDirectory() + "/MANIFEST.MF",
                           std::string_view(reinterpret_cast<const char*>(data), size));
    writeJar(scratchDirectory() + "/app.jar", data, size);
    PgIdFileAccess access{};
    pg_initFileAccess(&access, "", scratchDirectory().c_str());
    char* plain = pg_readManifestFile(&access, "Main-Class", "MANIFEST.MF");
    void* jar = pg_openArchive(&access, "app.jar");
    if (jar == nullptr) {
        std::abort(); // the jar was just written
    }
    std::size_t length = 0;
    char* entry = pg_readArchiveEntry(jar, "META-INF/MANIFEST.MF", &length);
    if (entry == nullptr || length != size || std::memcmp(entry, data, size) != 0) {
        std::abort(); // the entry reads back as written
    }
    char* archived = pg_readArchiveManifestValue("Main-Class", "META-INF/", jar);
    unzClose(jar);
    std::free(entry);
    std::free(plain);
    std::free(archived);
    return 0;
}
