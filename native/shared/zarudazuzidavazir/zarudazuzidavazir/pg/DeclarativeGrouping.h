/*
 * Declarative grouping: technologies described by rules instead of code, sent by the server or
 * kept in "declarative.cbor" beside the OS agent's process configuration. Each technology lists
 * detections; a detection's matchers look at properties of the process, and its id sources say
 * how the group id and instance id texts are built from other properties.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_DECLARATIVEGROUPING_H
#define ZARUDAZUZIDAVAZIR_PG_DECLARATIVEGROUPING_H

#include "PgIdContext.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Configurations (file or server copy) larger than this are not parsed. */
#define DPG_CONFIG_MAX_SIZE ((size_t)4194304)
#define DPG_CONFIG_FILE_NAME "declarative.cbor"

enum {
    DPG_CUSTOM_NONE = 0,
    DPG_CUSTOM_COMMAND_LINE = 2,
    DPG_CUSTOM_JAVA_SYS_PROP = 3,
    DPG_CUSTOM_ENVIRONMENT_VARIABLE = 4,
};

enum {
    DPG_REPORT_ALWAYS = 1,
    DPG_REPORT_NEVER = 2,
    DPG_REPORT_AUTO = 3,
};

/* The match types share the numbers of the settings' rule conditions. */
enum {
    DPG_MATCH_PREFIX = 1,
    DPG_MATCH_SUFFIX = 3,
    DPG_MATCH_CONTAINS = 5,
    DPG_MATCH_EQ = 7,
};

typedef struct DpgPropertySelector {
    uint32_t key;       /* item key */
    int32_t customKind; /* for CUSTOM_ENTRY: DPG_CUSTOM_... */
} DpgPropertySelector;

typedef struct DpgMatcher {
    DpgPropertySelector selector;
    int32_t matchType;
    char* pattern;
    uint8_t caseSensitive;
} DpgMatcher;

typedef struct DpgIdSource {
    DpgPropertySelector selector;
    char* name; /* variable or property name (kinds 3 and 4) */
    char* from; /* or null */
    char* to;   /* or null */
    uint8_t ignoreNumbers;
} DpgIdSource;

typedef struct DpgDetection {
    char* id; /* a fixed group id text, or null */
    char pgName[PG_NAME_SIZE];
    int32_t report;
    int32_t processGroupType; /* 0: any */
    uint8_t standaloneRule;
    uint32_t matcherCount;
    DpgMatcher* matchers;
    uint32_t groupIdSourceCount;
    DpgIdSource* groupIdSources;
    uint32_t instanceIdSourceCount;
    DpgIdSource* instanceIdSources;
} DpgDetection;

typedef struct DpgTechnology {
    char* name;
    char* objectId; /* may be null or empty */
    uint32_t detectionCount;
    DpgDetection* detections;
} DpgTechnology;

struct DpgConfig {
    uint64_t revision;
    uint32_t technologyCount;
    DpgTechnology* technologies;
};

/* All null when nothing matched. */
struct DpgMatch {
    const DpgTechnology* technology;
    const DpgDetection* detection;
    char* groupIdText;
    char* groupIdDisplayText;
    char* instanceIdText;
    char* instanceIdDisplayText;
};

/* A new configuration, or null (logged). */
DpgConfig* dpg_parseConfig(const uint8_t* bytes, size_t length);
void dpg_freeConfig(DpgConfig* config);
/* Null when the file is missing, too large or not a configuration (logged). */
DpgConfig* pg_loadDeclarativeConfigFile(const char* path);
/* DPG_CONFIG_FILE_NAME in the directory of the OS agent's process configuration. */
DpgConfig* pg_loadDeclarativeConfig(void);

/* Whether a match holds technology, detection and a non-empty group id text. */
bool dpg_isMatched(const DpgMatch* match);
/* The first detection that holds for the calculation and yields a group id text. */
DpgMatch dpg_findMatch(const DpgConfig* config, const PgIdContext* ctx);
/* Frees the four texts and zeroes the record. */
void dpg_freeMatch(DpgMatch* match);

/*
 * The value of a property for matching and id texts, a new text or null. name is the variable
 * or property name of kinds 3 and 4 (variable names compared exactly when caseSensitive).
 */
char* dpg_getPropertyValue(const PgIdContext* ctx, const DpgPropertySelector* selector,
                           const char* name, bool caseSensitive);
/* The sources' pieces joined by blanks ("name=piece" for kinds 3 and 4 withNames); a new text,
 * null when empty. */
char* dpg_buildIdText(const PgIdContext* ctx, const DpgIdSource* sources, uint32_t count,
                      bool withNames);

#ifdef __cplusplus
}
#endif

#endif
