/*
 * What the Java detector reads from the servers' own files: the WebLogic domain configuration,
 * the Elasticsearch and Cassandra configuration, the Tomcat installation directory, and an
 * application jar that carries Tomcat inside it. Files are taken inside the process's root,
 * relative paths below its working directory; every text returned belongs to the caller.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_JAVASERVERCONFIG_H
#define ZARUDAZUZIDAVAZIR_PG_JAVASERVERCONFIG_H

#include "FileAccess.h"
#include "JavaCommandLine.h"
#include "PgIdContext.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One parse of a WebLogic "config.xml"; zeroed, then serverNameToFind set by the caller. */
typedef struct PgWebLogicConfigState {
    int depth;
    bool inDomain;
    bool inServer;
    bool inCluster;
    bool inDynamicServers;
    bool thisServerMatched;
    bool collectDomainName;
    bool collectServerName;
    bool collectServerCluster;
    bool collectClusterName;
    bool collectServerNamePrefix;
    char serverCluster[PG_NAME_SIZE];
    char clusterName[PG_NAME_SIZE];
    char domainName[PG_NAME_SIZE];
    char serverName[PG_NAME_SIZE];
    char serverNamePrefix[PG_NAME_SIZE];
    const char* serverNameToFind; /* the -Dweblogic.Name= value */
} PgWebLogicConfigState;

/* Parses directory + "/config/config.xml" into state: the domain name and the cluster of the
 * server looked for (a static cluster, or a dynamic one whose prefix and a number name it).
 * False when that file does not exist. */
bool pg_parseWebLogicConfig(const PgIdContext* ctx, const char* directory,
                            PgWebLogicConfigState* state);

/* The Elasticsearch configuration file from the options, arguments and variables (environment
 * null: the process's variables are unknown); a new path, or null. */
char* pg_findElasticsearchConfig(const PgIdFileAccess* access, const JavaCommandLine* javaCommandLine,
                                 char* const* environment);
/* node.name / cluster.name of the file with ${NAME} and ${NAME:default} expanded from the
 * process environment; a new text, or null. */
char* pg_readElasticsearchNodeName(const PgIdFileAccess* access, char* const* environment,
                                   const char* path);
char* pg_readElasticsearchClusterName(const PgIdFileAccess* access, char* const* environment,
                                      const char* path);
/* The longest expanded text, in characters. */
#define PG_PLACEHOLDER_RESULT_MAX 1023
/* Takes over text: returns it unchanged when it holds no "${" or no buffer can be had, else
 * frees it and returns the expanded copy (unclosed placeholders stay as written). */
char* pg_expandEnvPlaceholders(char* const* environment, char* text);

/* The Cassandra configuration file: -Dcassandra.config, else (only with a class path) the
 * directories of the class path, then the standard places; a new path, or null. */
char* pg_findCassandraConfig(const PgIdFileAccess* access, const JavaCommandLine* javaCommandLine);
/* The top-level cluster_name; a new text, or null. */
char* pg_readCassandraClusterName(const PgIdFileAccess* access, const char* path);

/* Tomcat candidates longer than this are not tried. */
#define PG_TOMCAT_CANDIDATE_MAX 399
/* The Tomcat home next to the executable or the working directory of the process with this
 * pid (its files taken inside its root); a new path, or null. */
char* pg_findCatalinaHome(int pid, const char* exePath, const char* workDir);
/* Whether the jar holds a tomcat-embed jar or the TomcatWebServer class. */
bool pg_jarHasEmbeddedTomcat(const char* jarPath);

#ifdef __cplusplus
}
#endif

#endif
