/*
 * The input of the process-group-id calculation, its working context, and the item operations
 * with which detectors contribute items and names, plus the hashing that turns items into ids.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_PGIDCONTEXT_H
#define ZARUDAZUZIDAVAZIR_PG_PGIDCONTEXT_H

#include "PgIdKeys.h"
#include "PgIdSettings.h"
#include "ProcessGroupIdResult.h"

#include <zq/md5.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PgIdFileAccess PgIdFileAccess;
typedef struct PgKubernetesMetadata PgKubernetesMetadata;
typedef struct DpgMatch DpgMatch;
typedef struct DpgDetection DpgDetection;

enum { PG_CONTAINER_RUNTIME_UNKNOWN = 10 };

typedef struct PgIdInput {
    int32_t pid;
    uint64_t hostId; /* 0: not known */
    char* exePath;
    char* workDir;
    char** commandLine; /* NULL-terminated */
    char** environment; /* NULL-terminated NAME=value entries */
    char* containerId;
    char* containerName;
    char* containerImageName;
    int32_t containerRuntime;
    PgKubernetesMetadata* kubernetesMetadata;
    uint8_t standalone;
    int32_t preDetectedType;
    char* exeName; /* null: the last component of exePath */
} PgIdInput;

/* Reads a property (a Java system property, say) of the described process; a new text or
 * null. */
typedef char* (*PgIdPropertyReader)(void* data, const char* name);

typedef struct PgIdContext {
    ProcessGroupIdResult* result;
    const PgIdInput* input;
    const PgIdFileAccess* fileAccess;
    int injectionRuleSource; /* 1 settings, 2 environment */
    const PgIdSettings* settings;
    PgIdPropertyReader propertyReader;
    void* propertyReaderData;
    void (*propertyReaderFree)(void* data); /* releases propertyReaderData, or null */
    DpgMatch* declarativeMatch;
    const DpgDetection* declarativeDetection;
    bool osAgent;
    bool osAgentStyleIds;
    bool declarativeMatched;
    char* osAgentGroupIdName;
    char* osAgentInstanceIdName;
    char pendingGroupNamePart[PG_NAME_SIZE];
    char pendingNodeNamePart[PG_NAME_SIZE];
} PgIdContext;

/* Frees every owned text, both vectors, the Kubernetes metadata and the record. */
void processgroupid_freeInput(PgIdInput* input);
/* A new input for the own process (see PgIdInput), or null when memory is short. The host id
 * is the settings' fixed hostID, else computed for this environment. */
PgIdInput* processgroupid_createInput(const PgIdSettings* settings);

/* Logs the input: at debug when valid, severe when invalid. Environment entries show their
 * names only: values may carry secrets. */
void processgroupid_getGroupId(bool invalid, const PgIdInput* input);

/* The arguments joined with single blanks, blanks inside an argument escaped with a
 * backslash; a new text, or null. */
char* pg_joinCommandLine(char* const* arguments);

const char* pg_getPrefixedEnv(char* const* environment, const char* name, bool emptyIsUnset);
/* buffer holds 128 bytes. */
char* pg_getPrefixedEnvName(char* const* environment, const char* name, char* buffer);
const char* pg_getEnv(char* const* environment, const char* name);

/* Items. Values are copied; a null or empty value is ignored. */
void pg_addItem(PgIdItemList* list, const char* listName, uint32_t key, const char* value,
                bool ignored, bool isPath, bool maskIds);
void pg_addGroupIdItem(PgIdContext* ctx, uint32_t key, const char* value);
void pg_addGroupIdItemEx(PgIdContext* ctx, uint32_t key, const char* value, bool isPath,
                         bool ignored);
void pg_addNodeIdItem(PgIdContext* ctx, uint32_t key, const char* value);
void pg_addNodeIdItemEx(PgIdContext* ctx, uint32_t key, const char* value, bool isPath,
                        bool ignored);
void pg_addCgIdItem(PgIdContext* ctx, uint32_t key, const char* value);
void pg_addCgIdItemIgnored(PgIdContext* ctx, uint32_t key, const char* value, bool ignored);
void pg_addCgIdItemMasked(PgIdContext* ctx, uint32_t key, const char* value, bool ignored,
                          bool maskIds);
void pg_addCgiIdItem(PgIdContext* ctx, uint32_t key, const char* value);
void pg_addCgiIdItemIgnored(PgIdContext* ctx, uint32_t key, const char* value, bool ignored);
/* Into a list a detector keeps for itself (items plus count, MAX_ITEM_ENTRIES at most). */
void pg_addGroupIdItemTo(PgIdItem* items, uint64_t* count, uint32_t key, const char* value,
                         bool ignored, bool maskIds);
void pg_addNodeIdItemTo(PgIdItem* items, uint64_t* count, uint32_t key, const char* value,
                        bool ignored);

/* Appends text to name (PG_NAME_SIZE bytes) after a blank when name is not empty; ids masked
 * in a copy when maskIds and removeIdsFromPaths are both set. */
void pg_appendName(char* name, bool maskIds, bool removeIdsFromPaths, const char* text);
void pg_appendGroupName(PgIdContext* ctx, bool maskIds, const char* text);
/* Masks ids in place: hex words of 4 or more and runs of digits become "*". */
char* pg_maskIds(char* text);

bool pg_isBoundaryItem(const PgIdSettings* settings, uint32_t key);
void pg_resetGroupIdItems(PgIdContext* ctx);
void pg_resetNodeIdItems(PgIdContext* ctx);

uint64_t pg_hashString(const char* text);
/* Whether the item fed anything. */
bool pg_hashItem(MD5_CTX* md5, const PgIdItem* item);
/* The number of items fed. */
size_t pg_hashItemList(MD5_CTX* md5, uint64_t count, const PgIdItem* items);
/* 0 when no item was fed. */
uint64_t pg_hashItems(uint64_t count, const PgIdItem* items);
/* The OS-agent order: EXE_PATH, HOST_GROUP, cluster id with type suffix, then the rest (the
 * last OSAGENT_GROUPID_NAME item is left for the caller). The number of items fed. */
size_t pg_hashGroupItemsOrdered(uint64_t count, PgIdItem* items, MD5_CTX* md5,
                                int processGroupType);
/* The first 8 digest bytes XOR the last 8, big-endian. */
uint64_t pg_foldDigest(const unsigned char digest[ZQ_MD5_DIGEST_LENGTH]);

#ifdef __cplusplus
}
#endif

#endif
