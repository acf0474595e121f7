#include "DetectionStep.h"

#include "Detection.h"
#include "DetectorSupport.h"
#include "JavaApplication.h"
#include "PgLog.h"
#include "PlatformNaming.h"
#include "RuntimeDetectors.h"
#include "TibcoBw.h"
#include "WebServerDetectors.h"

#include <stdlib.h>

typedef bool (*PgDetector)(PgIdContext* ctx);

void pg_clearOsAgentNames(PgIdContext* ctx)
{
    free(ctx->osAgentGroupIdName);
    free(ctx->osAgentInstanceIdName);
    ctx->osAgentGroupIdName = NULL;
    ctx->osAgentInstanceIdName = NULL;
}

/* The OS agent has no detector of its own: its executable's name is enough. */
static bool pg_detectOsAgent(PgIdContext* ctx)
{
    if (!pg_isOsAgentExe(pg_exeFileName(ctx))) {
        return false;
    }
    pg_appendGroupName(ctx, false, "OS Agent");
    ctx->osAgent = true;
    pg_setProcessGroupType(ctx, PG_TYPE_ROROD);
    return true;
}

/* The agent's own processes, as the OS agent reports them. */
static bool pg_detectOwnProcess(PgIdContext* ctx)
{
    if (pg_detectOsAgent(ctx)) {
        return true;
    }
    if (!pg_isLogAnalyticsExe(pg_exeFileName(ctx))) {
        return pg_detectZAdirov(ctx);
    }
    pg_addGenericExeItems(ctx, true);
    pg_setProcessGroupType(ctx, PG_TYPE_ROROD);
    return true;
}

/* The Java types: TIBCO BusinessWorks, the Java detection (command line, JRuby, the
 * application servers), ColdFusion, and at last the Tomcat home in forced mode. */
static bool pg_detectJavaTypes(PgIdContext* ctx)
{
    return pg_detectTibcoBw(ctx) || pg_detectJava(ctx) || pg_detectColdFusion(ctx) ||
           pg_detectTomcatHomeForced(ctx);
}

static bool pg_detectIntegrationServer(PgIdContext* ctx)
{
    return pg_detectIib(ctx) || pg_detectZov(ctx);
}

/* The detector of a pre-detected type; null for types without one here (IIS, the Ruby web
 * server, the mainframe regions). */
static PgDetector pg_preDetectedDetector(int type)
{
    switch (type) {
    case PG_TYPE_JAVA:
    case PG_TYPE_ZEMBO:
    case PG_TYPE_TOMCAT:
    case PG_TYPE_WEBSPHERE_AS:
    case PG_TYPE_GLASSFISH:
    case PG_TYPE_WEBLOGIC:
    case PG_TYPE_JBOSS:
    case PG_TYPE_COLDFUSION:
        return pg_detectJavaTypes;
    case PG_TYPE_APACHE:
        return pg_detectApache;
    case PG_TYPE_NODEJS:
        return buildNodeJSIds;
    case PG_TYPE_RUBY:
        return pg_detectRuby;
    case PG_TYPE_PHP_FPM:
        return pg_detectPhpFpm;
    case PG_TYPE_PHP_CGI:
        return pg_detectPhpCgi;
    case PG_TYPE_PHP_CLI:
        return pg_detectPhpCli;
    case PG_TYPE_VARNISH:
        return pg_detectVarnish;
    case PG_TYPE_NGINX:
        return pg_detectNginx;
    case PG_TYPE_DOTNET:
        return pg_detectDotNet;
    case PG_TYPE_GO:
        return pg_detectGoProcess;
    case PG_TYPE_IIB:
        return pg_detectIntegrationServer;
    case PG_TYPE_ROROD:
        return pg_detectOwnProcess;
    case PG_TYPE_ENVOY:
        return pg_detectEnvoy;
    case PG_TYPE_PYTHON:
        return pg_detectPython;
    default:
        return NULL;
    }
}

/* The first detector that recognises the process wins. IIS, which always declines here, would
 * come after Python. */
static const PgDetector pg_detectorChain[] = {
    pg_detectOsAgent,
    pg_detectZAdirov,
    pg_detectApache,
    pg_detectPython,
    pg_detectIib,
    pg_detectZov,
    pg_detectNginx,
    pg_detectGoProcess,
    pg_detectTibcoBw,
    pg_detectJava,
    pg_detectColdFusion,
    buildNodeJSIds,
    pg_detectRuby,
    pg_detectPhpFpm,
    pg_detectPhpCgi,
    pg_detectPhpCli,
    pg_detectVarnish,
    pg_detectDotNet,
    pg_detectEnvoy,
    pg_detectTomcatHomePlain,
};

static bool pg_runDetectorChain(PgIdContext* ctx)
{
    for (size_t i = 0; i < sizeof pg_detectorChain / sizeof pg_detectorChain[0]; ++i) {
        if (pg_detectorChain[i](ctx)) {
            return true;
        }
    }
    return false;
}

static bool pg_runPreDetected(PgIdContext* ctx)
{
    const int type = ctx->input->preDetectedType;
    if (type == 0 || (ctx->settings != NULL && ctx->settings->disableTechnologyPreDetection)) {
        return false;
    }
    const PgDetector detector =
        type > 0 && type < PG_PROCESS_GROUP_TYPE_COUNT ? pg_preDetectedDetector(type) : NULL;
    if (detector != NULL && detector(ctx)) {
        return true;
    }
    const char* name = pg_getProcessGroupTypeName(type);
    PGID_LOG(ZQ_LOG_DEBUG, "Pre-detected type mismatch: %s", name != NULL ? name : "unknown");
    /* What a declining detector may have left for the OS agent's method is not the process's. */
    pg_clearOsAgentNames(ctx);
    return false;
}

bool pg_detectTechnology(PgIdContext* ctx)
{
    if (ctx == NULL || ctx->input == NULL || ctx->result == NULL) {
        return false;
    }
    const bool recognised = pg_runPreDetected(ctx) || pg_runDetectorChain(ctx);
    pg_addGenericExeItems(ctx, !recognised);
    return recognised;
}
