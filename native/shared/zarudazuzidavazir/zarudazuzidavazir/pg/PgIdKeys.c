#include "PgIdKeys.h"

#include "PgLog.h"

#include <zq/str.h>

#include <stdio.h>
#include <string.h>

static const char* const pg_keyNames[PG_ID_CALC_INPUT_KEY_COUNT] = {
    [0] = "UNKNOWN",
    [1] = "CATALINA_BASE",
    [2] = "CATALINA_HOME",
    [3] = "WEBSPHERE_CELL_NAME",
    [4] = "GLASSFISH_DOMAIN_NAME",
    [5] = "WEBLOGIC_HOME",
    [6] = "JBOSS_MODE",
    [7] = "JBOSS_HOME",
    [8] = "JAVA_JAR_FILE",
    [9] = "JAVA_MAIN_CLASS",
    [10] = "DUMMY",
    [11] = "EXE_NAME",
    [12] = "WEBSPHERE_NODE_NAME",
    [13] = "WEBSPHERE_SERVER_NAME",
    [14] = "GLASSFISH_INSTANCE_NAME",
    [15] = "WEBLOGIC_NAME",
    [16] = "JBOSS_SERVER_NAME",
    [17] = "JAVA_JAR_PATH",
    [18] = "EXE_PATH",
    [19] = "NODEJS_APP_NAME",
    [20] = "NODEJS_SCRIPT_NAME",
    [21] = "IIS_ROLE_NAME",
    [22] = "IIS_APP_POOL",
    [23] = "APACHE_CONFIG_PATH",
    [24] = "RUBY_SCRIPT_PATH",
    [25] = "RUBY_APP_ROOT_PATH",
    [26] = "VARNISH_INSTANCE_NAME",
    [27] = "ZEMBO_CLUSTER_ID",
    [28] = "ZEMBO_NODE_ID",
    [29] = "CUSTOM_ENTRY",
    [30] = "CONTAINER_IMAGE_NAME",
    [31] = "CONTAINER_NAME",
    [32] = "CONTAINER_ID",
    [33] = "WEBSPHERE_CLUSTER_NAME",
    [34] = "ENVIRONMENT_ID",
    [35] = "HOST_GROUP",
    [36] = "CLOUD_FOUNDRY_APP_NAME",
    [37] = "CLOUD_FOUNDRY_SPACE_ID",
    [38] = "CLOUD_FOUNDRY_SPACE_NAME",
    [39] = "DOTNET_COMMAND",
    [40] = "ELASTIC_SEARCH_NODE_NAME",
    [41] = "ELASTIC_SEARCH_CLUSTER_NAME",
    [42] = "CLOUD_FOUNDRY_INSTANCE_INDEX",
    [43] = "KUBERNETES_NAMESPACE",
    [44] = "KUBERNETES_CONTAINERNAME",
    [45] = "KUBERNETES_BASEPODNAME",
    [46] = "KUBERNETES_FULLPODNAME",
    [47] = "KUBERNETES_PODUID",
    [48] = "APACHE_SPARK_MASTER_IP_ADDRESS",
    [49] = "COLDFUSION_JVM_CONFIG_FILE",
    [50] = "SERVICE_NAME",
    [51] = "RULE_RESULT",
    [52] = "COMMAND_LINE_ARGS",
    [53] = "CASSANDRA_CLUSTER_NAME",
    [54] = "JAVA_MAIN_MODULE",
    [55] = "DOTNET_COMMAND_PATH",
    [56] = "AWS_ECR_ACCOUNT_ID",
    [57] = "AWS_ECR_REGION",
    [58] = "CONTAINER_IMAGE_VERSION",
    [59] = "WEBLOGIC_CLUSTER_NAME",
    [60] = "WEBLOGIC_DOMAIN_NAME",
    [61] = "AWS_REGION",
    [62] = "AWS_LAMBDA_FUNCTION_NAME",
    [63] = "ASPNETCORE_APPL_PATH",
    [64] = "HYBRIS_CONFIG_DIR",
    [65] = "HYBRIS_DATA_DIR",
    [66] = "HYBRIS_BIN_DIR",
    [67] = "NODEJS_APP_BASE_DIR",
    [68] = "TIPCO_BUSINESSWORKS_PROPERTY_FILE",
    [69] = "TIPCO_BUSINESSWORKS_PROPERTY_FILE_PATH",
    [70] = "CLOUD_FOUNDRY_APPLICATION_ID",
    [71] = "IIB_BROKER_NAME",
    [72] = "IIB_EXECUTION_GROUP_NAME",
    [73] = "PHP_CLI_SCRIPT_PATH",
    [74] = "PHP_CLI_WORKING_DIR",
    [75] = "GOOGLE_CLOUD_PROJECT",
    [76] = "GAE_SERVICE",
    [77] = "GAE_INSTANCE",
    [78] = "IBM_CICS_TOR",
    [79] = "IBM_CICS_AOR",
    [80] = "IBM_IMS_CONTROL",
    [81] = "IBM_IMS_MPR",
    [82] = "IBM_IMS_CONNECT",
    [83] = "TIBCO_BUSINESSWORKS_HOME",
    [84] = "TIBCO_BUSINESSWORKS_DOMAIN_NAME",
    [85] = "TIBCO_BUSINESSWORKS_APP_SPACE_NAME",
    [86] = "TIBCO_BUSINESSWORKS_APP_NODE_NAME",
    [87] = "IBM_CTG_NAME",
    [88] = "IBM_IMS_SOAP_GW_NAME",
    [89] = "EQUINOX_CONFIG_PATH",
    [90] = "SOFTWAREAG_INSTALL_ROOT",
    [91] = "SOFTWAREAG_PRODUCTPROPNAME",
    [92] = "IBM_CICS_REGION",
    [93] = "AWS_ECS_CLUSTER",
    [94] = "AWS_ECS_CONTAINERNAME",
    [95] = "AWS_ECS_FAMILY",
    [96] = "AWS_ECS_REVISION",
    [97] = "SPRINGBOOT_STARTUP_CLASS",
    [98] = "SPRINGBOOT_APP_NAME",
    [99] = "SPRINGBOOT_PROFILE_NAME",
    [100] = "ORACLE_SID",
    [101] = "MSSQL_INSTANCE_NAME",
    [102] = "TIBCO_BUSINESSWORKS_CE_VERSION",
    [103] = "TIBCO_BUSINESSWORKS_CE_APP_NAME",
    [105] = "LINKAGE",
    [106] = "DECLARATIVE_ID",
    [107] = "WEBSPHERE_LIBERTY_SERVER_NAME",
    [108] = "KUBERNETES_RULE_RESULT",
    [109] = "GOOGLE_CLOUD_INSTANCE_ID",
    [110] = "GOOGLE_CLOUD_INSTANCE_REGION",
    [111] = "GOOGLE_CLOUD_RUN_SERVICE",
    [112] = "IBM_APPLID",
    [113] = "IBM_JOBNAME",
    [114] = "AEM_SERVICE",
    [115] = "AEM_ENV_TYPE",
    [116] = "AEM_TIER",
    [117] = "AEM_PROGRAM",
    [118] = "Z_CM_VERSION",
    [119] = "RKE2_TYPE",
    [120] = "KUBERNETES_CLUSTER_ID",
    [121] = "DATASOURCE_MONITORING_CONFIG_ID",
    [122] = "AWS_ECS_CONTAINER_ARN",
    [123] = "AWS_ECS_DOCKER_ID",
    [124] = "AWS_ECS_DOCKER_NAME",
    [125] = "AWS_ECS_TASK_ARN",
    [126] = "AZURE_APP_SERVICE_WEBSITE_INSTANCE_ID",
    [127] = "AZURE_APP_SERVICE_WEBSITE_OWNER_NAME",
    [128] = "AZURE_APP_SERVICE_WEBSITE_SITE_NAME",
    [129] = "AZURE_CONTAINER_APP_REPLICA_NAME",
    [130] = "AZURE_CONTAINER_APP_HOSTNAME",
    [131] = "AZURE_SERVICE_FABRIC_CODEPACKAGENAME",
    [132] = "AZURE_SERVICE_FABRIC_APPLICATIONNAME",
    [133] = "AZURE_SERVICE_FABRIC_APPLICATIONID",
    [134] = "AZURE_SERVICE_FABRIC_INSTANCEID",
    [135] = "AZURE_SERVICE_FABRIC_REPLICAID",
    [136] = "AZURE_SERVICE_FABRIC_SERVICEPACKAGENAME",
    [137] = "AZURE_SERVICE_FABRIC_HOSTEDSERVICENAME",
    [138] = "AZURE_SPRING_APPLICATION_NAME",
    [139] = "AZURE_SPRING_CLOUD_CONFIG_URI",
    [140] = "GOOGLE_CLOUD_RUN_REVISION",
    [141] = "GOOGLE_CLOUD_RUN_JOB",
    [142] = "GOOGLE_CLOUD_RUN_EXECUTION",
    [143] = "GAE_VERSION",
    [144] = "HEROKU_DYNO",
    [145] = "HEROKU_APP_DEFAULT_DOMAIN_NAME",
    [146] = "HEROKU_RELEASE_VERSION",
    [147] = "OSAGENT_GROUPID_NAME",
    [148] = "OSAGENT_INSTANCEID_NAME",
    [149] = "DECLARATIVE_CONFIG_RULE_ID",
    [150] = "IBM_CICS_IMS_JOBNAME",
    [151] = "IBM_CICS_IMS_APPLID",
    [152] = "AZURE_CONTAINER_APP_NAME",
    [153] = "AZURE_CONTAINER_APP_ENV_DNS_SUFFIX",
    [154] = "PYTHON_SCRIPT",
    [155] = "PYTHON_MODULE",
    [156] = "PYTHON_SCRIPT_PATH",
};

static const struct {
    const char* name;
    const char* clusterSuffix;
} pg_groupTypes[PG_PROCESS_GROUP_TYPE_COUNT] = {
    {"default", NULL},
    {"Java", "Java"},
    {"zembo", "zembo"},
    {"Tomcat", "Java"},
    {"WebSphere_AS", "Java"},
    {"GlassFish", "Java"},
    {"WebLogic", "Java"},
    {"JBoss", "Java"},
    {"Apache", "Apache"},
    {"IIS", "IIS"},
    {"nodejs", "Node JS"},
    {"ruby", "Ruby"},
    {"ruby_webserver", "Ruby"},
    {"php-fpm", "PHP"},
    {"varnish", "Varnish Cache"},
    {"nginx", "Nginx"},
    {"dotNet", "DotNet"},
    {"ColdFusion", "ColdFusion"},
    {"Go", "GO"},
    {"IIB", "IIB"},
    {"php-cli", "PHP"},
    {"CICS-TOR", "CICS-TOR"},
    {"CICS-AOR", "CICS-AOR"},
    {"IMS-Control", "IMS-Control"},
    {"IMS_Mpr", "IMS_Mpr"},
    {"IMS-Connect", "IMS-Connect"},
    {"php-cgi", "PHP"},
    {"ROROD", "ROR OD"},
    {"CICS-Region", "CICS-Region"},
    {"envoy", "Envoy"},
    {"python", "Python"},
};

static const char* const pg_agentTypes[PG_AGENT_TYPE_COUNT] = {
    "unknown", "java",     "dotnet",      "sdk",        "os",      "apache",    "wsmb",
    "zadirov", "network",  "iis",         "php",        "nodejs",  "ruby",      "loganalytics",
    "plugin",  "nginx",    "process",     "varnish",    "updater", "go",        "remoteplugin",
    "python",  "dumpproc", "opentracing", "extensions", "support", "nettracer",
};

const char* pg_getGroupIdItemName(uint32_t key, uint16_t index, char* buffer)
{
    const char* name = key < PG_ID_CALC_INPUT_KEY_COUNT ? pg_keyNames[key] : NULL;
    if (name == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "groupid item %i not found", (int)key);
        return NULL;
    }
    if (index == 0) {
        return name;
    }
    snprintf(buffer, 128, "%s_%u", name, (unsigned)index + 1u);
    return buffer;
}

int pg_getGroupIdItemKeyByName(const char* name)
{
    if (name == NULL) {
        return -1;
    }
    for (int key = 0; key < PG_ID_CALC_INPUT_KEY_COUNT; ++key) {
        if (pg_keyNames[key] != NULL && zq_str_iequals(pg_keyNames[key], name)) {
            return key;
        }
    }
    return -1;
}

int pg_getProcessGroupTypeByName(const char* name)
{
    if (name == NULL) {
        return 0;
    }
    for (int type = 0; type < PG_PROCESS_GROUP_TYPE_COUNT; ++type) {
        if (zq_str_iequals(pg_groupTypes[type].name, name)) {
            return type;
        }
    }
    return 0;
}

const char* pg_getProcessGroupTypeName(int type)
{
    return type >= 0 && type < PG_PROCESS_GROUP_TYPE_COUNT ? pg_groupTypes[type].name : NULL;
}

const char* pg_getProcessGroupTypeClusterSuffix(int type)
{
    return type > 0 && type < PG_PROCESS_GROUP_TYPE_COUNT ? pg_groupTypes[type].clusterSuffix
                                                          : NULL;
}

bool pg_matchesProcessGroupType(const char* name, int type)
{
    const char* typeName = pg_getProcessGroupTypeName(type);
    return name != NULL && typeName != NULL && zq_str_iequals(name, typeName);
}

int pg_getAgentTypeByName(const char* name)
{
    if (name == NULL) {
        return 0;
    }
    for (int type = 0; type < PG_AGENT_TYPE_COUNT; ++type) {
        if (strcmp(pg_agentTypes[type], name) == 0) {
            return type;
        }
    }
    return 0;
}

const char* pg_getInjectionAgentTypeName(int type)
{
    return type >= 0 && type < PG_AGENT_TYPE_COUNT ? pg_agentTypes[type] : "none";
}
