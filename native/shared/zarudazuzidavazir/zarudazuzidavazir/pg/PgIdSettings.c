#include "PgIdSettings.h"

#include "DeclarativeGrouping.h"

#include "PgLog.h"

#include <zq/alloc.h>
#include <zq/file.h>
#include <zq/str.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#define PG_FLAG(name)                                                                              \
    {                                                                                              \
#name, offsetof(PgIdSettings, name)                                                        \
    }
static const struct {
    const char* key;
    size_t offset;
} pg_flagKeys[] = {
    PG_FLAG(removeIdsFromPaths),
    PG_FLAG(tomcatCatalinaBaseInNodeId),
    PG_FLAG(removeContainerIDfromPGI),
    PG_FLAG(addContainerImageNametoPG),
    PG_FLAG(addContainerNameToPGI),
    PG_FLAG(stripVersionFromImageName),
    PG_FLAG(fixDockerContainerAndImageNameInPGI),
    PG_FLAG(websphereClusterNameInPG),
    PG_FLAG(cassandraClusterNameInPG),
    PG_FLAG(usePreSprint133WeblogicGroupCalc),
    PG_FLAG(addNodejsScriptNameToPGI),
    PG_FLAG(enableTipcoBWGroupCalc),
    PG_FLAG(enableTibcoBWContainerEditionGroupCalc),
    PG_FLAG(enableEquinoxGroupCalc),
    PG_FLAG(disableAgentTypeBasedInjection),
    PG_FLAG(stripIdsFromKubernetesNamespace),
    PG_FLAG(disableJBossServerNameProperty),
    PG_FLAG(enablePgBoundaries),
    PG_FLAG(enableKubernetesPgBoundaries),
    PG_FLAG(enableDockerPgBoundaries),
    PG_FLAG(enableCloudFoundryPgBoundaries),
    PG_FLAG(disableAddingHostIDToCGI),
    PG_FLAG(disableSpringBootGroupCalc),
    PG_FLAG(addKubernetesPodUIDAndContainerNameToHostID),
    PG_FLAG(keepIdsInKubernetesContainerName),
    PG_FLAG(keepIdsInKubernetesBasePodName),
    PG_FLAG(enableOsAgentDefaultIdCalc),
    PG_FLAG(enableFargateHostIDCalc),
    PG_FLAG(keepIdsInCloudFoundryApplicationName),
    PG_FLAG(enableWebSphereLibertyGroupCalc),
    PG_FLAG(expandJavaAtFiles),
    PG_FLAG(enablePhpCliServerInstrumentation),
    PG_FLAG(usePgInputOverride),
    PG_FLAG(agentInjectionInDiscoveryMode),
    PG_FLAG(enableCGForAWSECS),
    PG_FLAG(enableCGForAzure),
    PG_FLAG(enableCGForGoogle),
    PG_FLAG(enableCGForHeroku),
    PG_FLAG(enableCGForAllContainers),
    PG_FLAG(disableElasticsearchPathConfDetection),
    PG_FLAG(disableDeclarativeProcessGrouping),
    PG_FLAG(disableEmbeddedTomcatDirFromEnv),
    PG_FLAG(disableTomcatServiceRegistryReading),
    PG_FLAG(disableExePathParamsNormalization),
    PG_FLAG(disableTechnologyPreDetection),
    PG_FLAG(disableJRubyIdCalc),
};
#undef PG_FLAG

#define PG_TEXT(name)                                                                              \
    {                                                                                              \
#name, offsetof(PgIdSettings, name)                                                        \
    }
/* "groupIdEnvVarsTechTypeFilter" before "groupIdEnvVars": keys match as prefixes. */
static const struct {
    const char* key;
    size_t offset;
} pg_textKeys[] = {
    PG_TEXT(javaGroupIdProperties),
    PG_TEXT(javaNodeIdProperties),
    PG_TEXT(tomcatGroupIdProperties),
    PG_TEXT(tomcatNodeIdProperties),
    PG_TEXT(jbossGroupIdProperties),
    PG_TEXT(jbossNodeIdProperties),
    PG_TEXT(glassfishGroupIdProperties),
    PG_TEXT(glassfishNodeIdProperties),
    PG_TEXT(websphereGroupIdProperties),
    PG_TEXT(websphereNodeIdProperties),
    PG_TEXT(weblogicGroupIdProperties),
    PG_TEXT(weblogicNodeIdProperties),
    PG_TEXT(groupIdEnvVarsTechTypeFilter),
    PG_TEXT(groupIdEnvVars),
    PG_TEXT(nodeIdEnvVars),
    PG_TEXT(hostGroup),
    PG_TEXT(groupIdRules),
    PG_TEXT(injectionRules),
    PG_TEXT(kubernetesPGRules),
    PG_TEXT(agentMonitoringMode),
};

/* The keys that a merge moves, in their order. */
static const char* const pg_mergedKeys[] = {
    "javaNodeIdProperties",
    "tomcatGroupIdProperties",
    "tomcatNodeIdProperties",
    "jbossGroupIdProperties",
    "jbossNodeIdProperties",
    "glassfishGroupIdProperties",
    "glassfishNodeIdProperties",
    "websphereGroupIdProperties",
    "websphereNodeIdProperties",
    "weblogicGroupIdProperties",
    "weblogicNodeIdProperties",
    "groupIdEnvVars",
    "nodeIdEnvVars",
    "groupIdEnvVarsTechTypeFilter",
    "hostGroup",
    "groupIdRules",
    "injectionRules",
    "kubernetesPGRules",
};
#undef PG_TEXT

#define PG_ARRAY_SIZE(array) (sizeof(array) / sizeof((array)[0]))

static char** pg_textField(PgIdSettings* settings, size_t offset)
{
    return (char**)(void*)((char*)settings + offset);
}

static size_t pg_textKeyOffset(const char* key)
{
    size_t i = 0;
    while (i + 1 < PG_ARRAY_SIZE(pg_textKeys) && strcmp(pg_textKeys[i].key, key) != 0) {
        ++i;
    }
    return pg_textKeys[i].offset;
}

enum { PG_SECTION_NONE, PG_SECTION_AGENT_TYPE, PG_SECTION_GROUP_IDS, PG_SECTION_GENERAL };

/* Parses a hexadecimal id with an optional 0x prefix; *end after the digits. */
static uint64_t pg_parseHexId(const char* text, const char** end)
{
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
    }
    uint64_t value = 0;
    const char* c = text;
    for (; *c != '\0'; ++c) {
        int digit;
        if (*c >= '0' && *c <= '9') {
            digit = *c - '0';
        } else if (*c >= 'a' && *c <= 'f') {
            digit = *c - 'a' + 10;
        } else if (*c >= 'A' && *c <= 'F') {
            digit = *c - 'A' + 10;
        } else {
            break;
        }
        value = (value << 4) | (uint64_t)digit;
    }
    *end = c;
    return c == text ? 0 : value;
}

/* The value behind a key and one more character (the separator), or the empty text. */
static const char* pg_settingValueAfter(const char* line, size_t keyLength)
{
    const size_t length = strlen(line);
    return length > keyLength ? line + keyLength + 1 : line + length;
}

static void pg_parseAgentTypeLine(PgIdSettings* settings, const char* line)
{
    for (int type = 0; type < PG_AGENT_TYPE_COUNT; ++type) {
        const char* name = pg_getInjectionAgentTypeName(type);
        if (!zq_str_istartsWith(line, name)) {
            continue;
        }
        const char* value = pg_settingValueAfter(line, strlen(name));
        if (strcmp(value, "on") == 0) {
            settings->agentType[type] = PG_SETTING_ON;
        } else if (strcmp(value, "off") == 0) {
            settings->agentType[type] = PG_SETTING_OFF;
        } else if (strcmp(value, "not-global") == 0) {
            settings->agentType[type] = PG_SETTING_NOT_GLOBAL;
        }
    }
}

static void pg_parseGroupIdLine(PgIdSettings* settings, const char* line)
{
    const char* end = NULL;
    const uint64_t groupId = pg_parseHexId(line, &end);
    if (groupId == 0) {
        return;
    }
    const char* value = *end != '\0' ? end + 1 : end;
    int32_t mode = 0;
    if (strcmp(value, "on") == 0) {
        mode = PG_SETTING_ON;
    } else if (strcmp(value, "off") == 0) {
        mode = PG_SETTING_OFF;
    } else if (strcmp(value, "default") == 0) {
        mode = PG_SETTING_DEFAULT;
    }
    PgIdGroupIdEntry* grown = zq_note_alloc(
        realloc(settings->groupIdEntries,
                sizeof(PgIdGroupIdEntry) * ((size_t)settings->groupIdEntryCount + 1)));
    if (grown == NULL) {
        return;
    }
    settings->groupIdEntries = grown;
    grown[settings->groupIdEntryCount++] = (PgIdGroupIdEntry){groupId, mode};
}

static void pg_parseGeneralLine(PgIdSettings* settings, const char* line)
{
    if (zq_str_istartsWith(line, "revision")) {
        settings->revision = strtoull(pg_settingValueAfter(line, strlen("revision")), NULL, 10);
        return;
    }
    if (zq_str_istartsWith(line, "hostID")) {
        const char* end = NULL;
        settings->hostID = pg_parseHexId(pg_settingValueAfter(line, strlen("hostID")), &end);
        return;
    }
    for (size_t i = 0; i < PG_ARRAY_SIZE(pg_flagKeys); ++i) {
        if (zq_str_istartsWith(line, pg_flagKeys[i].key)) {
            const char* value = pg_settingValueAfter(line, strlen(pg_flagKeys[i].key));
            *((uint8_t*)settings + pg_flagKeys[i].offset) = strcmp(value, "on") == 0 ? 1 : 0;
            return;
        }
    }
    for (size_t i = 0; i < PG_ARRAY_SIZE(pg_textKeys); ++i) {
        if (zq_str_istartsWith(line, pg_textKeys[i].key)) {
            const char* value = pg_settingValueAfter(line, strlen(pg_textKeys[i].key));
            char* copy = zq_note_alloc(strdup(value));
            if (copy != NULL) {
                char** field = pg_textField(settings, pg_textKeys[i].offset);
                free(*field);
                *field = copy;
            }
            return;
        }
    }
}

static bool pg_isBlankCode(char c)
{
    return (unsigned char)c <= 32;
}

PgIdSettings* pg_parseGroupIdSettings(const char* text)
{
    if (text == NULL) {
        PGID_LOG(ZQ_LOG_ERROR, "Got null group id config");
        return NULL;
    }
    PgIdSettings* settings = zq_note_alloc(calloc(1, sizeof *settings));
    char* copy = zq_note_alloc(strdup(text));
    if (settings == NULL || copy == NULL) {
        PGID_LOG(ZQ_LOG_ERROR, "Failed to alloc group id settings");
        free(settings);
        free(copy);
        return NULL;
    }
    int section = PG_SECTION_NONE;
    char* next = copy;
    while (next != NULL) {
        char* line = next;
        char* newline = strchr(line, '\n');
        next = newline != NULL ? newline + 1 : NULL;
        if (newline != NULL) {
            *newline = '\0';
        }
        while (*line != '\0' && pg_isBlankCode(*line)) {
            ++line;
        }
        size_t length = strlen(line);
        while (length > 0 && pg_isBlankCode(line[length - 1])) {
            line[--length] = '\0';
        }
        if (line[0] == '[') {
            section = zq_str_istartsWith(line, "[agentType]")  ? PG_SECTION_AGENT_TYPE
                      : zq_str_istartsWith(line, "[groupIDs]") ? PG_SECTION_GROUP_IDS
                      : zq_str_istartsWith(line, "[general]")  ? PG_SECTION_GENERAL
                                                               : PG_SECTION_NONE;
            continue;
        }
        if (strchr(line, ' ') == NULL) {
            continue;
        }
        switch (section) {
        case PG_SECTION_AGENT_TYPE:
            pg_parseAgentTypeLine(settings, line);
            break;
        case PG_SECTION_GROUP_IDS:
            pg_parseGroupIdLine(settings, line);
            break;
        case PG_SECTION_GENERAL:
            pg_parseGeneralLine(settings, line);
            break;
        default:
            break;
        }
    }
    free(copy);
    return settings;
}

PgIdSettings* pg_loadGroupIdSettingsFile(const char* path)
{
    char* buffer = zq_note_alloc(malloc(PG_SETTINGS_FILE_MAX + 1));
    if (buffer == NULL) {
        return NULL;
    }
    const ssize_t length = zq_file_readInto(path, buffer, PG_SETTINGS_FILE_MAX);
    if (length < 0) {
        const int error = errno;
        PGID_LOG(error == ENOENT ? ZQ_LOG_DEBUG : ZQ_LOG_WARNING, "Could not open \"%s\", error %i",
                 path != NULL ? path : "(null)", error);
        free(buffer);
        return NULL;
    }
    buffer[length] = '\0';
    PgIdSettings* settings = pg_parseGroupIdSettings(buffer);
    free(buffer);
    return settings;
}

void pg_mergeGroupIdSettings(PgIdSettings* target, PgIdSettings* fromFile, char* names, size_t size)
{
    if (names != NULL && size > 0) {
        names[0] = '\0';
    }
    if (target == NULL || fromFile == NULL) {
        return;
    }
    for (size_t i = 0; i < PG_ARRAY_SIZE(pg_mergedKeys); ++i) {
        const size_t offset = pg_textKeyOffset(pg_mergedKeys[i]);
        char** to = pg_textField(target, offset);
        char** from = pg_textField(fromFile, offset);
        if ((*to != NULL && (*to)[0] != '\0') || *from == NULL || (*from)[0] == '\0') {
            continue;
        }
        free(*to);
        *to = *from;
        *from = NULL;
        if (names != NULL && size > 0) {
            zq_strlcat(names, size, pg_mergedKeys[i]);
            zq_strlcat(names, size, " ");
        }
    }
}

void pg_freeGroupIdSettings(PgIdSettings* settings)
{
    if (settings == NULL) {
        return;
    }
    for (size_t i = 0; i < PG_ARRAY_SIZE(pg_textKeys); ++i) {
        free(*pg_textField(settings, pg_textKeys[i].offset));
    }
    free(settings->groupIdEntries);
    dpg_freeConfig(settings->declarativeConfig);
    free(settings);
}

#undef PG_ARRAY_SIZE
