#include "JavaServerConfig.h"

#include "DetectorReaders.h"
#include "DetectorSupport.h"
#include "PgLog.h"

#include <zq/alloc.h>
#include <zq/env.h>
#include <zq/file.h>
#include <zq/paths.h>
#include <zq/str.h>
#include <zq/strarray.h>
#include <zq/threadid.h>

#include <unzip.h>

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* ---- WebLogic --------------------------------------------------------------------------- */

static void pg_trimInPlace(char* text)
{
    const char* trimmed = zq_str_trim(text);
    memmove(text, trimmed, strlen(trimmed) + 1);
}

static void pg_appendBounded(char* buffer, const char* text, int length)
{
    const size_t used = strlen(buffer);
    size_t room = PG_NAME_SIZE - 1 - used;
    size_t take = length > 0 ? (size_t)length : 0;
    take = take < room ? take : room;
    memcpy(buffer + used, text, take);
    buffer[used + take] = '\0';
}

static bool pg_isDigitsOnly(const char* text)
{
    for (; *text != '\0'; ++text) {
        if (!isdigit((unsigned char)*text)) {
            return false;
        }
    }
    return true;
}

static void pg_webLogicStart(void* user, const char* name, const char** attributes)
{
    (void)attributes;
    PgWebLogicConfigState* state = user;
    const int depth = state->depth++;
    if (depth == 0) {
        state->inDomain = strcmp(name, "domain") == 0;
    } else if (depth == 1) {
        state->collectDomainName = state->inDomain && strcmp(name, "name") == 0;
        state->inServer = state->inDomain && strcmp(name, "server") == 0;
        state->inCluster = state->inDomain && strcmp(name, "cluster") == 0;
    } else if (depth == 2) {
        if (state->inServer) {
            state->collectServerName = strcmp(name, "name") == 0;
            if (state->collectServerName) {
                state->serverName[0] = '\0';
            }
            state->collectServerCluster = strcmp(name, "cluster") == 0;
            if (state->collectServerCluster && state->thisServerMatched) {
                state->serverCluster[0] = '\0';
            }
        }
        if (state->inCluster) {
            state->collectClusterName = strcmp(name, "name") == 0;
            if (state->collectClusterName) {
                state->clusterName[0] = '\0';
            }
            state->inDynamicServers = strcmp(name, "dynamic-servers") == 0;
        }
    } else if (depth == 3 && state->inDynamicServers) {
        state->collectServerNamePrefix = strcmp(name, "server-name-prefix") == 0;
        if (state->collectServerNamePrefix) {
            state->serverNamePrefix[0] = '\0';
        }
    }
}

static void pg_webLogicText(void* user, const char* text, int length)
{
    PgWebLogicConfigState* state = user;
    if (state->collectDomainName) {
        pg_appendBounded(state->domainName, text, length);
    }
    if (state->collectServerName) {
        pg_appendBounded(state->serverName, text, length);
    }
    if (state->collectServerCluster && state->thisServerMatched) {
        pg_appendBounded(state->serverCluster, text, length);
    }
    if (state->collectClusterName) {
        pg_appendBounded(state->clusterName, text, length);
    }
    if (state->collectServerNamePrefix) {
        pg_appendBounded(state->serverNamePrefix, text, length);
    }
}

/* A server named by the dynamic cluster's prefix and a number belongs to that cluster. */
static void pg_webLogicPrefixEnded(PgWebLogicConfigState* state)
{
    const char* wanted = state->serverNameToFind != NULL ? state->serverNameToFind : "";
    const size_t length = strlen(state->serverNamePrefix);
    if (length < strlen(wanted) && strncmp(wanted, state->serverNamePrefix, length) == 0 &&
        pg_isDigitsOnly(wanted + length)) {
        zq_strlcpy(state->serverCluster, state->clusterName, sizeof state->serverCluster);
    }
}

static void pg_webLogicEnd(void* user, const char* name)
{
    PgWebLogicConfigState* state = user;
    const int depth = --state->depth;
    if (depth == 1) {
        if (state->collectDomainName && strcmp(name, "name") == 0) {
            state->collectDomainName = false;
            pg_trimInPlace(state->domainName);
        }
        if (state->inCluster && strcmp(name, "cluster") == 0) {
            state->inCluster = false;
        }
    } else if (depth == 2) {
        if (state->collectServerName && strcmp(name, "name") == 0) {
            state->collectServerName = false;
            pg_trimInPlace(state->serverName);
            state->thisServerMatched = state->serverNameToFind != NULL &&
                                       strcmp(state->serverName, state->serverNameToFind) == 0;
        }
        if (state->collectServerCluster && strcmp(name, "cluster") == 0) {
            state->collectServerCluster = false;
            pg_trimInPlace(state->serverCluster);
        }
        if (state->collectClusterName && strcmp(name, "name") == 0) {
            state->collectClusterName = false;
            pg_trimInPlace(state->clusterName);
        }
        if (state->inDynamicServers && strcmp(name, "dynamic-servers") == 0) {
            state->inDynamicServers = false;
        }
    } else if (depth == 3 && state->collectServerNamePrefix &&
               strcmp(name, "server-name-prefix") == 0) {
        state->collectServerNamePrefix = false;
        pg_trimInPlace(state->serverNamePrefix);
        pg_webLogicPrefixEnded(state);
    }
}

bool pg_parseWebLogicConfig(const PgIdContext* ctx, const char* directory,
                            PgWebLogicConfigState* state)
{
    if (ctx == NULL || directory == NULL || state == NULL) {
        return false;
    }
    char path[ZQ_PATH_MAX];
    const int written = snprintf(path, sizeof path, "%s/config/config.xml", directory);
    const PgIdFileAccess* access = pg_detectorFileAccess(ctx);
    if (written < 0 || (size_t)written >= sizeof path || !access->isFileInRoot(access, path)) {
        PGID_LOG(ZQ_LOG_DEBUG, "Could not find weblogic config file: '%s'", path);
        return false;
    }
    PGID_LOG(ZQ_LOG_DEBUG, "Parsing weblogic config file: '%s'", path);
    pg_parseXmlFile(access, path, pg_webLogicStart, pg_webLogicEnd, pg_webLogicText, state);
    return true;
}

/* ---- Elasticsearch ---------------------------------------------------------------------- */

/* The rest of the first application argument that begins with prefix, or null. */
static const char* pg_appArgumentValue(const JavaCommandLine* java, const char* prefix)
{
    return java->appArgs != NULL ? zq_strarray_findPrefixedExact(java->appArgs, prefix) : NULL;
}

/* A JVM option "-D<name>=" value or an application argument, whichever the list names first. */
typedef struct PgJavaSetting {
    bool jvmOption;
    const char* name; /* a property name, or the argument's prefix */
} PgJavaSetting;

static const char* pg_firstJavaSetting(const JavaCommandLine* java, const PgJavaSetting* settings,
                                       size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const char* value = settings[i].jvmOption
                                ? pg_getJvmProperty(java->jvmOptions, settings[i].name)
                                : pg_appArgumentValue(java, settings[i].name);
        if (value != NULL && value[0] != '\0') {
            return value;
        }
    }
    return NULL;
}

/* A new copy of directory "/" name when that names a file of the process. */
static char* pg_fileIn(const PgIdFileAccess* access, const char* directory, const char* name)
{
    char path[ZQ_PATH_MAX];
    const int written = directory != NULL
                            ? snprintf(path, sizeof path, "%s/%s", directory, name)
                            : snprintf(path, sizeof path, "%s", name);
    if (written < 0 || (size_t)written >= sizeof path || !access->isFileInRoot(access, path)) {
        return NULL;
    }
    return zq_note_alloc(strdup(path));
}

#define PG_COUNT(array) (sizeof(array) / sizeof((array)[0]))

char* pg_findElasticsearchConfig(const PgIdFileAccess* access, const JavaCommandLine* java,
                                 char* const* environment)
{
    if (access == NULL || java == NULL) {
        return NULL;
    }
    static const PgJavaSetting fileOptions[] = {{true, "es.config"}, {false, "--config="}};
    const char* fileOption = pg_firstJavaSetting(java, fileOptions, PG_COUNT(fileOptions));
    char* found = fileOption != NULL ? pg_fileIn(access, NULL, fileOption) : NULL;
    if (found != NULL) {
        return found;
    }

    static const PgJavaSetting directoryOptions[] = {
        {false, "--path.conf="},         {false, "-Epath.conf="},
        {true, "es.path.conf"},          {false, "-Des.path.conf="},
        {false, "--default.path.conf="}, {false, "-Edefault.path.conf="},
        {true, "es.default.path.conf"},  {false, "-Des.default.path.conf="},
    };
    static const PgJavaSetting homeOptions[] = {
        {false, "--path.home="},
        {false, "-Epath.home="},
        {true, "es.path.home"},
        {true, "es.default.path.home"},
    };
    char directory[ZQ_PATH_MAX];
    directory[0] = '\0';
    const char* configured = pg_firstJavaSetting(java, directoryOptions, PG_COUNT(directoryOptions));
    if (configured == NULL) {
        configured = zq_env_get(environment, "ES_PATH_CONF");
    }
    if (configured != NULL) {
        zq_strlcpy(directory, configured, sizeof directory);
    } else {
        const char* home = pg_firstJavaSetting(java, homeOptions, PG_COUNT(homeOptions));
        if (home == NULL) {
            home = zq_env_get(environment, "ES_HOME");
        }
        if (home != NULL) {
            snprintf(directory, sizeof directory, "%s/config", home);
        } else if (environment != NULL) {
            const char* container = zq_env_get(environment, "ELASTIC_CONTAINER");
            zq_strlcpy(directory,
                       container != NULL && zq_str_iequals(container, "true")
                           ? "/usr/share/elasticsearch/config"
                           : "/etc/elasticsearch",
                       sizeof directory);
        }
    }
    if (directory[0] == '\0') {
        return NULL;
    }
    PGID_LOG(ZQ_LOG_DEBUG, "Elasticsearch config path: %s", directory);

    if (fileOption != NULL && (found = pg_fileIn(access, directory, fileOption)) != NULL) {
        return found;
    }
    if ((found = pg_fileIn(access, directory, "elasticsearch.yml")) != NULL ||
        (found = pg_fileIn(access, directory, "elasticsearch.json")) != NULL) {
        return found;
    }
    static const PgJavaSetting defaultOptions[] = {{true, "es.default.config"},
                                                   {false, "--default.config="}};
    const char* defaultOption = pg_firstJavaSetting(java, defaultOptions, PG_COUNT(defaultOptions));
    if (defaultOption != NULL) {
        found = access->workDir != NULL && !zq_paths_isAbsolute(defaultOption)
                    ? pg_fileIn(access, access->workDir, defaultOption)
                    : pg_fileIn(access, NULL, defaultOption);
        if (found == NULL) {
            found = pg_fileIn(access, directory, defaultOption);
        }
    }
    return found;
}

/* The key as one dotted top-level key, or its last part under the first. */
typedef struct PgYamlDottedKey {
    const char* section;
    const char* name;
    const char* dotted;
} PgYamlDottedKey;

static bool pg_matchDottedKey(void* user, const PgYamlKeyPath* path, int depth, const char* value)
{
    (void)value;
    const PgYamlDottedKey* key = user;
    if (depth == 0) {
        return strcmp(path->keys[0], key->dotted) == 0;
    }
    return depth == 1 && strcmp(path->keys[0], key->section) == 0 &&
           strcmp(path->keys[1], key->name) == 0;
}

static char* pg_readElasticsearchValue(const PgIdFileAccess* access, char* const* environment,
                                       const char* path, PgYamlDottedKey key)
{
    if (access == NULL || path == NULL) {
        return NULL;
    }
    char* value = pg_readYamlFile(access, path, pg_matchDottedKey, NULL, NULL, &key);
    return value != NULL ? pg_expandEnvPlaceholders(environment, value) : NULL;
}

char* pg_readElasticsearchNodeName(const PgIdFileAccess* access, char* const* environment,
                                   const char* path)
{
    return pg_readElasticsearchValue(access, environment, path,
                                     (PgYamlDottedKey){"node", "name", "node.name"});
}

char* pg_readElasticsearchClusterName(const PgIdFileAccess* access, char* const* environment,
                                      const char* path)
{
    return pg_readElasticsearchValue(access, environment, path,
                                     (PgYamlDottedKey){"cluster", "name", "cluster.name"});
}

/* Appends length bytes of text while they fit. */
static void pg_appendExpanded(char* out, size_t* used, const char* text, size_t length)
{
    const size_t room = PG_PLACEHOLDER_RESULT_MAX - *used;
    const size_t take = length < room ? length : room;
    memcpy(out + *used, text, take);
    *used += take;
}

char* pg_expandEnvPlaceholders(char* const* environment, char* text)
{
    if (text == NULL || strstr(text, "${") == NULL) {
        return text;
    }
    char* out = zq_note_alloc(malloc(PG_PLACEHOLDER_RESULT_MAX + 1));
    if (out == NULL) {
        return text;
    }
    size_t used = 0;
    const char* rest = text;
    for (const char* open; (open = strstr(rest, "${")) != NULL;) {
        const char* close = strchr(open + 2, '}');
        if (close == NULL) {
            break;
        }
        pg_appendExpanded(out, &used, rest, (size_t)(open - rest));
        const char* name = open + 2;
        const char* colon = memchr(name, ':', (size_t)(close - name));
        const char* nameEnd = colon != NULL ? colon : close;
        char variable[ZQ_ENV_NAME_MAX];
        const size_t nameLength = (size_t)(nameEnd - name);
        const char* value = NULL;
        if (nameLength < sizeof variable) {
            memcpy(variable, name, nameLength);
            variable[nameLength] = '\0';
            value = zq_env_get(environment, variable);
        }
        if (value != NULL) {
            pg_appendExpanded(out, &used, value, strlen(value));
        } else if (colon != NULL) {
            pg_appendExpanded(out, &used, colon + 1, (size_t)(close - colon - 1));
        }
        rest = close + 1;
    }
    pg_appendExpanded(out, &used, rest, strlen(rest));
    out[used] = '\0';
    free(text);
    return out;
}

/* ---- Cassandra -------------------------------------------------------------------------- */

char* pg_findCassandraConfig(const PgIdFileAccess* access, const JavaCommandLine* java)
{
    if (access == NULL || java == NULL) {
        return NULL;
    }
    const char* option = pg_getJvmProperty(java->jvmOptions, "cassandra.config");
    if (option != NULL) {
        if (zq_str_istartsWith(option, "file://")) {
            option += 7;
        } else if (zq_str_istartsWith(option, "file:")) {
            option += 5;
        }
        char* found = pg_fileIn(access, NULL, option);
        if (found != NULL) {
            return found;
        }
    }
    if (java->classPath == NULL) {
        return NULL;
    }
    char* entries = zq_note_alloc(strdup(java->classPath));
    if (entries == NULL) {
        return NULL;
    }
    char* found = NULL;
    char* saved = NULL;
    const char separators[] = {PG_CLASS_PATH_SEPARATOR, '\0'};
    for (char* entry = strtok_r(entries, separators, &saved); entry != NULL && found == NULL;
         entry = strtok_r(NULL, separators, &saved)) {
        if (!zq_str_endsWith(entry, ".jar")) {
            found = pg_fileIn(access, entry, "cassandra.yaml");
        }
    }
    free(entries);
    if (found == NULL) {
        found = pg_fileIn(access, NULL, "/etc/cassandra/cassandra.yaml");
    }
    if (found == NULL) {
        found = pg_fileIn(access, NULL, "/etc/dse/cassandra/cassandra.yaml");
    }
    return found;
}

static bool pg_matchClusterName(void* user, const PgYamlKeyPath* path, int depth,
                                const char* value)
{
    (void)user;
    (void)value;
    return depth == 0 && strcmp(path->keys[0], "cluster_name") == 0;
}

char* pg_readCassandraClusterName(const PgIdFileAccess* access, const char* path)
{
    if (access == NULL || path == NULL) {
        return NULL;
    }
    return pg_readYamlFile(access, path, pg_matchClusterName, NULL, NULL, NULL);
}

/* ---- Tomcat ----------------------------------------------------------------------------- */

/* base + one of the suffixes names a file: a new copy of home. */
static char* pg_tomcatHomeAt(const PgIdFileAccess* access, const char* base, const char* home)
{
    static const char* const suffixes[] = {"/server/lib/catalina.jar", "/lib/catalina.jar"};
    for (size_t i = 0; i < PG_COUNT(suffixes); ++i) {
        char candidate[PG_TOMCAT_CANDIDATE_MAX + 1];
        const int written = snprintf(candidate, sizeof candidate, "%s%s", base, suffixes[i]);
        /* A candidate that does not fit is skipped: cut, it would name another path. */
        if (written < 0 || (size_t)written >= sizeof candidate) {
            continue;
        }
        if (access->isFileInRoot(access, candidate)) {
            return zq_note_alloc(strdup(home));
        }
    }
    return NULL;
}

static char* pg_searchCatalinaHome(const PgIdFileAccess* access, const char* exePath,
                                   const char* workDir)
{
    char directory[ZQ_PATH_MAX];
    char* home = NULL;
    if (exePath != NULL && strlen(exePath) < sizeof directory) {
        zq_strlcpy(directory, exePath, sizeof directory);
        if (zq_paths_cut_last_component(directory) && zq_paths_cut_last_component(directory)) {
            home = pg_tomcatHomeAt(access, directory, directory);
        }
    }
    if (home != NULL || workDir == NULL || strlen(workDir) >= sizeof directory) {
        return home;
    }
    zq_strlcpy(directory, workDir, sizeof directory);
    zq_paths_stripTrailingSlash(directory);
    home = pg_tomcatHomeAt(access, directory, directory);
    if (home != NULL) {
        return home;
    }
    char parent[ZQ_PATH_MAX];
    zq_strlcpy(parent, directory, sizeof parent);
    if (!zq_paths_cut_last_component(parent)) {
        return NULL;
    }
    char base[ZQ_PATH_MAX];
    const int written = snprintf(base, sizeof base, "%s/..", directory);
    return written >= 0 && (size_t)written < sizeof base ? pg_tomcatHomeAt(access, base, parent)
                                                         : NULL;
}

char* pg_findCatalinaHome(int pid, const char* exePath, const char* workDir)
{
    PGID_LOG(ZQ_LOG_DEBUG,
             "[Embedded Tomcat] Determining CATALINA_HOME - exePath: \"%s\", workDir: \"%s\"",
             exePath != NULL ? exePath : "(null)", workDir != NULL ? workDir : "(null)");
    char root[PG_SYSROOT_SIZE];
    if (pid == getpid()) {
        snprintf(root, sizeof root, "/proc/%i/task/%i/root/", pid, (int)zq_thread_gettid());
    } else {
        snprintf(root, sizeof root, "/proc/%i/root/", pid);
    }
    PgIdFileAccess access;
    pg_initFileAccess(&access, root, workDir);
    char* home = pg_searchCatalinaHome(&access, exePath, workDir);
    PGID_LOG(ZQ_LOG_DEBUG, "[Embedded Tomcat] Determining CATALINA_HOME - result: %s",
             home != NULL ? home : "(null)");
    return home;
}

static bool pg_isEmbeddedTomcatEntry(const char* entryName)
{
    const char* name = strrchr(entryName, '/');
    name = name != NULL ? name + 1 : entryName;
    return (zq_str_istartsWith(name, "tomcat-embed") && zq_str_iendsWith(name, ".jar")) ||
           (zq_str_istartsWith(name, "TomcatWebServer") && zq_str_iendsWith(name, ".class"));
}

bool pg_jarHasEmbeddedTomcat(const char* jarPath)
{
    /* The path as the caller gives it; only a regular file is opened, without waiting. */
    unzFile zip = jarPath != NULL ? pg_unzOpen(pg_getDefaultFileAccess(), jarPath) : NULL;
    if (zip == NULL) {
        PGID_LOG(ZQ_LOG_DEBUG, "[Embedded Tomcat] Could not open jar file: %s",
                 jarPath != NULL ? jarPath : "(null)");
        return false;
    }
    bool found = false;
    for (int status = unzGoToFirstFile(zip); status == UNZ_OK && !found;
         status = unzGoToNextFile(zip)) {
        char entry[1024];
        if (unzGetCurrentFileInfo64(zip, NULL, entry, sizeof entry, NULL, 0, NULL, 0) != UNZ_OK) {
            break;
        }
        if (pg_isEmbeddedTomcatEntry(entry)) {
            PGID_LOG(ZQ_LOG_DEBUG, "[Embedded Tomcat] Found embedded tomcat indicator: %s in %s",
                     entry, jarPath);
            found = true;
        }
    }
    unzClose(zip);
    return found;
}
