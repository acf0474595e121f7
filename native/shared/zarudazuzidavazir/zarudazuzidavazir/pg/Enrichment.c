#include "Enrichment.h"

#include "AgentPaths.h"
#include "PgLog.h"

#include <zq/file.h>
#include <zq/md5.h>
#include <zq/str.h>

#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char pg_enrichmentDirForTesting[ZQ_PATH_MAX];

void pg_setEnrichmentDirForTesting(const char* directory)
{
    zq_strlcpy(pg_enrichmentDirForTesting, directory != NULL ? directory : "",
               sizeof pg_enrichmentDirForTesting);
}

const char* pg_getEnrichmentDir(void)
{
    return pg_enrichmentDirForTesting[0] != '\0' ? pg_enrichmentDirForTesting
                                                 : pg_getVarConfigDir();
}

uint64_t pg_hashHostGroup(const char* text)
{
    const size_t length = text != NULL ? strlen(text) : 0;
    const size_t hashed = length % 65536;
    const unsigned char prefix[2] = {(unsigned char)(hashed >> 8), (unsigned char)hashed};
    MD5_CTX md5;
    MD5Init(&md5);
    MD5Update(&md5, prefix, 2);
    if (hashed > 0) {
        MD5Update(&md5, text, (int)hashed);
    }
    unsigned char digest[ZQ_MD5_DIGEST_LENGTH];
    MD5Final(&md5, digest);
    uint64_t id = 0;
    for (int i = 7; i >= 0; --i) {
        id = (id << 8) | digest[i];
    }
    return id;
}

typedef struct PgMetadataReading {
    int section;
    int subsection;
    PgHostMetadataCallback hostCallback;
    PgEnrichmentCallback processCallback;
    void* user;
} PgMetadataReading;

static const struct {
    const char* header;
    int section;    /* 0: unchanged */
    int subsection; /* 0: unchanged */
} pg_headers[] = {
    {"# predefined", 1, 0}, {"# customer-defined", 2, 0},
    {"## host.tags", 0, 1}, {"## host.custom_metadata", 0, 2},
    {"## generic", 0, 3},
};

/* One trimmed line: a header, a comment, or an entry for the callback. */
static int pg_metadataLine(PgMetadataReading* reading, char* line)
{
    line = zq_str_trim(line);
    for (size_t i = 0; i < sizeof pg_headers / sizeof pg_headers[0]; ++i) {
        if (strcmp(line, pg_headers[i].header) == 0) {
            reading->section =
                pg_headers[i].section != 0 ? pg_headers[i].section : reading->section;
            reading->subsection =
                pg_headers[i].subsection != 0 ? pg_headers[i].subsection : reading->subsection;
            return 0;
        }
    }
    char* equals = strchr(line, '=');
    if (line[0] == '\0' || line[0] == '#' || equals == NULL) {
        return 0;
    }
    *equals = '\0';
    char* key = zq_str_trim(line);
    char* value = zq_str_trim(equals + 1);
    if (key[0] == '\0') {
        return 0;
    }
    const char* keyEnd = key + strlen(key);
    const char* valueEnd = value + strlen(value);
    return reading->hostCallback != NULL
               ? reading->hostCallback(reading->section, reading->subsection, key, keyEnd, value,
                                       valueEnd, reading->user)
               : reading->processCallback(reading->section, key, keyEnd, value, valueEnd,
                                          reading->user);
}

static int pg_readMetadataFile(const char* relative, PgMetadataReading* reading)
{
    char path[ZQ_PATH_MAX];
    const int written = snprintf(path, sizeof path, "%s/%s", pg_getEnrichmentDir(), relative);
    if (written < 0 || (size_t)written >= sizeof path) {
        return 0;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat info;
    const bool opened = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    PGID_LOG(ZQ_LOG_DEBUG, "%s \"%s\"", opened ? "Opened" : "Failed to open", path);
    int answer = 0;
    if (opened && (long long)info.st_size > PG_ENRICHMENT_FILE_MAX) {
        PGID_LOG(ZQ_LOG_WARNING, "Not reading \"%s\": %lld bytes, more than %lld", path,
                 (long long)info.st_size, PG_ENRICHMENT_FILE_MAX);
    } else if (opened) {
        char buffer[PG_ENRICHMENT_LINE_SIZE];
        zq_LineReader reader = {0};
        char* line;
        long long total = 0;
        while (answer == 0 && (line = zq_file_readLine(buffer, sizeof buffer, fd, &reader))) {
            /* A file that grows while it is read stops at the same bound. */
            total += (long long)strlen(line);
            if (total > PG_ENRICHMENT_FILE_MAX) {
                break;
            }
            /* A line longer than the buffer is an entry that does not fit. */
            answer = reader.partial || reader.continued ? -1 : pg_metadataLine(reading, line);
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return answer;
}

int pg_readHostMetadata(PgHostMetadataCallback callback, void* user)
{
    if (callback == NULL) {
        return -1;
    }
    PgMetadataReading reading = {1, 0, callback, NULL, user};
    return pg_readMetadataFile(PG_ENRICHMENT_HOST_FILE, &reading);
}

static int pg_reportEntry(PgEnrichmentCallback callback, void* user, const char* key,
                          const char* format, const char* type, uint64_t id)
{
    char value[PG_ENRICHMENT_LINE_SIZE];
    const int written = format != NULL ? snprintf(value, sizeof value, format, type, id)
                                       : snprintf(value, sizeof value, "%s", type);
    if (written < 0 || (size_t)written >= sizeof value) {
        return -1;
    }
    return callback(1, key, key + strlen(key), value, value + written, user);
}

int pg_readEnrichmentMetadata(const PgEnrichmentIds* ids, PgEnrichmentCallback callback, void* user)
{
    if (ids == NULL || callback == NULL) {
        return -1;
    }
    PgMetadataReading reading = {2, 0, NULL, callback, user};
    int answer = pg_readMetadataFile(PG_ENRICHMENT_PROCESS_FILE, &reading);
    static const char format[] = "%s-%016" PRIX64;
    if (answer == 0) {
        answer = pg_reportEntry(callback, user, "zq.entity.process_group_instance", format,
                                "PROCESS_GROUP_INSTANCE", ids->groupInstanceId);
    }
    if (answer == 0) {
        answer = pg_reportEntry(callback, user, "zq.entity.process_group", format, "PROCESS_GROUP",
                                ids->groupId);
    }
    if (answer == 0) {
        answer = pg_reportEntry(callback, user, "zq.entity.host", format, "HOST", ids->hostId);
    }
    const bool hostGroup = ids->hostGroup != NULL && ids->hostGroup[0] != '\0';
    if (answer == 0 && hostGroup) {
        answer = pg_reportEntry(callback, user, "zq.entity.host_group", format, "HOST_GROUP",
                                pg_hashHostGroup(ids->hostGroup));
    }
    if (answer == 0 && hostGroup) {
        answer = pg_reportEntry(callback, user, "zq.host_group.id", NULL, ids->hostGroup, 0);
    }
    if (answer == 0 && ids->varnholdexIdsPresent && ids->hostVarnholdexIdPresent) {
        answer = pg_reportEntry(callback, user, "zq.varnholdex.host", format, "HOST",
                                ids->hostVarnholdexId);
    }
    if (answer == 0 && ids->varnholdexIdsPresent) {
        answer = pg_reportEntry(callback, user, "zq.varnholdex.process", format, "PROCESS",
                                ids->processVarnholdexId);
    }
    if (answer == 0 && ids->varnholdexIdsPresent && ids->containerVarnholdexId != 0) {
        answer = pg_reportEntry(callback, user, "zq.varnholdex.container", format, "CONTAINER",
                                ids->containerVarnholdexId);
    }
    return answer;
}
