#include <util/Environment.h>

#include <util/BaseException.h>
#include <util/ThrowWithLocation.h>

#include <zarudazuzidavazir/ips2/Accessor.h>
#include <zarudazuzidavazir/ips2/FormatHandler.h>
#include <zarudazuzidavazir/ips2/Keys.h>
#include <zq/settings.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>

namespace util {

namespace {

// Its value must come from the live process, never from the recorded start-up block.
constexpr const char* kUnrecordedVariable = "ZQ_VAR_CONFIG_DIR";

// The block recorded in the in-process store, read once per process.
std::mutex g_storeMutex;
bool g_blockLoaded = false;
const char* g_blockData = nullptr;
std::size_t g_blockLength = 0;

// A store accessor that itself reads the environment must fall through to the snapshot
// instead of waiting for the store mutex that its own thread holds.
thread_local int t_storeLookupDepth = 0;

// The private copy of the environment: one anonymous mapping holding the pointer array and
// behind it the NAME=VALUE strings. Kept for the life of the process.
std::mutex g_snapshotMutex;
char** g_snapshot = nullptr;
std::size_t g_snapshotSize = 0;

class StoreLookupDepth {
public:
    StoreLookupDepth() noexcept { ++t_storeLookupDepth; }
    ~StoreLookupDepth() { --t_storeLookupDepth; }
    StoreLookupDepth(const StoreLookupDepth&) = delete;
    StoreLookupDepth& operator=(const StoreLookupDepth&) = delete;
};

void loadRecordedBlock()
{
    ips2_accessor accessor;
    if (ips2_accessor_init_for_current_process(&accessor, 0) == IPS2_OK) {
        void* data = nullptr;
        std::uint32_t length = 0;
        if (accessor.format_handler->get_blob_ptr(&accessor, IPS2_KEY_ENVIRONMENT, 0, 0, &data,
                                                  &length) == IPS2_OK) {
            // The store outlives the accessor: it stays mapped for the life of the process.
            g_blockData = static_cast<const char*>(data);
            g_blockLength = length;
        }
        ips2_accessor_close(&accessor);
    }
    g_blockLoaded = true;
}

const char* findInBlock(const char* name, std::size_t nameLength)
{
    const char* entry = g_blockData;
    const char* const end = g_blockData + g_blockLength;
    while (entry < end) {
        const auto* terminator = static_cast<const char*>(
            std::memchr(entry, '\0', static_cast<std::size_t>(end - entry)));
        if (terminator == nullptr) {
            break; // a last entry without its zero byte is not trusted
        }
        const auto* equals = static_cast<const char*>(
            std::memchr(entry, '=', static_cast<std::size_t>(terminator - entry)));
        if (equals != nullptr && static_cast<std::size_t>(equals - entry) == nameLength &&
            std::memcmp(entry, name, nameLength) == 0) {
            return equals + 1;
        }
        entry = terminator + 1;
    }
    return nullptr;
}

const char* lookupInStore(const char* name, std::size_t nameLength)
{
    if (t_storeLookupDepth > 0 || std::strcmp(name, kUnrecordedVariable) == 0) {
        return nullptr;
    }
    StoreLookupDepth depth;
    std::unique_lock lock(g_storeMutex, std::defer_lock);
    try {
        lock.lock();
    } catch (const std::system_error&) {
        return nullptr;
    }
    if (!g_blockLoaded) {
        loadRecordedBlock();
    }
    return findInBlock(name, nameLength);
}

// Copies environ into a fresh mapping. Fails when there is no environment or when it grew
// while it was copied; the next lookup tries again.
bool makeSnapshot()
{
    char** const live = environ;
    if (live == nullptr) {
        return false;
    }
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (; live[count] != nullptr; ++count) {
        bytes += std::strlen(live[count]) + 1;
    }
    const std::size_t size = (count + 1) * sizeof(char*) + bytes;
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return false;
    }
    auto** table = static_cast<char**>(mapping);
    char* out = reinterpret_cast<char*>(table + count + 1);
    char* const limit = static_cast<char*>(mapping) + size;
    std::size_t index = 0;
    for (; index < count && live[index] != nullptr; ++index) {
        const std::size_t length = std::strlen(live[index]) + 1;
        if (length > static_cast<std::size_t>(limit - out)) {
            munmap(mapping, size);
            return false;
        }
        std::memcpy(out, live[index], length);
        table[index] = out;
        out += length;
    }
    table[index] = nullptr;
    g_snapshot = table;
    g_snapshotSize = size;
    return true;
}

const char* findInSnapshot(const char* name, std::size_t nameLength)
{
    for (char** entry = g_snapshot; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, name, nameLength) == 0 && (*entry)[nameLength] == '=') {
            return *entry + nameLength + 1;
        }
    }
    return nullptr;
}

// Without a snapshot the C library answers; asked by name past this library, so that a
// getenv of our own in the search order cannot loop back here.
const char* nextGetenv(const char* name)
{
    using GetenvFunction = char* (*)(const char*);
    auto* next = reinterpret_cast<GetenvFunction>(dlsym(RTLD_NEXT, "getenv"));
    return next != nullptr ? next(name) : nullptr;
}

// The plain-C layer reads its own settings (ZQ_FAST_ASSERT) through this lookup as well.
[[maybe_unused]] const bool g_settingsLookupInstalled = [] {
    zq_settings_setGetenv(&util::getenv);
    return true;
}();

} // namespace

const char* getenv(const char* name)
{
    if (name == nullptr) {
        return nullptr;
    }
    const std::size_t nameLength = std::strlen(name);
    if (const char* recorded = lookupInStore(name, nameLength)) {
        return recorded;
    }
    std::unique_lock lock(g_snapshotMutex, std::defer_lock);
    try {
        lock.lock();
    } catch (const std::system_error&) {
        return nullptr;
    }
    if (g_snapshot == nullptr && !makeSnapshot()) {
        return nextGetenv(name);
    }
    return findInSnapshot(name, nameLength);
}

namespace environment {

std::optional<std::string> get(const char* name)
{
    const char* value = util::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::string getPrefixedVariable(const char* name)
{
    for (const char* prefix : {"ZQ_", "ZEMBO_"}) {
        const std::string fullName = std::string(prefix) + name;
        if (const char* value = util::getenv(fullName.c_str())) {
            return value;
        }
    }
    return {};
}

std::string getPrefixedVariableName(const char* name)
{
    for (const char* prefix : {"ZQ_", "ZEMBO_"}) {
        std::string fullName = std::string(prefix) + name;
        if (util::getenv(fullName.c_str()) != nullptr) {
            return fullName;
        }
    }
    return {};
}

std::vector<std::string> get_strings()
{
    char** entry = environ;
    if (entry == nullptr) {
        UTIL_THROW(BaseException("environ NULL"));
    }
    std::vector<std::string> strings;
    for (; *entry != nullptr; ++entry) {
        strings.emplace_back(*entry);
    }
    return strings;
}

} // namespace environment

namespace detail {

void resetEnvironmentForTesting()
{
    {
        std::lock_guard lock(g_storeMutex);
        g_blockLoaded = false;
        g_blockData = nullptr;
        g_blockLength = 0;
    }
    std::lock_guard lock(g_snapshotMutex);
    g_snapshot = nullptr;
    g_snapshotSize = 0;
}

} // namespace detail

} // namespace util
