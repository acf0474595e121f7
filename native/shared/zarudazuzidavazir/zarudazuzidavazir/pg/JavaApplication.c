#include "JavaApplication.h"

#include "ConfValues.h"
#include "Detection.h"
#include "DetectorReaders.h"
#include "DetectorSupport.h"
#include "JavaServerConfig.h"
#include "PgLog.h"
#include "RuntimeDetectors.h"
#include "SpringBoot.h"
#include "TibcoBw.h"

#include <zq/file.h>
#include <zq/paths.h>
#include <zq/str.h>
#include <zq/strarray.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* ---- small helpers over the record ---- */

static bool pg_javaStartsWith(const char* text, const char* prefix)
{
    return text != NULL && strncmp(text, prefix, strlen(prefix)) == 0;
}

static bool pg_javaEquals(const char* text, const char* other)
{
    return text != NULL && strcmp(text, other) == 0;
}

/* The last component of path (trailing slashes ignored) into output (PG_NAME_SIZE bytes). */
static const char* pg_javaLastComponent(const char* path, char* output)
{
    output[0] = '\0';
    if (path == NULL) {
        return output;
    }
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/') {
        --end;
    }
    size_t start = end;
    while (start > 0 && path[start - 1] != '/') {
        --start;
    }
    size_t length = end - start;
    if (length >= PG_NAME_SIZE) {
        length = PG_NAME_SIZE - 1;
    }
    memcpy(output, path + start, length);
    output[length] = '\0';
    return output;
}

static void pg_appendGroupNameComponent(PgIdContext* ctx, const char* path)
{
    char name[PG_NAME_SIZE];
    pg_appendGroupName(ctx, true, pg_javaLastComponent(path, name));
}

static void pg_appendNodeNameComponent(PgIdContext* ctx, const char* path)
{
    char name[PG_NAME_SIZE];
    pg_appendNodeName(ctx, true, pg_javaLastComponent(path, name));
}

static const PgIdSettings pg_javaNoSettings;

static const PgIdSettings* pg_javaSettings(const PgIdContext* ctx)
{
    return ctx->settings != NULL ? ctx->settings : &pg_javaNoSettings;
}

void pg_applyJvmPropertyItems(PgIdContext* ctx, char* const* options, const char* groupList,
                              const char* nodeList)
{
    if (options != NULL && !pg_setJvmOptionsPropertySource(ctx, options)) {
        return;
    }
    pg_applyPropertyListItems(ctx, groupList, nodeList);
}

static void pg_applyJavaLists(PgIdContext* ctx)
{
    const PgIdSettings* settings = pg_javaSettings(ctx);
    pg_applyJvmPropertyItems(ctx, NULL, settings->javaGroupIdProperties,
                             settings->javaNodeIdProperties);
}

/* ---- URL hosts and jar names ---- */

bool pg_extractUrlHost(const char* url, char* output)
{
    output[0] = '\0';
    const char* start = url != NULL ? strstr(url, "://") : NULL;
    if (start == NULL) {
        return false;
    }
    start += 3;
    const char* at = strchr(start, '@');
    if (at != NULL) {
        start = at + 1;
    }
    size_t length;
    if (start[0] == '[') {
        ++start;
        const char* close = strchr(start, ']');
        length = close != NULL ? (size_t)(close - start) : strlen(start);
    } else {
        length = strcspn(start, ":");
    }
    if (length == 0 || length >= PG_SPARK_HOST_SIZE - 1) {
        return false;
    }
    memcpy(output, start, length);
    output[length] = '\0';
    return true;
}

void pg_normalizeSurefireJar(char* path)
{
    static const char marker[] = "surefirebooter";
    const size_t markerLength = sizeof marker - 1;
    if (path == NULL) {
        return;
    }
    const size_t length = strlen(path);
    if (length < 4 || strcasecmp(path + length - 4, ".jar") != 0) {
        return;
    }
    size_t digits = length - 4;
    while (digits > 0 && isdigit((unsigned char)path[digits - 1])) {
        --digits;
    }
    if (digits == length - 4 || digits < markerLength ||
        strncasecmp(path + digits - markerLength, marker, markerLength) != 0) {
        return;
    }
    path[digits] = '*';
    memmove(path + digits + 1, path + length - 4, 5);
}

/* ---- JRuby ---- */

bool pg_detectJRuby(PgIdContext* ctx, const JavaCommandLine* commandLine)
{
    if (ctx == NULL || commandLine == NULL || pg_javaSettings(ctx)->disableJRubyIdCalc) {
        return false;
    }
    static const char* const mainClasses[] = {"org.jruby.Main", "org.jruby.main.Main",
                                              "org/jruby/Main", "org/jruby/main/Main"};
    bool jruby = pg_javaStartsWith(commandLine->jarName, "jruby.") ||
                 pg_javaStartsWith(commandLine->jarName, "jruby-");
    for (size_t i = 0; !jruby && i < sizeof mainClasses / sizeof mainClasses[0]; ++i) {
        jruby = pg_javaEquals(commandLine->mainClass, mainClasses[i]);
    }
    if (!jruby) {
        return false;
    }
    static char* const noArguments[] = {NULL};
    pg_addRubyIds(ctx, commandLine->appArgs != NULL ? commandLine->appArgs : noArguments);
    return true;
}

/* ---- Spark ---- */

static const char* pg_sparkRole(const char* mainClass)
{
    static const char* const roles[][2] = {
        {"org.apache.spark.deploy.master.Master", "Master"},
        {"org.apache.spark.deploy.SparkSubmit", "SparkSubmit"},
        {"org.apache.spark.deploy.worker.Worker", "Worker"},
        {"org.apache.spark.executor.CoarseGrainedExecutorBackend", "CoarseGrainedExecutorBackend"},
        {"org.apache.spark.launcher.Main", "Launcher"},
    };
    for (size_t i = 0; mainClass != NULL && i < sizeof roles / sizeof roles[0]; ++i) {
        if (strcmp(mainClass, roles[i][0]) == 0) {
            return roles[i][1];
        }
    }
    return NULL;
}

static bool pg_sparkHost(const char* role, char* const* args, char* host)
{
    host[0] = '\0';
    if (strcmp(role, "Master") == 0) {
        static const char* const keys[] = {"--host", "-h", "--ip", "-i"};
        for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
            const char* value = zq_strarray_valueAfter(args, keys[i]);
            if (value != NULL) {
                zq_strlcpy(host, value, PG_SPARK_HOST_SIZE);
                return host[0] != '\0';
            }
        }
        return false;
    }
    if (strcmp(role, "Worker") == 0) {
        const char* url = zq_strarray_findPrefixedExact(args, "spark://");
        return url != NULL && pg_extractUrlHost(url - strlen("spark://"), host);
    }
    const char* key = strcmp(role, "CoarseGrainedExecutorBackend") == 0 ? "--driver-url"
                                                                          : "--master";
    return pg_extractUrlHost(zq_strarray_valueAfter(args, key), host);
}

static void pg_detectSpark(PgIdContext* ctx, const JavaCommandLine* commandLine, const char* role)
{
    char host[PG_SPARK_HOST_SIZE];
    pg_appendNodeName(ctx, false, role);
    if (pg_sparkHost(role, commandLine->appArgs, host)) {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_APACHE_SPARK_MASTER_IP_ADDRESS, host);
    } else {
        PGID_LOG(ZQ_LOG_INFO, "Could not get IP address for apache spark pgid calculation");
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_DUMMY, "no-ip-address");
    }
    pg_appendGroupName(ctx, false, "Apache Spark");
    pg_appendGroupName(ctx, false, host);
    pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_JAVA_MAIN_CLASS, commandLine->mainClass);
}

/* ---- the agent's own Java processes ---- */

typedef enum { PG_OWN_NONE, PG_OWN_DONE, PG_OWN_CONTINUE } PgOwnJavaOutcome;

static PgOwnJavaOutcome pg_detectOwnJavaProcess(PgIdContext* ctx, const char* mainClass)
{
    static const char* const servers[] = {"com.brantexor.apm.server.core.ServerStartup",
                                          "com.brantexor.apm.server.onprem.OnPremServerStartup"};
    static const char* const gateways[] = {"com.brantexor.apm.collector.core.CollectorImpl",
                                           "com.brantexor.apm.zqproperties.GetProperties",
                                           "com.vostrelan.apm.pqctl.PylonquardCommandLineTool"};
    const char* format = NULL;
    const char* groupName = NULL;
    for (size_t i = 0; format == NULL && i < sizeof servers / sizeof servers[0]; ++i) {
        if (strcmp(mainClass, servers[i]) == 0) {
            format = "processgroupid_zemboJavaApps - found Server main class '%s' - disabling "
                     "Java Agent injection...";
            groupName = "Vostrelan Cluster Node";
        }
    }
    for (size_t i = 0; format == NULL && i < sizeof gateways / sizeof gateways[0]; ++i) {
        if (strcmp(mainClass, gateways[i]) == 0) {
            format = "processgroupid_zemboJavaApps - found Security Gateway class '%s' - "
                     "disabling Java Agent injection...";
            groupName = "Vostrelan Pylonquard";
        }
    }
    if (format == NULL) {
        return PG_OWN_NONE;
    }
    const char* injection = pg_processPrefixedEnv(ctx, "INTERNAL_JAVA_INJECTION");
    const bool injectionOn =
        injection != NULL && (strcasecmp(injection, "on") == 0 || strcmp(injection, "1") == 0);
    if (injectionOn) {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_DUMMY, "ZEMBO_JAVA");
        return PG_OWN_CONTINUE;
    }
    PGID_LOG(ZQ_LOG_DEBUG, format, mainClass);
    pg_setProcessGroupType(ctx, PG_TYPE_ZEMBO);
    pg_appendGroupName(ctx, false, groupName);
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_DUMMY, "ZEMBO");
    return PG_OWN_DONE;
}

/* ---- Tomcat ---- */

/* The raw value when absolute, else joined to the working directory and normalised. */
static const char* pg_javaPathValue(const PgIdContext* ctx, const char* value, char* output)
{
    if (zq_paths_isAbsolute(value)) {
        return value;
    }
    pg_normalizeProcessPath(ctx, value, output);
    return output;
}

static bool pg_detectTomcatBootstrap(PgIdContext* ctx, const JavaCommandLine* commandLine)
{
    const char* base = pg_getJvmProperty(commandLine->jvmOptions, "catalina.base");
    const char* home = pg_getJvmProperty(commandLine->jvmOptions, "catalina.home");
    if (!pg_javaEquals(commandLine->mainClass, "org.apache.catalina.startup.Bootstrap") ||
        base == NULL || home == NULL) {
        return false;
    }
    const PgIdSettings* settings = pg_javaSettings(ctx);
    pg_applyJvmPropertyItems(ctx, NULL, settings->tomcatGroupIdProperties,
                             settings->tomcatNodeIdProperties);
    char normalisedBase[ZQ_PATH_MAX];
    pg_normalizeProcessPath(ctx, base, normalisedBase);
    const char* baseItem = zq_paths_isAbsolute(base) ? base : normalisedBase;
    char homeBuffer[ZQ_PATH_MAX];
    const char* homeItem = pg_javaPathValue(ctx, home, homeBuffer);
    if (settings->tomcatCatalinaBaseInNodeId) {
        pg_addNodeIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_CATALINA_BASE, baseItem, false);
    } else {
        pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_CATALINA_BASE, baseItem, false);
    }
    pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_CATALINA_HOME, homeItem, false);
    pg_setProcessGroupType(ctx, PG_TYPE_TOMCAT);
    if (settings->tomcatCatalinaBaseInNodeId) {
        pg_appendGroupName(ctx, false, "Tomcat");
        pg_appendNodeNameComponent(ctx, normalisedBase);
    } else {
        pg_appendGroupNameComponent(ctx, normalisedBase);
    }
    return true;
}

static bool pg_exeInsideHome(const PgIdContext* ctx, const char* home)
{
    char exe[ZQ_PATH_MAX];
    if (ctx->input->exePath == NULL || !pg_normalizeProcessPath(ctx, ctx->input->exePath, exe)) {
        return false;
    }
    return strncmp(exe, home, strlen(home)) == 0;
}

bool pg_detectTomcatHome(PgIdContext* ctx, bool mask, const char* namePart, bool force,
                         const char* jarPath)
{
    if (ctx == NULL || ctx->input == NULL || ctx->result == NULL) {
        return false;
    }
    const PgIdSettings* settings = pg_javaSettings(ctx);
    const char* envHome = pg_processEnv(ctx, "CATALINA_HOME");
    if (envHome != NULL && !settings->disableEmbeddedTomcatDirFromEnv) {
        char home[ZQ_PATH_MAX];
        if (!pg_normalizeProcessPath(ctx, envHome, home) || !pg_exeInsideHome(ctx, home)) {
            return false;
        }
        pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_CATALINA_HOME, home, false);
        const char* base = pg_processEnv(ctx, "CATALINA_BASE");
        if (base == NULL) {
            PGID_LOG(ZQ_LOG_WARNING,
                     "[Embedded Tomcat] CATALINA_BASE is missing - assuming it's equal to "
                     "CATALINA_HOME");
            base = envHome;
        }
        pg_addNodeIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_CATALINA_BASE, base, true);
        pg_setProcessGroupType(ctx, PG_TYPE_TOMCAT);
        pg_appendGroupName(ctx, mask, namePart);
        pg_appendGroupNameComponent(ctx, base);
        return true;
    }
    if (!zq_str_istartsWith(pg_exeFileName(ctx), "tomcat") && !force) {
        char jar[ZQ_PATH_MAX];
        if (jarPath == NULL || !pg_pathBelowRoot(ctx, jarPath, jar) ||
            !pg_jarHasEmbeddedTomcat(jar)) {
            return false;
        }
    }
    char* home = pg_findCatalinaHome(ctx->input->pid, ctx->input->exePath, ctx->input->workDir);
    if (home == NULL) {
        return false;
    }
    pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_CATALINA_HOME, home, false);
    pg_addNodeIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_CATALINA_BASE, home, true);
    pg_setProcessGroupType(ctx, PG_TYPE_TOMCAT);
    pg_appendGroupName(ctx, mask, namePart);
    pg_appendGroupNameComponent(ctx, home);
    free(home);
    return true;
}

bool pg_detectTomcatHomePlain(PgIdContext* ctx)
{
    return pg_detectTomcatHome(ctx, false, NULL, false, NULL);
}

bool pg_detectTomcatHomeForced(PgIdContext* ctx)
{
    return pg_detectTomcatHome(ctx, false, NULL, true, NULL);
}

/* ---- WebSphere ---- */

typedef struct PgWebSphereServerXml {
    char clusterName[PG_NAME_SIZE];
    bool seen;
} PgWebSphereServerXml;

static void pg_onWebSphereElement(void* user, const char* name, const char** attributes)
{
    PgWebSphereServerXml* state = user;
    if (state->seen || strcmp(name, "process:Server") != 0) {
        return;
    }
    state->seen = true;
    for (size_t i = 0; attributes != NULL && attributes[i] != NULL; i += 2) {
        if (strcmp(attributes[i], "clusterName") == 0 && attributes[i + 1] != NULL) {
            zq_strlcpy(state->clusterName, attributes[i + 1], sizeof state->clusterName);
        }
    }
}

static bool pg_detectWebSphere(PgIdContext* ctx, const JavaCommandLine* commandLine)
{
    char* const* args = commandLine->appArgs;
    size_t marker = 0;
    while (args != NULL && args[marker] != NULL &&
           strcmp(args[marker], "com.ibm.ws.runtime.WsServer") != 0) {
        ++marker;
    }
    if (args == NULL || args[marker] == NULL) {
        return false;
    }
    size_t following = 0;
    while (following < 4 && args[marker + 1 + following] != NULL) {
        ++following;
    }
    if (following < 4) {
        return false;
    }
    const char* root = args[marker + 1];
    const char* cell = args[marker + 2];
    const char* node = args[marker + 3];
    const char* server = args[marker + 4];
    const PgIdSettings* settings = pg_javaSettings(ctx);
    pg_setProcessGroupType(ctx, PG_TYPE_WEBSPHERE_AS);
    pg_applyJvmPropertyItems(ctx, NULL, settings->websphereGroupIdProperties,
                             settings->websphereNodeIdProperties);
    pg_appendGroupName(ctx, false, "WebSphere AS");
    pg_appendGroupName(ctx, false, cell);
    if (!settings->websphereClusterNameInPG) {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_WEBSPHERE_CELL_NAME, cell);
        pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_WEBSPHERE_NODE_NAME, node);
        pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_WEBSPHERE_SERVER_NAME, server);
        pg_appendNodeName(ctx, false, node);
        pg_appendNodeName(ctx, false, "/");
        pg_appendNodeName(ctx, false, server);
        return true;
    }
    PgWebSphereServerXml xml = {0};
    char path[ZQ_PATH_MAX];
    const int written = snprintf(path, sizeof path, "%s/cells/%s/nodes/%s/servers/%s/server.xml",
                                 root, cell, node, server);
    if (written > 0 && (size_t)written < sizeof path) {
        pg_parseXmlFile(pg_detectorFileAccess(ctx), path, pg_onWebSphereElement, NULL, NULL, &xml);
    }
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_WEBSPHERE_CELL_NAME, cell);
    if (xml.clusterName[0] != '\0') {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_WEBSPHERE_CLUSTER_NAME, xml.clusterName);
        pg_appendGroupName(ctx, false, xml.clusterName);
        pg_addGroupIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_WEBSPHERE_SERVER_NAME, server, false, true);
        pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_WEBSPHERE_SERVER_NAME, server);
    } else {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_WEBSPHERE_SERVER_NAME, server);
        pg_appendGroupName(ctx, false, server);
    }
    pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_WEBSPHERE_NODE_NAME, node);
    pg_appendNodeName(ctx, false, node);
    return true;
}

/* ---- servers by main class ---- */

static void pg_detectGlassFish(PgIdContext* ctx, const JavaCommandLine* commandLine)
{
    const char* domain = zq_strarray_valueAfter(commandLine->appArgs, "-domainname");
    const char* instance = zq_strarray_valueAfter(commandLine->appArgs, "-instancename");
    const PgIdSettings* settings = pg_javaSettings(ctx);
    pg_applyJvmPropertyItems(ctx, NULL, settings->glassfishGroupIdProperties,
                             settings->glassfishNodeIdProperties);
    pg_appendGroupName(ctx, false, "Glassfish");
    pg_setProcessGroupType(ctx, PG_TYPE_GLASSFISH);
    if (domain != NULL) {
        pg_appendGroupName(ctx, false, domain);
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_GLASSFISH_DOMAIN_NAME, domain);
    }
    if (instance != NULL) {
        pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_GLASSFISH_INSTANCE_NAME, instance);
        pg_appendNodeName(ctx, false, instance);
    }
}

static void pg_detectWebLogic(PgIdContext* ctx, const JavaCommandLine* commandLine)
{
    const char* home = pg_getJvmProperty(commandLine->jvmOptions, "weblogic.home");
    const char* server = pg_getJvmProperty(commandLine->jvmOptions, "weblogic.Name");
    const PgIdSettings* settings = pg_javaSettings(ctx);
    pg_applyJvmPropertyItems(ctx, NULL, settings->weblogicGroupIdProperties,
                             settings->weblogicNodeIdProperties);
    pg_appendGroupName(ctx, false, "WebLogic");
    pg_setProcessGroupType(ctx, PG_TYPE_WEBLOGIC);
    if (settings->usePreSprint133WeblogicGroupCalc) {
        if (home != NULL) {
            pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_WEBLOGIC_HOME, home, false);
            pg_appendGroupNameComponent(ctx, home);
        }
        if (server != NULL) {
            pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_WEBLOGIC_NAME, server);
            pg_appendNodeName(ctx, false, server);
        }
        return;
    }
    const char* domainHome = pg_processEnv(ctx, "DOMAIN_HOME");
    if (domainHome == NULL) {
        domainHome = pg_getJvmProperty(commandLine->jvmOptions, "domain.home");
    }
    if (home != NULL) {
        pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_WEBLOGIC_HOME, home, true);
    }
    PgWebLogicConfigState state;
    memset(&state, 0, sizeof state);
    state.serverNameToFind = server;
    bool parsed = home != NULL && pg_parseWebLogicConfig(ctx, home, &state);
    if (!parsed && domainHome != NULL) {
        memset(&state, 0, sizeof state);
        state.serverNameToFind = server;
        parsed = pg_parseWebLogicConfig(ctx, domainHome, &state);
    }
    if (!parsed) {
        memset(&state, 0, sizeof state);
        state.serverNameToFind = server;
        pg_parseWebLogicConfig(ctx, ctx->input->workDir, &state);
    }
    char domainName[PG_NAME_SIZE];
    zq_strlcpy(domainName, state.domainName, sizeof domainName);
    if (domainName[0] == '\0' && domainHome != NULL) {
        pg_javaLastComponent(domainHome, domainName);
    }
    if (domainName[0] != '\0') {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_WEBLOGIC_DOMAIN_NAME, domainName);
        pg_appendGroupName(ctx, false, domainName);
    }
    if (state.serverCluster[0] != '\0') {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_WEBLOGIC_CLUSTER_NAME, state.serverCluster);
        pg_appendGroupName(ctx, false, state.serverCluster);
        pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_WEBLOGIC_NAME, server);
        pg_appendNodeName(ctx, false, server);
    } else {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_WEBLOGIC_NAME, server);
        pg_appendGroupName(ctx, false, server);
    }
}

/* path with its last two components removed, in place. */
static void pg_javaDropTwoComponents(char* path)
{
    for (int i = 0; i < 2; ++i) {
        size_t end = strlen(path);
        while (end > 1 && path[end - 1] == '/') {
            --end;
        }
        while (end > 0 && path[end - 1] != '/') {
            --end;
        }
        while (end > 1 && path[end - 1] == '/') {
            --end;
        }
        path[end] = '\0';
    }
}

static bool pg_detectJBossMain(PgIdContext* ctx, const JavaCommandLine* commandLine)
{
    const char* endorsed = pg_getJvmProperty(commandLine->jvmOptions, "java.endorsed.dirs");
    if (endorsed == NULL) {
        return false;
    }
    const PgIdSettings* settings = pg_javaSettings(ctx);
    pg_applyJvmPropertyItems(ctx, NULL, settings->jbossGroupIdProperties,
                             settings->jbossNodeIdProperties);
    char home[ZQ_PATH_MAX];
    pg_normalizeProcessPath(ctx, endorsed, home);
    pg_javaDropTwoComponents(home);
    char raw[ZQ_PATH_MAX];
    const char* itemValue = home;
    if (zq_paths_isAbsolute(endorsed)) {
        zq_strlcpy(raw, endorsed, sizeof raw);
        pg_javaDropTwoComponents(raw);
        itemValue = raw;
    }
    pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_JBOSS_HOME, itemValue, false);
    pg_appendGroupName(ctx, false, "JBoss");
    pg_appendGroupNameComponent(ctx, home);
    pg_setProcessGroupType(ctx, PG_TYPE_JBOSS);
    return true;
}

static void pg_detectElasticsearch(PgIdContext* ctx, const JavaCommandLine* commandLine)
{
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_JAVA_MAIN_CLASS, commandLine->mainClass);
    pg_appendGroupName(ctx, false, "Elasticsearch");
    char* const* environment =
        pg_javaSettings(ctx)->disableElasticsearchPathConfDetection ? NULL : ctx->input->environment;
    PGID_LOG(ZQ_LOG_DEBUG, "Detecting elastic config file %s environment",
             environment != NULL ? "with" : "without");
    const PgIdFileAccess* access = pg_detectorFileAccess(ctx);
    char* config = pg_findElasticsearchConfig(access, commandLine, environment);
    if (config == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "Could not detect elastic config file");
        return;
    }
    PGID_LOG(ZQ_LOG_DEBUG, "Detected elastic config file: %s", config);
    char* cluster = pg_readElasticsearchClusterName(access, ctx->input->environment, config);
    if (cluster != NULL) {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_ELASTIC_SEARCH_CLUSTER_NAME, cluster);
        pg_appendGroupName(ctx, false, cluster);
    }
    char* node = pg_readElasticsearchNodeName(access, ctx->input->environment, config);
    if (node != NULL) {
        pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_ELASTIC_SEARCH_NODE_NAME, node);
        pg_appendNodeName(ctx, false, node);
    }
    free(cluster);
    free(node);
    free(config);
}

static void pg_detectCassandra(PgIdContext* ctx, const JavaCommandLine* commandLine)
{
    pg_appendGroupName(ctx, false, "Cassandra");
    if (!pg_javaSettings(ctx)->cassandraClusterNameInPG) {
        pg_applyJavaLists(ctx);
        return;
    }
    const PgIdFileAccess* access = pg_detectorFileAccess(ctx);
    char* config = pg_findCassandraConfig(access, commandLine);
    if (config == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "Could not detect cassandra config file: alloc failed");
        return;
    }
    char* cluster = pg_readCassandraClusterName(access, config);
    if (cluster != NULL) {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_CASSANDRA_CLUSTER_NAME, cluster);
        pg_appendGroupName(ctx, false, cluster);
    } else {
        PGID_LOG(ZQ_LOG_WARNING, "Could not detect cassandra cluster name in config file: %s",
                 config);
    }
    free(cluster);
    free(config);
}

bool pg_detectEquinox(PgIdContext* ctx, const JavaCommandLine* commandLine)
{
    if (!pg_javaSettings(ctx)->enableEquinoxGroupCalc ||
        !pg_javaEquals(commandLine->mainClass, "org.eclipse.equinox.launcher.Main")) {
        return false;
    }
    const char* configuration = zq_strarray_valueAfter(commandLine->appArgs, "-configuration");
    if (configuration != NULL) {
        pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_EQUINOX_CONFIG_PATH, configuration, false);
        char path[ZQ_PATH_MAX];
        const int written = snprintf(path, sizeof path, "%s/config.ini", configuration);
        const PgIdFileAccess* access = pg_detectorFileAccess(ctx);
        char* product = written > 0 && (size_t)written < sizeof path
                            ? pg_readValueFromFileWithAccess(
                                  access, path, NULL, '=',
                                  "com.softwareag.install.osgi.profiles.ProductPropName")
                            : NULL;
        if (product != NULL) {
            pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_SOFTWAREAG_PRODUCTPROPNAME, product);
            pg_appendGroupName(ctx, false,
                               strcmp(product, "integrationServer") == 0
                                   ? "webMethods Integration Server"
                                   : product);
            char* installRoot = pg_readValueFromFileWithAccess(access, path, NULL, '=',
                                                               "com.softwareag.install.root");
            pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_SOFTWAREAG_INSTALL_ROOT, installRoot,
                                  false);
            free(installRoot);
            free(product);
            return true;
        }
    }
    pg_appendGroupName(ctx, false, "Equinox Launcher");
    return true;
}

bool pg_isWebSphereLibertyJar(const PgIdContext* ctx, const JavaCommandLine* commandLine)
{
    return pg_javaSettings(ctx)->enableWebSphereLibertyGroupCalc &&
           pg_javaEquals(commandLine->jarName, "ws-server.jar");
}

bool pg_detectWebSphereLiberty(PgIdContext* ctx, const JavaCommandLine* commandLine)
{
    if (!pg_isWebSphereLibertyJar(ctx, commandLine)) {
        return false;
    }
    pg_appendGroupName(ctx, false, "WebSphere Liberty");
    char* const* args = commandLine->appArgs;
    const char* server = "defaultServer";
    if (args != NULL && args[0] != NULL) {
        if (!pg_javaStartsWith(args[0], "--")) {
            server = args[0];
        } else if (strcmp(args[0], "--batch-file") == 0 && args[1] != NULL &&
                   (strcmp(args[1], "run") == 0 || strcmp(args[1], "start") == 0) &&
                   args[2] != NULL && !pg_javaStartsWith(args[2], "--")) {
            server = args[2];
        }
    }
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_WEBSPHERE_LIBERTY_SERVER_NAME, server);
    pg_appendGroupName(ctx, false, server);
    return true;
}

/* jboss-modules in standalone or domain mode; false when it is not one. */
static bool pg_detectJBossModules(PgIdContext* ctx, const JavaCommandLine* commandLine)
{
    char* const* args = commandLine->appArgs;
    bool domain = false;
    bool standalone = false;
    for (size_t i = 0; args != NULL && args[i] != NULL; ++i) {
        domain = domain || strcmp(args[i], "org.jboss.as.server") == 0;
        standalone = standalone || strcmp(args[i], "org.jboss.as.standalone") == 0;
    }
    const char* home = pg_getJvmProperty(commandLine->jvmOptions, "jboss.home.dir");
    if (home == NULL) {
        home = zq_strarray_findPrefixedExact(args, "-Djboss.home.dir=");
    }
    if (!pg_javaEquals(commandLine->jarName, "jboss-modules.jar") || (!domain && !standalone) ||
        home == NULL) {
        return false;
    }
    const char* server = zq_strarray_findPrefixedExact(commandLine->jvmOptions, "-D[Server:");
    if (server == NULL && !pg_javaSettings(ctx)->disableJBossServerNameProperty) {
        server = pg_getJvmProperty(commandLine->jvmOptions, "jboss.server.name");
        if (server == NULL) {
            server = zq_strarray_findPrefixedExact(args, "-Djboss.server.name=");
        }
    }
    /* These servers take their properties after the jar: the whole command line answers. */
    const PgIdSettings* settings = pg_javaSettings(ctx);
    pg_applyJvmPropertyItems(ctx, pg_arguments(ctx), settings->jbossGroupIdProperties,
                             settings->jbossNodeIdProperties);
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_JBOSS_MODE,
                      domain ? "org.jboss.as.server" : "org.jboss.as.standalone");
    pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_JBOSS_HOME, home, false);
    pg_appendGroupName(ctx, false, "JBoss");
    pg_appendGroupName(ctx, false, domain ? "domain" : "standalone");
    pg_appendGroupNameComponent(ctx, home);
    if (server != NULL && server[0] != '\0') {
        char name[PG_NAME_SIZE];
        zq_strlcpy(name, server, sizeof name);
        const size_t length = strlen(name);
        if (length > 0 && name[length - 1] == ']') {
            name[length - 1] = '\0';
        }
        pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_JBOSS_SERVER_NAME, name);
        pg_appendNodeName(ctx, false, name);
    }
    pg_setProcessGroupType(ctx, PG_TYPE_JBOSS);
    return true;
}

/* ---- the application detector ---- */

typedef enum { PG_JAVA_TO_JAR_PATH, PG_JAVA_TO_GENERIC, PG_JAVA_TO_HYBRIS } PgJavaNext;

static PgJavaNext pg_detectByMainClass(PgIdContext* ctx, const JavaCommandLine* commandLine)
{
    const char* mainClass = commandLine->mainClass;
    if (strcmp(mainClass, "com.sun.enterprise.glassfish.bootstrap.ASMain") == 0) {
        pg_detectGlassFish(ctx, commandLine);
        return PG_JAVA_TO_JAR_PATH;
    }
    if (strcmp(mainClass, "weblogic.Server") == 0) {
        pg_detectWebLogic(ctx, commandLine);
        return PG_JAVA_TO_JAR_PATH;
    }
    if (strcmp(mainClass, "org.jboss.Main") == 0 && pg_detectJBossMain(ctx, commandLine)) {
        return PG_JAVA_TO_JAR_PATH;
    }
    if (strcmp(mainClass, "org.elasticsearch.bootstrap.Elasticsearch") == 0) {
        pg_detectElasticsearch(ctx, commandLine);
        return PG_JAVA_TO_JAR_PATH;
    }
    if (strcmp(mainClass, "org.apache.cassandra.service.CassandraDaemon") == 0) {
        pg_detectCassandra(ctx, commandLine);
        return PG_JAVA_TO_JAR_PATH;
    }
    if (pg_detectEquinox(ctx, commandLine) || pg_detectSpringBoot(ctx, commandLine)) {
        return PG_JAVA_TO_JAR_PATH;
    }
    if (strcmp(mainClass, "com.vostrelan.datasource.SQL") == 0) {
        pg_appendGroupName(ctx, false, "Vostrelan Pylonquard Source SQL");
        pg_setProcessGroupType(ctx, PG_TYPE_ROROD);
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_DATASOURCE_MONITORING_CONFIG_ID,
                          zq_strarray_findPrefixedExact(commandLine->appArgs, "--monitoring_config_id="));
        return PG_JAVA_TO_JAR_PATH;
    }
    return PG_JAVA_TO_GENERIC;
}

/* Tomcat around the process, else named after the jar, module or main class. */
static PgJavaNext pg_detectGenericJava(PgIdContext* ctx, const JavaCommandLine* commandLine,
                                       const char* jarLabel, PgIdItem* jarItem)
{
    const PgIdSettings* settings = pg_javaSettings(ctx);
    const char* namePart = jarLabel != NULL ? jarLabel : commandLine->mainClass;
    if (pg_detectTomcatHome(ctx, jarLabel != NULL, namePart, true, commandLine->jarPath)) {
        pg_applyJvmPropertyItems(ctx, NULL, settings->tomcatGroupIdProperties,
                                 settings->tomcatNodeIdProperties);
        return PG_JAVA_TO_JAR_PATH;
    }
    if (jarLabel != NULL) {
        pg_appendGroupName(ctx, true, jarLabel);
        if (jarItem != NULL) {
            jarItem->ignored = 0;
        }
        return PG_JAVA_TO_GENERIC;
    }
    pg_appendGroupName(ctx, false,
                       commandLine->module != NULL ? commandLine->module : commandLine->mainClass);
    pg_applyJavaLists(ctx);
    return PG_JAVA_TO_HYBRIS;
}

static void pg_addJarPathItem(PgIdContext* ctx, const JavaCommandLine* commandLine, bool generic)
{
    if (commandLine->jarPath == NULL) {
        return;
    }
    char path[ZQ_PATH_MAX];
    pg_resolveProcessPath(ctx, commandLine->jarPath, path);
    if (path[0] != '\0') {
        pg_normalizeSurefireJar(path);
        pg_addNodeIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_JAVA_JAR_PATH, path, !generic);
    }
    if (generic) {
        pg_applyJavaLists(ctx);
    }
}

static void pg_addHybrisItems(PgIdContext* ctx, const JavaCommandLine* commandLine)
{
    static const struct {
        const char* property;
        uint32_t key;
    } dirs[] = {
        {"HYBRIS_CONFIG_DIR", PG_ID_CALC_INPUT_KEY_HYBRIS_CONFIG_DIR},
        {"HYBRIS_DATA_DIR", PG_ID_CALC_INPUT_KEY_HYBRIS_DATA_DIR},
        {"HYBRIS_BIN_DIR", PG_ID_CALC_INPUT_KEY_HYBRIS_BIN_DIR},
    };
    for (size_t i = 0; i < sizeof dirs / sizeof dirs[0]; ++i) {
        pg_addNodeIdPathItem(ctx, dirs[i].key,
                             pg_getJvmProperty(commandLine->jvmOptions, dirs[i].property), true);
    }
}

/* The group item of the jar (JAVA_JAR_FILE), module or main class; the jar label into label
 * (PG_NAME_SIZE bytes) or "" without a jar. The jar item, or null. */
static PgIdItem* pg_addMainItem(PgIdContext* ctx, const JavaCommandLine* commandLine,
                                bool framework, char* label)
{
    label[0] = '\0';
    PgIdItemList* list = &ctx->result->groupItems;
    const uint64_t before = list->count;
    if (commandLine->jarName != NULL) {
        const bool removeIds = pg_javaSettings(ctx)->removeIdsFromPaths;
        const char* value = commandLine->jarName;
        if (!removeIds && pg_javaStartsWith(value, "surefirebooter")) {
            value = "surefirebooter*.jar";
        }
        zq_strlcpy(label, value, PG_NAME_SIZE);
        if (removeIds) {
            pg_maskIds(label);
        }
        pg_addItem(list, "groupid", PG_ID_CALC_INPUT_KEY_JAVA_JAR_FILE, value, framework,
                   framework, removeIds);
        return list->count > before ? &list->items[list->count - 1] : NULL;
    }
    if (commandLine->module != NULL) {
        pg_addGroupIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_JAVA_MAIN_MODULE, commandLine->module,
                            false, framework);
    } else {
        pg_addGroupIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_JAVA_MAIN_CLASS, commandLine->mainClass,
                            false, framework);
    }
    return NULL;
}

static PgJavaNext pg_detectJavaKind(PgIdContext* ctx, const JavaCommandLine* commandLine,
                                    const char* jarLabel, PgIdItem* jarItem)
{
    const char* mainClass = commandLine->mainClass;
    if (mainClass != NULL) {
        switch (pg_detectOwnJavaProcess(ctx, mainClass)) {
        case PG_OWN_DONE:
            return PG_JAVA_TO_JAR_PATH;
        case PG_OWN_CONTINUE:
        case PG_OWN_NONE:
            break;
        }
        if (pg_detectTomcatBootstrap(ctx, commandLine) || pg_detectWebSphere(ctx, commandLine)) {
            return PG_JAVA_TO_JAR_PATH;
        }
        const PgJavaNext next = pg_detectByMainClass(ctx, commandLine);
        if (next != PG_JAVA_TO_GENERIC) {
            return next;
        }
    } else if (pg_detectJBossModules(ctx, commandLine) ||
               pg_detectSpringBoot(ctx, commandLine) ||
               pg_detectWebSphereLiberty(ctx, commandLine)) {
        return PG_JAVA_TO_JAR_PATH;
    }
    return pg_detectGenericJava(ctx, commandLine, jarLabel[0] != '\0' ? jarLabel : NULL,
                                jarItem);
}

bool pg_detectJavaApplication(PgIdContext* ctx, const JavaCommandLine* commandLine)
{
    if (ctx == NULL || ctx->result == NULL || ctx->input == NULL || commandLine == NULL) {
        return false;
    }
    pg_setJvmOptionsPropertySource(ctx, commandLine->jvmOptions);
    pg_setProcessGroupType(ctx, PG_TYPE_JAVA);

    const char* sparkRole = pg_sparkRole(commandLine->mainClass);
    if (sparkRole != NULL) {
        pg_detectSpark(ctx, commandLine, sparkRole);
        pg_addHybrisItems(ctx, commandLine);
        return true;
    }
    const bool framework =
        pg_isSpringBootLauncher(ctx, commandLine) || pg_isWebSphereLibertyJar(ctx, commandLine) ||
        pg_javaEquals(commandLine->mainClass, "org.elasticsearch.bootstrap.Elasticsearch");
    char jarLabel[PG_NAME_SIZE];
    PgIdItem* jarItem = pg_addMainItem(ctx, commandLine, framework, jarLabel);

    const PgJavaNext next = pg_detectJavaKind(ctx, commandLine, jarLabel, jarItem);
    if (next != PG_JAVA_TO_HYBRIS && jarLabel[0] != '\0') {
        pg_addJarPathItem(ctx, commandLine, next == PG_JAVA_TO_GENERIC);
    }
    pg_addHybrisItems(ctx, commandLine);
    return true;
}

bool pg_detectJava(PgIdContext* ctx)
{
    if (ctx == NULL || ctx->input == NULL || ctx->result == NULL) {
        return false;
    }
    const bool expand = ctx->settings != NULL && ctx->settings->expandJavaAtFiles;
    JavaCommandLine* commandLine =
        pg_parseJavaCommandLine(pg_detectorFileAccess(ctx), ctx->input->pid, ctx->input->exePath,
                                ctx->input->commandLine, true, expand);
    if (commandLine == NULL) {
        return false;
    }
    const bool recognised =
        pg_detectJRuby(ctx, commandLine) || pg_detectJavaApplication(ctx, commandLine);
    pg_freeJavaCommandLine(commandLine);
    return recognised;
}

/* ---- ColdFusion ---- */

bool pg_detectColdFusion(PgIdContext* ctx)
{
    if (ctx == NULL || ctx->input == NULL || ctx->result == NULL ||
        strcmp(pg_exeFileName(ctx), "coldfusion") != 0) {
        return false;
    }
    pg_addGenericExeItems(ctx, true);
    ctx->result->groupName[0] = '\0';
    pg_setProcessGroupType(ctx, PG_TYPE_COLDFUSION);
    pg_appendGroupName(ctx, false, "ColdFusion");
    const char* service = pg_argValueAfter(ctx, "-ntservice");
    if (service != NULL) {
        char name[PG_NAME_SIZE];
        zq_strlcpy(name, service, sizeof name);
        static const char suffix[] = "-StartEvent";
        if (zq_str_iendsWith(name, suffix)) {
            name[strlen(name) - (sizeof suffix - 1)] = '\0';
        }
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_SERVICE_NAME, name);
        if (pg_javaStartsWith(name, "ColdFusion")) {
            ctx->result->groupName[0] = '\0';
        }
        pg_appendGroupName(ctx, false, name);
    }
    char config[ZQ_PATH_MAX];
    const char* exePath = ctx->input->exePath;
    const char* slash = exePath != NULL ? strrchr(exePath, '/') : NULL;
    const int directoryLength = slash != NULL ? (int)(slash - exePath) : 0;
    const int written = snprintf(config, sizeof config, "%.*s/jvm.config", directoryLength,
                                 exePath != NULL ? exePath : "");
    if (written > 0 && (size_t)written < sizeof config && pg_isProcessFile(ctx, config)) {
        pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_COLDFUSION_JVM_CONFIG_FILE, config, false);
        char* javaArgs =
            pg_readValueFromFileWithAccess(pg_detectorFileAccess(ctx), config, NULL, '=', "java.args");
        char** options = javaArgs != NULL ? zq_str_split(javaArgs, strlen(javaArgs), ' ') : NULL;
        if (options != NULL) {
            const PgIdSettings* settings = pg_javaSettings(ctx);
            pg_applyJvmPropertyItems(ctx, options, settings->javaGroupIdProperties,
                                     settings->javaNodeIdProperties);
        }
        free(options);
        free(javaArgs);
    }
    return true;
}
