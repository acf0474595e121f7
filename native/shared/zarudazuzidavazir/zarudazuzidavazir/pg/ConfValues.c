#include <zarudazuzidavazir/pg/ConfValues.h>

#include <zarudazuzidavazir/pg/AgentPaths.h>
#include <zarudazuzidavazir/pg/FileAccess.h>

#include <zq/MutableStringView.h>
#include <zq/boolean.h>
#include <zq/file.h>
#include <zq/kvfile.h>
#include <zq/log.h>
#include <zq/paths.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Reads from fd, or opens path when fd is negative. */
static int pg_readConfValuesWith(const char* path, int fd, char delimiter, pg_ConfQuery* queries,
                                 size_t count)
{
    if ((path == NULL && fd < 0) || (queries == NULL && count > 0)) {
        return EINVAL;
    }
    if (count == 0) {
        return 0;
    }
    zq_kv_Entry* entries = calloc(count, sizeof *entries);
    if (entries == NULL) {
        return ENOMEM;
    }
    for (size_t i = 0; i < count; ++i) {
        /* The reader only compares section and key; it never writes through them. */
        entries[i].section = zq_msv_fromCString((char*)queries[i].section);
        entries[i].key = zq_msv_fromCString((char*)queries[i].key);
    }
    zq_kv_Reader reader;
    memset(&reader, 0, sizeof reader);
    reader.sections = true;
    reader.delimiter = delimiter;
    reader.firstWins = false;
    reader.entries = entries;
    reader.entryCount = count;

    int result = fd >= 0 ? zq_kv_readFd(fd, &reader) : zq_kv_readFile(path, &reader);
    for (size_t i = 0; i < count; ++i) {
        if (entries[i].value.begin == NULL) {
            continue;
        }
        zq_MutableStringView value = zq_msv_unquote(entries[i].value);
        value = zq_msv_unescape(value, '\\', "\\\\::");
        const size_t length = zq_msv_length(value);
        char* copy = malloc(length + 1);
        if (copy == NULL) {
            result = ENOMEM;
            continue;
        }
        memcpy(copy, value.begin, length);
        copy[length] = '\0';
        free(queries[i].value);
        queries[i].value = copy;
    }
    zq_kv_destroy(&reader);
    free(entries);
    return result;
}

int pg_readConfValues(const char* path, pg_ConfQuery* queries, size_t count)
{
    return path != NULL ? pg_readConfValuesWith(path, -1, '=', queries, count) : EINVAL;
}

int pg_readConfValuesFromFd(int fd, char delimiter, pg_ConfQuery* queries, size_t count)
{
    return fd >= 0 ? pg_readConfValuesWith(NULL, fd, delimiter, queries, count) : EINVAL;
}

void pg_freeConfValues(pg_ConfQuery* queries, size_t count)
{
    for (size_t i = 0; queries != NULL && i < count; ++i) {
        free(queries[i].value);
        queries[i].value = NULL;
    }
}

/* ---- single values --------------------------------------------------------------------- */

#define SHARED_LINE_BUFFER_SIZE (256u * 1024u)

static char g_sharedLineBuffer[SHARED_LINE_BUFFER_SIZE];
static pthread_mutex_t g_sharedLineBufferMutex = PTHREAD_MUTEX_INITIALIZER;

/* Unquotes and unescapes the terminated value in place. */
static void postProcess(char* value)
{
    zq_MutableStringView view = zq_msv_unquote(zq_msv_fromCString(value));
    view = zq_msv_unescape(view, '\\', "\\\\::");
    const size_t length = zq_msv_length(view);
    memmove(value, view.begin, length);
    value[length] = '\0';
}

static int readOneValue(int fd, const char* section, char delimiter, const char* key,
                        zq_kv_Entry* entry, bool useSharedBuffer)
{
    zq_kv_Reader reader;
    memset(&reader, 0, sizeof reader);
    reader.sections = section != NULL;
    reader.delimiter = delimiter;
    reader.firstWins = false;
    entry->section = zq_msv_fromCString((char*)section);
    entry->key = zq_msv_fromCString((char*)key);
    reader.entries = entry;
    reader.entryCount = 1;
    if (useSharedBuffer) {
        pthread_mutex_lock(&g_sharedLineBufferMutex);
        reader.lineBuffer.data = g_sharedLineBuffer;
        reader.lineBuffer.size = sizeof g_sharedLineBuffer;
        reader.lineBuffer.external = true;
    }
    const int result = zq_kv_readFd(fd, &reader);
    if (useSharedBuffer) {
        pthread_mutex_unlock(&g_sharedLineBufferMutex);
    }
    /* The entry (and its value buffer) outlives the reader; only the reader's buffers go. */
    reader.entries = NULL;
    reader.entryCount = 0;
    zq_kv_destroy(&reader);
    return result;
}

char* readValueFromFile0(const PgIdFileAccess* access, const char* path, const char* section,
                         char delimiter, const char* key, char* outBuffer, size_t bufferSize,
                         bool useSharedBuffer)
{
    static const char name[] = "readValueFromFile0";
    if (access == NULL || path == NULL || key == NULL || access->open == NULL) {
        return NULL;
    }
    int error = 0;
    /* Without waiting, and regular files only: the path may come from another process's
     * command line, and a FIFO there would block the calculation. */
    const int fd = access->open(access, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0, &error);
    struct stat info;
    if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        close(fd);
        if (zq_log_isActive()) {
            zq_log(ZQ_LOG_DEBUG, "%s \"%s\" from \"%s\": not a regular file", name, key, path);
        }
        return NULL;
    }
    if (fd < 0) {
        if (zq_log_isActive()) {
            zq_log(ZQ_LOG_DEBUG, "%s \"%s\" from \"%s\": open failed: %i", name, key, path, error);
        }
        return NULL;
    }
    zq_kv_Entry entry;
    memset(&entry, 0, sizeof entry);
    if (outBuffer != NULL) {
        entry.valueBuffer.data = outBuffer;
        entry.valueBuffer.size = bufferSize;
        entry.valueBuffer.external = true;
    }
    const int result = readOneValue(fd, section, delimiter, key, &entry, useSharedBuffer);
    close(fd);
    char* value = NULL;
    if (result == 0 && entry.value.begin != NULL) {
        value = outBuffer != NULL ? outBuffer : entry.valueBuffer.data;
        if (value != entry.value.begin) {
            memmove(value, entry.value.begin, zq_msv_length(entry.value));
            value[zq_msv_length(entry.value)] = '\0';
        }
        postProcess(value);
    }
    if (value == NULL || outBuffer != NULL) {
        zq_kv_freeEntry(&entry);
    }
    if (zq_log_isActive()) {
        zq_log(ZQ_LOG_DEBUG, "%s \"%s\" from \"%s\": result \"%s\"", name, key, path,
               value != NULL ? value : "nullptr");
    }
    return value;
}

char* pg_readValueFromFile(const char* path, const char* section, const char* key, char* outBuffer,
                           size_t bufferSize, bool useSharedBuffer)
{
    /* The OS agent's files hold "key = value" lines: split at the equals sign, or every value
     * would start with "= ". */
    return readValueFromFile0(pg_getDefaultFileAccess(), path, section, '=', key, outBuffer,
                              bufferSize, useSharedBuffer);
}

char* pg_readValueFromFileWithAccess(const PgIdFileAccess* access, const char* path,
                                     const char* section, char delimiter, const char* key)
{
    return readValueFromFile0(access, path, section, delimiter, key, NULL, 0, false);
}

char* pg_readConfValue(const char* path, const char* section, const char* key)
{
    return pg_readValueFromFile(path, section, key, NULL, 0, false);
}

char* pg_readAgentProcConfValue(const char* section, const char* key)
{
    return pg_readConfValue(pg_getAgentProcConfPath(), section, key);
}

bool pg_readAgentProcConfBool(const char* section, const char* key, bool defaultValue)
{
    char buffer[6];
    const char* value =
        pg_readValueFromFile(pg_getAgentProcConfPath(), section, key, buffer, sizeof buffer, true);
    if (value == NULL) {
        return defaultValue;
    }
    const int parsed = zq_parseBooleanC(value);
    return parsed == ZQ_BOOL_INVALID ? defaultValue : parsed == ZQ_BOOL_TRUE;
}

char* pg_resolveRelativeTo(char* out, const char* baseFile, const char* path)
{
    if (out == NULL || path == NULL) {
        return NULL;
    }
    if (baseFile == NULL || baseFile[0] == '\0' || zq_paths_isAbsolute(path)) {
        if (strlen(path) >= ZQ_PATH_MAX) {
            return NULL;
        }
        strcpy(out, path);
        return out;
    }
    const char* slash = strrchr(baseFile, '/');
    const size_t directory = slash != NULL ? (size_t)(slash - baseFile) : 0;
    if (directory + 1 + strlen(path) >= ZQ_PATH_MAX) {
        return NULL;
    }
    if (slash == NULL) {
        strcpy(out, path);
    } else {
        memcpy(out, baseFile, directory);
        out[directory] = '/';
        strcpy(out + directory + 1, path);
    }
    return out;
}

/* ---- temporary files -------------------------------------------------------------------- */

static unsigned g_tempCounter;
static char g_tempDirectory[ZQ_PATH_MAX];
static pthread_mutex_t g_tempDirectoryMutex = PTHREAD_MUTEX_INITIALIZER;

/* This process's private directory (mode 0700, made by mkdtemp), created on first use; the
 * names inside it cannot be taken over by another user. */
static const char* privateTempDirectory(void)
{
    pthread_mutex_lock(&g_tempDirectoryMutex);
    struct stat info;
    if (g_tempDirectory[0] == '\0' || lstat(g_tempDirectory, &info) != 0 ||
        !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        const char* base = getenv("TMPDIR");
        if (base == NULL || base[0] != '/') {
            base = "/tmp";
        }
        g_tempDirectory[0] = '\0';
        if (snprintf(g_tempDirectory, sizeof g_tempDirectory, "%s/sorbanix_pg_XXXXXX", base) <
                (int)sizeof g_tempDirectory &&
            mkdtemp(g_tempDirectory) == NULL) {
            g_tempDirectory[0] = '\0';
        }
    }
    pthread_mutex_unlock(&g_tempDirectoryMutex);
    return g_tempDirectory[0] != '\0' ? g_tempDirectory : NULL;
}

/* Creates "<directory>/<name>_<number>_<n><suffix>" exclusively (never through a link) with
 * the next free counter n; false when no name could be created. A name taken meanwhile (a
 * forked child counts on from the same value) is skipped. */
static bool createTempFileIn(char* path, const char* directory, const char* name,
                             const char* suffix, unsigned number)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const unsigned n = __atomic_fetch_add(&g_tempCounter, 1u, __ATOMIC_RELAXED);
        if (snprintf(path, ZQ_PATH_MAX, "%s/%s_%u_%u%s", directory, name, number, n, suffix) >=
            ZQ_PATH_MAX) {
            return false;
        }
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

char* pg_makeTempFilePath(const char* name, const char* suffix, unsigned number)
{
    if (name == NULL) {
        return NULL;
    }
    if (suffix == NULL) {
        suffix = "";
    }
    char* path = malloc(ZQ_PATH_MAX);
    if (path == NULL) {
        return NULL;
    }
    const char* directory = privateTempDirectory();
    if (directory != NULL && createTempFileIn(path, directory, name, suffix, number)) {
        return path;
    }
    /* The log directory of the process configuration is the fallback; there too the file is
     * created exclusively, so that a name planted beforehand is never taken over. */
    char* logDir = pg_readAgentProcConfValue("[general]", "logDir");
    char resolved[ZQ_PATH_MAX];
    const bool created =
        logDir != NULL &&
        pg_resolveRelativeTo(resolved, pg_getAgentProcConfPath(), logDir) != NULL &&
        createTempFileIn(path, resolved, name, suffix, number);
    free(logDir);
    if (created) {
        return path;
    }
    free(path);
    return NULL;
}
