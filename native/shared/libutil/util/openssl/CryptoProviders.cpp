#include <util/openssl/CryptoProviders.h>

#include <util/Environment.h>

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/self_test.h>

#include <link.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace util::openssl {

namespace {

constexpr std::size_t kPathSize = 4096;
constexpr const char* kConfigFileName = "fipsmodule.cnf";
constexpr const char* kMarkerFileName = "zq_fips_disabled.flag";
constexpr const char* kDumpVariable = "ZQ_DUMP_OPENSSL_INIT_MESSAGES";
// The dump prints lines of at most this many characters (the rest follows as the next line).
constexpr int kDumpLineSize = 200;

// Everything below is set up by the static initialiser, before any thread of ours runs, and
// must therefore be constant-initialised.
std::once_flag g_directoryOnce;
char g_moduleDirectory[kPathSize];
char g_executablePath[kPathSize];

std::once_flag g_markerOnce;
bool g_fipsModeEnabled = true;
char g_markerPath[kPathSize + 32];

std::once_flag g_initializeOnce;
char g_providerName[16] = "fips";
OSSL_LIB_CTX* g_libraryContext = nullptr;
OSSL_PROVIDER* g_fipsProvider = nullptr;
OSSL_PROVIDER* g_baseProvider = nullptr;

// The buffers are read later by the agent, from whichever thread logs the start-up.
std::mutex g_messageMutex;
BIO* g_initMessages = nullptr;
BIO* g_selfTestMessages = nullptr;

struct ModuleSearch {
    std::uintptr_t address;
    bool found;
    bool nameTooLong;
};

// Copies the file name of the loaded object whose segments hold this code.
int findOwnObject(dl_phdr_info* info, std::size_t, void* data)
{
    auto* search = static_cast<ModuleSearch*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) {
            continue;
        }
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (search->address >= start && search->address - start < segment.p_memsz) {
            search->found = true;
            const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            // A name that does not fit would give a wrong directory: better none.
            search->nameTooLong = std::strlen(name) >= kPathSize;
            if (!search->nameTooLong) {
                std::strcpy(g_moduleDirectory, name);
            }
            return 1;
        }
    }
    return 0;
}

// The main program's loaded object has no name; its file is the executable.
const char* executablePath()
{
    const ssize_t length = readlink("/proc/self/exe", g_executablePath, kPathSize - 1);
    if (length <= 0 || static_cast<std::size_t>(length) >= kPathSize - 1) {
        g_executablePath[0] = '\0';
    } else {
        g_executablePath[length] = '\0';
    }
    return g_executablePath;
}

void findModuleDirectory()
{
    ModuleSearch search{reinterpret_cast<std::uintptr_t>(&findModuleDirectory), false, false};
    dl_iterate_phdr(findOwnObject, &search);
    if (search.found && !search.nameTooLong && g_moduleDirectory[0] == '\0') {
        const char* path = executablePath();
        if (std::strlen(path) < kPathSize) {
            std::strcpy(g_moduleDirectory, path);
        }
    }
    char* slash = std::strrchr(g_moduleDirectory, '/');
    if (slash == nullptr) {
        g_moduleDirectory[0] = '\0';
    } else if (slash == g_moduleDirectory) {
        slash[1] = '\0'; // the root directory keeps its only slash
    } else {
        *slash = '\0';
    }
}

const char* moduleDirectory()
{
    std::call_once(g_directoryOnce, findModuleDirectory);
    return g_moduleDirectory;
}

// Only the library's own directory counts: a marker that anyone may leave in a directory
// further up (a shared temporary directory, say) must not switch FIPS mode off.
void searchMarkerFile()
{
    const char* directory = moduleDirectory();
    if (directory[0] == '\0') {
        return;
    }
    std::snprintf(g_markerPath, sizeof g_markerPath, "%s/%s", directory, kMarkerFileName);
    if (access(g_markerPath, F_OK) == 0) {
        g_fipsModeEnabled = false;
    } else {
        g_markerPath[0] = '\0';
    }
}

struct HighestModule {
    int number = -1;
};

int findHighestFipsModule(dl_phdr_info* info, std::size_t, void* data)
{
    auto* highest = static_cast<HighestModule*>(data);
    if (info->dlpi_name != nullptr) {
        const int number = detail::fipsModuleNumber(info->dlpi_name);
        if (number > highest->number) {
            highest->number = number;
        }
    }
    return 0;
}

// A FIPS module that something else in the process loaded is not shared: ours gets the next
// free name, and its file of that name ("fips1.so", ...) lies in our directory.
void chooseProviderName()
{
    HighestModule highest;
    dl_iterate_phdr(findHighestFipsModule, &highest);
    if (highest.number >= 0) {
        std::snprintf(g_providerName, sizeof g_providerName, "fips%i", highest.number + 1);
    }
}

// The message writers; called with g_messageMutex held.
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));

void note(const char* format, ...)
{
    if (g_initMessages == nullptr) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    BIO_vprintf(g_initMessages, format, arguments);
    va_end(arguments);
}

// OpenSSL's reasons follow our line; the queue is left empty either way.
void noteOpensslErrors()
{
    if (g_initMessages != nullptr) {
        ERR_print_errors(g_initMessages);
    }
    ERR_clear_error();
}

bool readLine(BIO*& bio, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0) {
        return false;
    }
    std::lock_guard lock(g_messageMutex);
    if (bio == nullptr) {
        return false;
    }
    if (BIO_gets(bio, buffer, size) > 0) {
        return true;
    }
    BIO_free(bio);
    bio = nullptr;
    return false;
}

void dumpMessagesIfAsked()
{
    if (util::getenv(kDumpVariable) == nullptr) {
        return;
    }
    char line[kDumpLineSize];
    while (readInitMessage(line, sizeof line)) {
        std::fputs(line, stdout);
    }
    while (readSelfTestMessage(line, sizeof line)) {
        std::fputs(line, stdout);
    }
    std::fflush(stdout);
}

void loadProviders()
{
    std::lock_guard lock(g_messageMutex);
    g_initMessages = BIO_new(BIO_s_mem());
    g_selfTestMessages = BIO_new(BIO_s_mem());

    g_libraryContext = OSSL_LIB_CTX_new();
    if (g_libraryContext == nullptr) {
        note("Failed to create the library context for the FIPS provider\n");
        noteOpensslErrors();
        return;
    }
    if (g_selfTestMessages != nullptr) {
        OSSL_SELF_TEST_set_callback(g_libraryContext, detail::writeSelfTestEvent,
                                    g_selfTestMessages);
    }

    const char* directory = moduleDirectory();
    if (directory[0] == '\0') {
        // Neither the configuration nor the module is looked for anywhere else: OpenSSL's
        // own module directory may hold a FIPS module that was not installed for us.
        note("Failed to determine current module location\n");
    } else {
        char configPath[kPathSize + 32];
        std::snprintf(configPath, sizeof configPath, "%s/%s", directory, kConfigFileName);
        const bool haveConfig = access(configPath, F_OK) == 0;
        if (!haveConfig) {
            note("Failed to find FIPS module config (expected in directory \"%s\")\n", directory);
        }
        // The configuration lies in the module directory, so both cases search there.
        OSSL_PROVIDER_set_default_search_path(g_libraryContext, directory);
        if (haveConfig) {
            const int result = CONF_modules_load_file_ex(g_libraryContext, configPath, nullptr, 0);
            if (result != 1) {
                note("Failed to load FIPS module config file \"%s\": %i\n", configPath, result);
                noteOpensslErrors();
            }
        }
    }

    chooseProviderName();
    if (directory[0] != '\0') {
        g_fipsProvider = OSSL_PROVIDER_load(g_libraryContext, g_providerName);
    }
    if (g_fipsProvider == nullptr) {
        note("Failed to load FIPS provider (module directory: \"%s\")\n", directory);
        noteOpensslErrors();
    }
    g_baseProvider = OSSL_PROVIDER_load(g_libraryContext, "base");
    if (g_baseProvider == nullptr) {
        if (g_fipsProvider != nullptr) {
            OSSL_PROVIDER_unload(g_fipsProvider);
            g_fipsProvider = nullptr;
        }
        note("Failed to load base provider\n");
        noteOpensslErrors();
    }
    // Also after a failure: then fetches fail rather than fall back to unapproved code.
    EVP_default_properties_enable_fips(g_libraryContext, 1);
    OSSL_SELF_TEST_set_callback(g_libraryContext, nullptr, nullptr);
    // We run on the application's thread: leave it no errors of ours.
    ERR_clear_error();
}

void initializeOnce()
{
    // No OPENSSL_INIT_NO_ATEXIT: OpenSSL belongs to the application too, and we never clean it
    // up ourselves, so its own exit handler stays.
    OPENSSL_init_crypto(0, nullptr);
    if (isFipsModeEnabled()) {
        loadProviders();
    } else {
        std::lock_guard lock(g_messageMutex);
        g_initMessages = BIO_new(BIO_s_mem());
        note("FIPS mode disabled by marker file \"%s\"\n", g_markerPath);
    }
    dumpMessagesIfAsked();
}

// Loads the providers when the library is loaded and unloads them when it goes.
struct CryptoProvidersLifetime {
    CryptoProvidersLifetime() { initializeCryptoProviders(); }
    ~CryptoProvidersLifetime() { finalizeCryptoProviders(); }
    CryptoProvidersLifetime(const CryptoProvidersLifetime&) = delete;
    CryptoProvidersLifetime& operator=(const CryptoProvidersLifetime&) = delete;
};

const CryptoProvidersLifetime g_lifetime;

} // namespace

void initializeCryptoProviders()
{
    std::call_once(g_initializeOnce, initializeOnce);
}

void finalizeCryptoProviders()
{
    std::lock_guard lock(g_messageMutex);
    // After OPENSSL_cleanup (the application's, or OpenSSL's exit handler when it ran first)
    // the handles point into freed memory: only forget them. OPENSSL_init_crypto tells by
    // returning 0 once OpenSSL is cleaned up.
    if (OPENSSL_init_crypto(0, nullptr) == 0) {
        g_fipsProvider = nullptr;
        g_baseProvider = nullptr;
        g_libraryContext = nullptr;
        g_initMessages = nullptr;
        g_selfTestMessages = nullptr;
        return;
    }
    if (g_fipsProvider != nullptr) {
        OSSL_PROVIDER_unload(g_fipsProvider);
        g_fipsProvider = nullptr;
    }
    if (g_baseProvider != nullptr) {
        OSSL_PROVIDER_unload(g_baseProvider);
        g_baseProvider = nullptr;
    }
    if (g_libraryContext != nullptr) {
        OSSL_LIB_CTX_free(g_libraryContext);
        g_libraryContext = nullptr;
    }
    BIO_free(g_initMessages);
    g_initMessages = nullptr;
    BIO_free(g_selfTestMessages);
    g_selfTestMessages = nullptr;
}

bool isFipsModeEnabled()
{
    std::call_once(g_markerOnce, searchMarkerFile);
    return g_fipsModeEnabled;
}

bool isFipsProviderAvailable()
{
    return isFipsModeEnabled() && g_libraryContext != nullptr &&
           OSSL_PROVIDER_available(g_libraryContext, g_providerName) == 1;
}

OSSL_LIB_CTX* getLibraryContext()
{
    return g_libraryContext;
}

bool readInitMessage(char* buffer, int size)
{
    return readLine(g_initMessages, buffer, size);
}

bool readSelfTestMessage(char* buffer, int size)
{
    return readLine(g_selfTestMessages, buffer, size);
}

std::string getFipsProviderParameter(const char* name)
{
    if (g_fipsProvider == nullptr) {
        return "(no fips provider loaded)";
    }
    return detail::providerParameter(g_libraryContext, g_providerName, name);
}

namespace detail {

int fipsModuleNumber(const char* path)
{
    const char* at = std::strstr(path, "/fips");
    if (at == nullptr) {
        return -1;
    }
    const char* rest = at + 5;
    int number = 0;
    int digits = 0;
    for (; *rest >= '0' && *rest <= '9'; ++rest, ++digits) {
        if (digits == 9) {
            return -1; // no next name could follow
        }
        number = number * 10 + (*rest - '0');
    }
    return std::strcmp(rest, ".so") == 0 ? number : -1;
}

std::string providerParameter(OSSL_LIB_CTX* context, const char* providerName,
                              const char* parameterName)
{
    OSSL_PROVIDER* provider = OSSL_PROVIDER_load(context, providerName);
    if (provider == nullptr) {
        ERR_clear_error();
        return "(failed to get provider)";
    }
    char* value = nullptr;
    OSSL_PARAM request[] = {
        OSSL_PARAM_construct_utf8_ptr(parameterName, &value, 0),
        OSSL_PARAM_construct_end(),
    };
    std::string text;
    if (OSSL_PROVIDER_get_params(provider, request) != 1 || !OSSL_PARAM_modified(&request[0]) ||
        value == nullptr) {
        text = "(failed to get provider parameter)";
    } else {
        text = value;
    }
    if (OSSL_PROVIDER_unload(provider) != 1) {
        text = "(failed to release provider)";
    }
    ERR_clear_error();
    return text;
}

int writeSelfTestEvent(const OSSL_PARAM params[], void* bio)
{
    const char* texts[3] = {};
    const char* names[3] = {OSSL_PROV_PARAM_SELF_TEST_PHASE, OSSL_PROV_PARAM_SELF_TEST_DESC,
                            OSSL_PROV_PARAM_SELF_TEST_TYPE};
    for (int i = 0; i < 3; ++i) {
        const OSSL_PARAM* param = OSSL_PARAM_locate_const(params, names[i]);
        if (param == nullptr || param->data_type != OSSL_PARAM_UTF8_STRING ||
            param->data == nullptr) {
            return 0;
        }
        texts[i] = static_cast<const char*>(param->data);
    }
    auto* out = static_cast<BIO*>(bio);
    const char* phase = texts[0];
    if (std::strcmp(phase, OSSL_SELF_TEST_PHASE_START) == 0) {
        BIO_printf(out, "%s : (%s) : ", texts[1], texts[2]);
    } else if (std::strcmp(phase, OSSL_SELF_TEST_PHASE_PASS) == 0 ||
               std::strcmp(phase, OSSL_SELF_TEST_PHASE_FAIL) == 0) {
        BIO_printf(out, "%s\n", phase);
    }
    return 1;
}

} // namespace detail

} // namespace util::openssl
