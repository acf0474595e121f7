#include <zarudazuzidavazir/pg/GoTechDetector.h>

#include <zq/file.h>
#include <zq/log.h>
#include <zq/paths.h>
#include <zq/proc.h>

#include <link.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define ELF_WINDOW_SIZE 1024u
#define MAX_LINKS_FOLLOWED 40
#define PT_INTERP_TYPE 3u
#define ET_DYN_TYPE 3u

#define GO_LOG(level, ...)                                                                         \
    do {                                                                                           \
        if (zq_log_isActive()) {                                                                   \
            zq_log((level), __VA_ARGS__);                                                          \
        }                                                                                          \
    } while (0)

/* Reads through a window of 1024 bytes; a request it cannot serve sets the error flag. */
typedef struct elf_reader {
    FILE* file;
    uint8_t window[ELF_WINDOW_SIZE];
    uint64_t windowOffset;
    size_t windowLength;
    int error;
} elf_reader;

static const uint8_t* elfRead(elf_reader* reader, uint64_t offset, size_t size)
{
    if (size > ELF_WINDOW_SIZE) {
        reader->error = 1;
        reader->windowLength = 0;
        return NULL;
    }
    if (offset >= reader->windowOffset && offset + size >= offset &&
        offset + size <= reader->windowOffset + reader->windowLength) {
        return reader->window + (offset - reader->windowOffset);
    }
    reader->windowLength = 0;
    if (offset > (uint64_t)INT64_MAX || fseeko(reader->file, (off_t)offset, SEEK_SET) != 0) {
        reader->error = 1;
        return NULL;
    }
    const size_t got = fread(reader->window, 1, ELF_WINDOW_SIZE, reader->file);
    if (got < size) {
        reader->error = 1;
        return NULL;
    }
    reader->windowOffset = offset;
    reader->windowLength = got;
    return reader->window;
}

static uint64_t le(const uint8_t* bytes, unsigned width)
{
    uint64_t value = 0;
    for (unsigned i = width; i > 0; --i) {
        value = value << 8 | bytes[i - 1];
    }
    return value;
}

static const char* const g_goSections[] = {".gopclntab", ".note.go.buildid", ".gosymtab"};
static const char* const g_systemLinkerSections[] = {
    ".gnu.hash",
    ".rela.text",
    ".rela.rodata",
    ".rela.typelink",
    ".rela.itablink",
    ".rela.gosymtab",
    ".rela.gopclntab",
    ".rela.data.rel.ro.typelink",
    ".rela.data.rel.ro.itablink",
    ".rela.data.rel.ro.gosymtab",
    ".rela.data.rel.ro.gopclntab",
    ".rela.noptrdata",
    ".rela.data",
};

static int isOneOf(const char* name, const char* const* names, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(name, names[i]) == 0) {
            return 1;
        }
    }
    return 0;
}

/* Field offsets and sizes of one ELF class. */
typedef struct elf_layout {
    unsigned headerSize;
    unsigned minPhentsize;
    unsigned minShentsize;
    unsigned wordSize;
    unsigned phoff, shoff, phentsize, phnum, shentsize, shnum, shstrndx;
    unsigned phType, phOffset, phFilesz;
    unsigned shOffset, shSize;
    uint32_t elfClass;
} elf_layout;

static const elf_layout g_elf64 = {64, 56, 64, 8, 32, 40, 54, 56, 58, 60, 62, 0, 8, 32, 24, 32, 64};
static const elf_layout g_elf32 = {52, 32, 40, 4, 28, 32, 42, 44, 46, 48, 50, 0, 4, 16, 16, 20, 32};

/* Steps after a valid header: program headers, section names. 1 when the names were reached. */
static int scanElf(elf_reader* reader, const elf_layout* layout, const uint8_t* header,
                   const char* path, GoTechDetectorResult* result)
{
    const uint64_t phoff = le(header + layout->phoff, layout->wordSize);
    const uint64_t shoff = le(header + layout->shoff, layout->wordSize);
    const unsigned phentsize = (unsigned)le(header + layout->phentsize, 2);
    const unsigned phnum = (unsigned)le(header + layout->phnum, 2);
    const unsigned shentsize = (unsigned)le(header + layout->shentsize, 2);
    const unsigned shnum = (unsigned)le(header + layout->shnum, 2);
    const unsigned shstrndx = (unsigned)le(header + layout->shstrndx, 2);
    const unsigned type = (unsigned)le(header + 16, 2);
    if (shstrndx == 0 || shstrndx >= shnum || shentsize < layout->minShentsize) {
        GO_LOG(ZQ_LOG_INFO, "GoTechDetector: malformed elf executable '%s'", path);
        return -1;
    }
    if (phentsize < layout->minPhentsize) {
        GO_LOG(ZQ_LOG_INFO,
               "GoTechDetector: malformed elf file '%s'. program header entry size underflow.",
               path);
        return -1;
    }
    result->positionIndependent = type == ET_DYN_TYPE;
    result->elfClass = layout->elfClass;

    int interpreterFound = 0;
    int allRead = 1;
    for (unsigned i = 0; i < phnum; ++i) {
        const uint8_t* ph = elfRead(reader, phoff + (uint64_t)i * phentsize, layout->minPhentsize);
        if (ph == NULL) {
            GO_LOG(ZQ_LOG_INFO, "GoTechDetector: failed to read program headers '%s'", path);
            allRead = 0;
            break;
        }
        if (le(ph + layout->phType, 4) != PT_INTERP_TYPE) {
            continue;
        }
        interpreterFound = 1;
        const uint64_t offset = le(ph + layout->phOffset, layout->wordSize);
        const uint64_t size = le(ph + layout->phFilesz, layout->wordSize);
        const uint8_t* text =
            size > 0 && size <= ELF_WINDOW_SIZE ? elfRead(reader, offset, size) : NULL;
        if (text == NULL || text[size - 1] != '\0') {
            GO_LOG(ZQ_LOG_INFO, "GoTechDetector: '%s' cannot read PT_INTERP", path);
            break;
        }
        char interpreter[ELF_WINDOW_SIZE];
        memcpy(interpreter, text, size);
        result->libc = pg_getLibcTypeOfInterpreter(interpreter, true);
        GO_LOG(ZQ_LOG_DEBUG, "GoTechDetector: '%s' libc=%s", path, pg_getLibcName(result->libc));
        break;
    }
    if (!interpreterFound && allRead) {
        result->staticallyLinked = 1;
    }

    const uint8_t* sh =
        elfRead(reader, shoff + (uint64_t)shentsize * shstrndx, layout->minShentsize);
    if (sh == NULL) {
        GO_LOG(ZQ_LOG_INFO, "GoTechDetector: failed to read section name table header '%s'", path);
        return 0;
    }
    const uint64_t namesOffset = le(sh + layout->shOffset, layout->wordSize);
    const uint64_t namesEnd = namesOffset + le(sh + layout->shSize, layout->wordSize);
    for (uint64_t at = namesOffset; at < namesEnd;) {
        const uint64_t rest = namesEnd - at;
        size_t want = rest < ELF_WINDOW_SIZE ? (size_t)rest : ELF_WINDOW_SIZE;
        const uint8_t* chunk = elfRead(reader, at, want);
        if (chunk == NULL) {
            break;
        }
        char name[ELF_WINDOW_SIZE + 1];
        const size_t length = strnlen((const char*)chunk, want);
        memcpy(name, chunk, length);
        name[length] = '\0';
        if (!result->goSectionFound &&
            isOneOf(name, g_goSections, sizeof g_goSections / sizeof g_goSections[0])) {
            result->goSectionFound = 1;
            GO_LOG(ZQ_LOG_DEBUG, "GoTechDetector: found Go specific section %s", name);
        }
        if (!result->systemLinkerSectionFound &&
            isOneOf(name, g_systemLinkerSections,
                    sizeof g_systemLinkerSections / sizeof g_systemLinkerSections[0])) {
            result->systemLinkerSectionFound = 1;
            GO_LOG(ZQ_LOG_DEBUG, "GoTechDetector: found system linker specific section %s", name);
        }
        if (result->goSectionFound && result->systemLinkerSectionFound) {
            break;
        }
        at += length + 1;
    }
    return 1;
}

static int hasMagic(const uint8_t* header, uint8_t elfClass)
{
    return header[0] == 0x7F && header[1] == 'E' && header[2] == 'L' && header[3] == 'F' &&
           header[4] == elfClass && header[6] == 1;
}

GoTechDetectorResult GoTechDetector(const char* path)
{
    GoTechDetectorResult result;
    memset(&result, 0, sizeof result);
    FILE* file = path != NULL ? fopen(path, "rbe") : NULL;
    if (file == NULL) {
        GO_LOG(ZQ_LOG_DEBUG, "GoTechDetector: could not open executable '%s'",
               path != NULL ? path : "");
        return result;
    }
    elf_reader* reader = calloc(1, sizeof *reader);
    if (reader == NULL) {
        fclose(file);
        return result;
    }
    reader->file = file;
    int reached = -1;
    const uint8_t* header = elfRead(reader, 0, g_elf64.headerSize);
    if (header != NULL && hasMagic(header, 2)) {
        reached = scanElf(reader, &g_elf64, header, path, &result);
    }
    if (reached < 0 && !reader->error) {
        memset(&result, 0, sizeof result);
        header = elfRead(reader, 0, g_elf32.headerSize);
        if (header != NULL && hasMagic(header, 1)) {
            reached = scanElf(reader, &g_elf32, header, path, &result);
        }
        if (reached < 0) {
            memset(&result, 0, sizeof result);
        }
    }
    result.isGo = reached == 1 && !reader->error && result.goSectionFound;
    free(reader);
    fclose(file);
    return result;
}

/* ---- C library ----------------------------------------------------------------------------- */

static uint32_t classifyLoader(const char* path)
{
    static const struct {
        const char* part;
        uint32_t kind;
    } loaders[] = {
        {"/lib64/ld-linux-x86-64.so.2", PG_LIBC_GLIBC},
        {"/lib/ld-musl-x86_64.so.1", PG_LIBC_MUSL},
        {"/lib/ld-linux.so.2", PG_LIBC_GLIBC_32},
        {"/usr/lib/ld-linux-x86-64.so.2", PG_LIBC_GLIBC},
        {"/lib/ld-uClibc.so.0", PG_LIBC_UCLIBC},
        {"/lib/ld64-uClibc.so.0", PG_LIBC_UCLIBC_64},
    };
    for (size_t i = 0; i < sizeof loaders / sizeof loaders[0]; ++i) {
        if (strstr(path, loaders[i].part) != NULL) {
            return loaders[i].kind;
        }
    }
    return PG_LIBC_UNKNOWN;
}

uint32_t pg_getLibcTypeOfInterpreter(const char* path, bool followLinks)
{
    if (path == NULL) {
        return PG_LIBC_UNKNOWN;
    }
    uint32_t kind = classifyLoader(path);
    if (!followLinks) {
        return kind;
    }
    char current[ZQ_PATH_MAX];
    if (strlen(path) >= sizeof current) {
        return kind;
    }
    strcpy(current, path);
    /* A bound ends a cycle of links. */
    for (int followed = 0; followed < MAX_LINKS_FOLLOWED; ++followed) {
        char target[ZQ_PATH_MAX];
        const ssize_t length = zq_file_readLink(current, target);
        if (length < 0) {
            break;
        }
        target[length] = '\0';
        char directory[ZQ_PATH_MAX];
        strcpy(directory, current);
        if (!zq_paths_cut_last_component(directory) || directory[0] == '\0') {
            strcpy(directory, "/");
        }
        char next[ZQ_PATH_MAX];
        if (!zq_paths_normalize("/", directory, target, next, sizeof next, false)) {
            break;
        }
        if (next[0] == '\0') {
            strcpy(next, "/");
        }
        strcpy(current, next);
        const uint32_t linked = classifyLoader(current);
        if (linked != PG_LIBC_UNKNOWN) {
            kind = linked;
        }
    }
    return kind;
}

const char* pg_getLibcName(uint32_t kind)
{
    switch (kind) {
    case PG_LIBC_GLIBC_32:
    case PG_LIBC_GLIBC:
        return "glibc";
    case PG_LIBC_MUSL:
        return "musl";
    case PG_LIBC_UCLIBC:
    case PG_LIBC_UCLIBC_64:
        return "uclibc";
    default:
        return "unknown";
    }
}

static uint32_t g_ownLibcType;
static pthread_once_t g_ownLibcTypeOnce = PTHREAD_ONCE_INIT;

static void computeOwnLibcType(void)
{
    char version[64];
    g_ownLibcType =
        confstr(_CS_GNU_LIBC_VERSION, version, sizeof version) > 0 ? PG_LIBC_GLIBC : PG_LIBC_MUSL;
}

uint32_t pg_getOwnLibcType(void)
{
    pthread_once(&g_ownLibcTypeOnce, computeOwnLibcType);
    return g_ownLibcType;
}

const char* pg_getOwnLibcName(void)
{
    return pg_getLibcName(pg_getOwnLibcType());
}

static int isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool pg_findMuslVersion(const char* data, size_t size, pg_LibcVersion* out)
{
    if (data == NULL || out == NULL) {
        return false;
    }
    for (size_t at = 0; at + 5 < size;) {
        const char* s = data + at;
        const size_t rest = size - at;
        const int endsAt5 = s[5] == '\0' || s[5] == '_';
        const int endsAt6 = rest > 6 && (s[6] == '\0' || s[6] == '_');
        if (isDigit(s[0]) && s[1] == '.' && isDigit(s[2]) && s[3] == '.' && isDigit(s[4]) &&
            (endsAt5 || (endsAt6 && isDigit(s[5])))) {
            const int major = s[0] - '0';
            const int minor = s[2] - '0';
            const int patch = endsAt5 ? s[4] - '0' : (s[4] - '0') * 10 + (s[5] - '0');
            if (major <= 2 && (major != 0 || minor > 7)) {
                out->major = major;
                out->minor = minor;
                out->patch = patch;
                return true;
            }
        }
        const char* end = memchr(s, '\0', rest);
        if (end == NULL) {
            break;
        }
        at += (size_t)(end - s) + 1;
    }
    return false;
}

typedef struct musl_search {
    pg_LibcVersion version;
    bool found;
} musl_search;

static int findMuslInObject(struct dl_phdr_info* info, size_t size, void* user)
{
    (void)size;
    musl_search* search = user;
    if (info->dlpi_name == NULL || strstr(info->dlpi_name, "/lib/ld-musl-") == NULL) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum && !search->found; ++i) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        if (ph->p_type == PT_LOAD && (ph->p_flags & PF_R) != 0 && (ph->p_flags & PF_W) == 0) {
            search->found = pg_findMuslVersion((const char*)(info->dlpi_addr + ph->p_vaddr),
                                               ph->p_memsz, &search->version);
        }
    }
    return search->found;
}

static pg_LibcVersion g_ownLibcVersion;
static pthread_once_t g_ownLibcVersionOnce = PTHREAD_ONCE_INIT;

static void computeOwnLibcVersion(void)
{
    const uint32_t kind = pg_getOwnLibcType();
    if (kind == PG_LIBC_GLIBC || kind == PG_LIBC_GLIBC_32) {
        char text[64];
        if (confstr(_CS_GNU_LIBC_VERSION, text, sizeof text) == 0) {
            return;
        }
        const char* digits = text;
        while (*digits != '\0' && !isDigit(*digits)) {
            ++digits;
        }
        char* end = NULL;
        g_ownLibcVersion.major = (int)strtol(digits, &end, 10);
        if (end != NULL && *end == '.') {
            g_ownLibcVersion.minor = (int)strtol(end + 1, NULL, 10);
        }
        GO_LOG(ZQ_LOG_DEBUG, "Detected libc version: %d.%d", g_ownLibcVersion.major,
               g_ownLibcVersion.minor);
    } else if (kind == PG_LIBC_MUSL) {
        musl_search search;
        memset(&search, 0, sizeof search);
        dl_iterate_phdr(findMuslInObject, &search);
        if (search.found) {
            g_ownLibcVersion = search.version;
            GO_LOG(ZQ_LOG_DEBUG, "Detected musl-libc version: %d.%d.%d", g_ownLibcVersion.major,
                   g_ownLibcVersion.minor, g_ownLibcVersion.patch);
        }
    }
}

pg_LibcVersion pg_getOwnLibcVersion(void)
{
    pthread_once(&g_ownLibcVersionOnce, computeOwnLibcVersion);
    return g_ownLibcVersion;
}

static char g_ownLibraryDir[ZQ_PATH_MAX];
static pthread_once_t g_ownLibraryDirOnce = PTHREAD_ONCE_INIT;

static int findOwnObject(struct dl_phdr_info* info, size_t size, void* user)
{
    (void)size;
    const uintptr_t code = (uintptr_t)user;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        const uintptr_t start = info->dlpi_addr + ph->p_vaddr;
        if (ph->p_type == PT_LOAD && code >= start && code < start + ph->p_memsz) {
            const char* name = info->dlpi_name != NULL && info->dlpi_name[0] != '\0'
                                   ? info->dlpi_name
                                   : zq_paths_get_exe();
            if (strlen(name) < sizeof g_ownLibraryDir) {
                strcpy(g_ownLibraryDir, name);
                if (!zq_paths_cut_last_component(g_ownLibraryDir)) {
                    g_ownLibraryDir[0] = '\0';
                }
            }
            return 1;
        }
    }
    return 0;
}

static void computeOwnLibraryDir(void)
{
    dl_iterate_phdr(findOwnObject, (void*)(uintptr_t)&pg_getOwnLibraryDir);
}

const char* pg_getOwnLibraryDir(void)
{
    pthread_once(&g_ownLibraryDirOnce, computeOwnLibraryDir);
    return g_ownLibraryDir;
}
