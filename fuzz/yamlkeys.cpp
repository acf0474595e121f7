// The YAML key scanner on arbitrary bytes: every key and value it reports is looked at, and the
// scan stops at a value of the key path "node", "name".

#include <zarudazuzidavazir/pg/DetectorReaders.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void checkPath(const PgYamlKeyPath* path, int depth)
{
    if (depth < 0 || depth >= PG_YAML_DEPTH_MAX || path->depth != depth) {
        std::abort();
    }
    for (int i = 0; i < PG_YAML_DEPTH_MAX; ++i) {
        if (std::strlen(path->keys[i]) > PG_YAML_KEY_MAX) {
            std::abort();
        }
    }
}

bool onValue(void*, const PgYamlKeyPath* path, int depth, const char* value)
{
    checkPath(path, depth);
    (void)std::strlen(value);
    return depth == 1 && std::strcmp(path->keys[0], "node") == 0 &&
           std::strcmp(path->keys[1], "name") == 0;
}

void onKey(void*, const PgYamlKeyPath* path, int depth)
{
    checkPath(path, depth);
}

bool onDocument(void* user)
{
    return ++*static_cast<int*>(user) > 3;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    int documents = 0;
    char* value = pg_parseYamlKeys(reinterpret_cast<const char*>(data), size, onValue, onKey,
                                   onDocument, &documents);
    std::free(value);
    return 0;
}
