/*
 * The grouping settings: a sectioned text ("[agentType]", "[groupIDs]", "[general]") from the
 * OS agent's process configuration or from the server. A null settings pointer stands for all
 * defaults.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_PGIDSETTINGS_H
#define ZARUDAZUZIDAVAZIR_PG_PGIDSETTINGS_H

#include "PgIdKeys.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DpgConfig DpgConfig;

enum {
    PG_SETTING_ABSENT = 0,
    PG_SETTING_OFF = 1,
    PG_SETTING_ON = 2,
    PG_SETTING_DEFAULT = 3,    /* group-id entries only */
    PG_SETTING_NOT_GLOBAL = 4, /* agent types only */
};

typedef struct PgIdGroupIdEntry {
    uint64_t groupId;
    int32_t mode;
} PgIdGroupIdEntry;

typedef struct PgIdSettings {
    int32_t agentType[PG_AGENT_TYPE_COUNT];
    int32_t groupIdEntryCount;
    PgIdGroupIdEntry* groupIdEntries;
    uint64_t revision;
    uint64_t hostID;

    uint8_t removeIdsFromPaths;
    uint8_t tomcatCatalinaBaseInNodeId;
    uint8_t removeContainerIDfromPGI;
    uint8_t addContainerImageNametoPG;
    uint8_t addContainerNameToPGI;
    uint8_t stripVersionFromImageName;
    uint8_t fixDockerContainerAndImageNameInPGI;
    uint8_t websphereClusterNameInPG;
    uint8_t cassandraClusterNameInPG;
    uint8_t usePreSprint133WeblogicGroupCalc;
    uint8_t addNodejsScriptNameToPGI;
    uint8_t enableTipcoBWGroupCalc;
    uint8_t enableTibcoBWContainerEditionGroupCalc;
    uint8_t enableEquinoxGroupCalc;
    uint8_t disableAgentTypeBasedInjection;
    uint8_t stripIdsFromKubernetesNamespace;
    uint8_t disableJBossServerNameProperty;
    uint8_t enablePgBoundaries;
    uint8_t enableKubernetesPgBoundaries;
    uint8_t enableDockerPgBoundaries;
    uint8_t enableCloudFoundryPgBoundaries;
    uint8_t disableAddingHostIDToCGI;
    uint8_t disableSpringBootGroupCalc;
    uint8_t addKubernetesPodUIDAndContainerNameToHostID;
    uint8_t keepIdsInKubernetesContainerName;
    uint8_t keepIdsInKubernetesBasePodName;
    uint8_t enableOsAgentDefaultIdCalc;
    uint8_t enableFargateHostIDCalc;
    uint8_t keepIdsInCloudFoundryApplicationName;
    uint8_t enableWebSphereLibertyGroupCalc;
    uint8_t expandJavaAtFiles;
    uint8_t enablePhpCliServerInstrumentation;
    uint8_t usePgInputOverride;
    uint8_t agentInjectionInDiscoveryMode;
    uint8_t enableCGForAWSECS;
    uint8_t enableCGForAzure;
    uint8_t enableCGForGoogle;
    uint8_t enableCGForHeroku;
    uint8_t enableCGForAllContainers;
    uint8_t disableElasticsearchPathConfDetection;
    uint8_t disableDeclarativeProcessGrouping;
    uint8_t disableEmbeddedTomcatDirFromEnv;
    uint8_t disableTomcatServiceRegistryReading;
    uint8_t disableExePathParamsNormalization;
    uint8_t disableTechnologyPreDetection;
    uint8_t disableJRubyIdCalc;

    char* javaGroupIdProperties;
    char* javaNodeIdProperties;
    char* tomcatGroupIdProperties;
    char* tomcatNodeIdProperties;
    char* jbossGroupIdProperties;
    char* jbossNodeIdProperties;
    char* glassfishGroupIdProperties;
    char* glassfishNodeIdProperties;
    char* websphereGroupIdProperties;
    char* websphereNodeIdProperties;
    char* weblogicGroupIdProperties;
    char* weblogicNodeIdProperties;
    char* groupIdEnvVars;
    char* nodeIdEnvVars;
    char* groupIdEnvVarsTechTypeFilter;
    char* hostGroup;
    char* groupIdRules;
    char* injectionRules;
    char* kubernetesPGRules;
    char* agentMonitoringMode;

    DpgConfig* declarativeConfig; /* owned */
} PgIdSettings;

/* Settings files are read up to this many bytes. */
#define PG_SETTINGS_FILE_MAX 262144

PgIdSettings* pg_parseGroupIdSettings(const char* text);
/* Null when the file cannot be opened or read. */
PgIdSettings* pg_loadGroupIdSettingsFile(const char* path);
/*
 * Moves string settings that target lacks (missing or empty) from fromFile, and appends each
 * moved key and a blank to names (cut to size bytes, terminated).
 */
void pg_mergeGroupIdSettings(PgIdSettings* target, PgIdSettings* fromFile, char* names,
                             size_t size);
void pg_freeGroupIdSettings(PgIdSettings* settings);

#ifdef __cplusplus
}
#endif

#endif
