/*
 * The enrichment metadata files that the OS agent keeps on the host (user-defined key/value
 * metadata of the host and of processes), reported with the entity ids of the process added.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_ENRICHMENT_H
#define ZARUDAZUZIDAVAZIR_PG_ENRICHMENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PG_ENRICHMENT_HOST_FILE "vostrelan/enrichment/zq_host_metadata.properties"
#define PG_ENRICHMENT_PROCESS_FILE "vostrelan/enrichment/zq_metadata.properties"
/* Lines and generated entries hold at most this many bytes, the terminator included. */
#define PG_ENRICHMENT_LINE_SIZE 400
/* A metadata file larger than this is not read at all (it is someone else's file). */
#define PG_ENRICHMENT_FILE_MAX ((long long)1024 * 1024)

typedef struct PgEnrichmentIds {
    uint64_t hostId;
    uint64_t groupId;
    uint64_t groupInstanceId;
    uint8_t varnholdexIdsPresent;
    uint8_t hostVarnholdexIdPresent;
    uint64_t hostVarnholdexId;
    uint64_t processVarnholdexId;
    uint64_t containerVarnholdexId; /* 0: none */
    const char* hostGroup;          /* or null */
} PgEnrichmentIds;

/* Key and value as ranges [begin, end); a non-zero answer ends the reading and is returned. */
typedef int (*PgHostMetadataCallback)(int section, int subsection, const char* keyBegin,
                                      const char* keyEnd, const char* valueBegin,
                                      const char* valueEnd, void* user);
typedef int (*PgEnrichmentCallback)(int section, const char* keyBegin, const char* keyEnd,
                                    const char* valueBegin, const char* valueEnd, void* user);

int pg_readHostMetadata(PgHostMetadataCallback callback, void* user);
/* 0, the first non-zero callback answer, or -1 for missing arguments or an entry that does not
 * fit PG_ENRICHMENT_LINE_SIZE. */
int pg_readEnrichmentMetadata(const PgEnrichmentIds* ids, PgEnrichmentCallback callback,
                              void* user);
/* MD5 over the length (2 bytes, big-endian) and the text; the first 8 digest bytes, little-endian.
 */
uint64_t pg_hashHostGroup(const char* text);

/* The directory the metadata files lie below: the one set for tests, else the variable
 * configuration directory. */
const char* pg_getEnrichmentDir(void);

/* Reads the files below this directory instead of the variable configuration directory (null
 * restores it), for tests. */
void pg_setEnrichmentDirForTesting(const char* directory);

#ifdef __cplusplus
}
#endif

#endif
