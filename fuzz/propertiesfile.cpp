// The properties-file reader on arbitrary bytes: the input is a properties file in a scratch
// working directory, and a few keys are looked up in it.

#include "FuzzSupport.h"

#include <zarudazuzidavazir/pg/DetectorReaders.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

const std::string& scratchDirectory()
{
    static const std::string path = fuzzsupport::makeScratchDirectory("propertiesfile");
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzsupport::writeFile(scratchDirectory() + "/app.properties",
                           std::string_view(reinterpret_cast<const char*>(data), size));
    PgIdFileAccess access{};
    pg_initFileAccess(&access, "", scratchDirectory().c_str());
    for (const char* key : {"bw.domain", "", "a"}) {
        char* value = pg_readPropertyFile(&access, key, "app.properties");
        if (value != nullptr && std::strlen(value) > size) {
            std::abort(); // a value comes out of the file
        }
        std::free(value);
    }
    return 0;
}
