/* Names of the store's item keys, for messages. */
#include <zarudazuzidavazir/ips2/KeyNames.h>

#include <stddef.h>
#include <string.h>

static const char* const g_keyNames[IPS2_KEY_LAST + 1] = {
    [0] = "END",
    [1] = "EMPTY",
    [2] = "PGID",
    [3] = "PG_NAME",
    [4] = "PG_NAME_LENGTH",
    [5] = "PGIID",
    [6] = "CMDLINE",
    [7] = "CMDLINE_LENGTH",
    [8] = "ENVIRONMENT",
    [9] = "ENVIRONMENT_LENGTH",
    [10] = "HOSTID",
    [11] = "NODEID",
    [12] = "NODE_NAME",
    [13] = "NODE_NAME_LENGTH",
    [14] = "CONTAINER_ID",
    [15] = "CONTAINER_ID_LENGTH",
    [16] = "CUSTOM_BUFFER",
    [17] = "CUSTOM_BUFFER_LENGTH",
    [18] = "PGTYPE",
    [19] = "EXE_PATH",
    [20] = "EXE_PATH_LENGTH",
    [21] = "WORKDIR",
    [22] = "WORKDIR_LENGTH",
    [23] = "CONTAINER_NAME",
    [24] = "CONTAINER_NAME_LENGTH",
    [25] = "CONTAINER_IMAGE_NAME",
    [26] = "CONTAINER_IMAGE_NAME_LENGTH",
    [27] = "GROUP_ID_ITEM_COUNT",
    [28] = "NODE_ID_ITEM_COUNT",
    [29] = "GROUP_ID_ITEM_TYPE",
    [30] = "GROUP_ID_ITEM",
    [31] = "GROUP_ID_ITEM_LENGTH",
    [32] = "NODE_ID_ITEM_TYPE",
    [33] = "NODE_ID_ITEM",
    [34] = "NODE_ID_ITEM_LENGTH",
    [35] = "STANDALONE_MODE",
    [36] = "INJECTION_DECISION",
    [37] = "INJECTION_STATUS",
    [38] = "INJECTION_CONFIG_REVISION",
    [39] = "CONFIG_REVISION",
    [40] = "HOST_GROUP",
    [41] = "HOST_GROUP_LENGTH",
    [42] = "PROCESS_AGENT_VERSION",
    [43] = "PROCESS_AGENT_VERSION_LENGTH",
    [44] = "INJECTION_STATUS_REASON",
    [45] = "INJECTION_STATUS_REASON_LENGTH",
    [46] = "REMOVED_COMPETITOR",
    [47] = "INJECTION_DECISION_ID",
    [48] = "GROUP_ID_RESULT_SHOULD_INJECT",
    [49] = "GROUP_ID_RESULT_INJECTION_DECISION",
    [50] = "GROUP_ID_RESULT_INJECTION_DECISION_ID",
    [51] = "GROUP_ID_RESULT_RULE_MATCHED",
    [52] = "GROUP_ID_RESULT_RULE_ID",
    [53] = "GROUP_ID_RESULT_RULE_RESULT",
    [54] = "KUBERNETES_POD_CONTAINER_NAME",
    [55] = "KUBERNETES_POD_CONTAINER_NAME_LENGTH",
    [56] = "KUBERNETES_POD_NAME",
    [57] = "KUBERNETES_POD_NAME_LENGTH",
    [58] = "KUBERNETES_POD_NAMESPACE",
    [59] = "KUBERNETES_POD_NAMESPACE_LENGTH",
    [60] = "KUBERNETES_POD_UID",
    [61] = "KUBERNETES_POD_UID_LENGTH",
    [62] = "LOGLEVELCON",
    [63] = "LOGLEVELCON_LENGTH",
    [64] = "TENANT",
    [65] = "TENANT_LENGTH",
    [66] = "TENANTTOKEN",
    [67] = "TENANTTOKEN_LENGTH",
    [68] = "PROXY",
    [69] = "PROXY_LENGTH",
    [70] = "CONNECTION_POINT",
    [71] = "CONNECTION_POINT_LENGTH",
    [72] = "NETWORK_ZONE",
    [73] = "NETWORK_ZONE_LENGTH",
    [74] = "CG_ID",
    [75] = "CG_NAME",
    [76] = "CG_NAME_LENGTH",
    [77] = "CG_ID_ITEM_COUNT",
    [78] = "CG_ID_ITEM_TYPE",
    [79] = "CG_ID_ITEM",
    [80] = "CG_ID_ITEM_LENGTH",
    [81] = "CGI_ID",
    [82] = "CGI_NAME",
    [83] = "CGI_NAME_LENGTH",
    [84] = "CGI_ID_ITEM_COUNT",
    [85] = "CGI_ID_ITEM_TYPE",
    [86] = "CGI_ID_ITEM",
    [87] = "CGI_ID_ITEM_LENGTH",
    [88] = "DATASTORAGE",
    [89] = "DATASTORAGE_LENGTH",
    [90] = "LOGDIR",
    [91] = "LOGDIR_LENGTH",
    [92] = "LIBCVENDOR",
    [93] = "LIBCVENDOR_LENGTH",
    [94] = "LIBCVERSION",
    [95] = "LIBCVERSION_LENGTH",
    [96] = "STANDALONE_CONFIG_RECEIVED",
    [97] = "INMEM_LOG_LINEBUFFER",
    [98] = "INMEM_LOG_LINEBUFFER_LENGTH",
    [99] = "CONTAINER_RUNTIME_TYPE",
    [100] = "NO_PROXY",
    [101] = "NO_PROXY_LENGTH",
    [102] = "KUBERNETES_POD_CLUSTER_ID",
    [103] = "KUBERNETES_POD_CLUSTER_ID_LENGTH",
    [104] = "PGR_REPORTING_TYPE",
    [105] = "PGR_TECHNOLOGY_NAME",
    [106] = "PGR_TECHNOLOGY_NAME_LENGTH",
    [107] = "PGR_CONFIG_REVISION",
    [108] = "CONTAINER_VARNHOLDEX_ID",
    [109] = "STORAGE",
    [110] = "STORAGE_LENGTH",
    [111] = "LAST",
};

const char* ips2_key_name(int key)
{
    if (key < 0 || key > IPS2_KEY_LAST) {
        return NULL;
    }
    return g_keyNames[key];
}

static int isLengthName(const char* name)
{
    static const char suffix[] = "_LENGTH";
    const size_t length = strlen(name);
    return length >= sizeof suffix - 1 && strcmp(name + length - (sizeof suffix - 1), suffix) == 0;
}

enum ips2_key_kind ips2_key_type(int key)
{
    if (key < 0 || key > IPS2_KEY_LAST) {
        return IPS2_KEY_KIND_INVALID;
    }
    if (key == IPS2_KEY_END || key == IPS2_KEY_EMPTY || key == IPS2_KEY_LAST) {
        return IPS2_KEY_KIND_MARKER;
    }
    if (isLengthName(g_keyNames[key])) {
        return IPS2_KEY_KIND_LENGTH;
    }
    if (key + 1 < IPS2_KEY_LAST && isLengthName(g_keyNames[key + 1])) {
        return IPS2_KEY_KIND_BLOB;
    }
    return IPS2_KEY_KIND_UINT64;
}
