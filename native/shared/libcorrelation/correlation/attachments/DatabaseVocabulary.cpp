#include <correlation/attachments/DatabaseVocabulary.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace correlation {

namespace dbvocabulary {

struct Named {
    std::int32_t number;
    const char* name;
};

/// Sorted by number.
constexpr Named METHOD_TYPES[] = {
    {0, "UNDEFINED"},
    {1, "PREPARE"},
    {2, "PREPARE_CALL"},
    {3, "EXECUTE"},
    {4, "EXECUTE_RS"},
    {5, "EXECUTE_BATCH"},
    {6, "EXECUTE_QUERY"},
    {7, "EXECUTE_UPDATE"},
    {8, "ADD_BATCH"},
    {9, "RESULTSET_NEXT_TRUE"},
    {10, "RESULTSET_NEXT_FALSE"},
    {11, "RESULTSET_CLOSE"},
    {12, "CONNECTION_ACQUISITION"},
    {13, "CONNECTION_COMMIT"},
    {14, "CONNECTION_ROLLBACK"},
    {15, "CONNECTION_CREATESTATEMENT"},
    {30, "MONGO_DB_DISTINCT"},
    {31, "MONGO_DB_FIND"},
    {32, "MONGO_DB_FIND_AND_MODIFY"},
    {33, "MONGO_DB_FIND_ONE"},
    {34, "MONGO_DB_GET_COUNT"},
    {35, "MONGO_DB_INSERT"},
    {36, "MONGO_DB_REMOVE"},
    {37, "MONGO_DB_SAVE"},
    {38, "MONGO_DB_UPDATE"},
    {49, "MONGO_DB_NEXT"},
    {50, "MONGO_DB_AUTHENTICATE"},
    {51, "MONGO_DB_COMMAND"},
    {52, "MONGO_DB_DROPDATABASE"},
    {53, "MONGO_DB_LISTCOLLECTIONS"},
    {54, "MONGO_DB_CREATECOLLECTION"},
    {55, "MONGO_DB_FIND_AND_REMOVE"},
    {70, "ZOS_DB2_READ"},
    {71, "ZOS_DLI_READ"},
    {72, "ZOS_DB2_WRITE"},
    {73, "ZOS_DLI_WRITE"},
    {110, "DYNAMO_DB_GET_ITEM"},
    {111, "DYNAMO_DB_SCAN"},
    {112, "DYNAMO_DB_QUERY"},
    {113, "DYNAMO_DB_BATCH_GET_ITEM"},
    {114, "DYNAMO_DB_BATCH_WRITE_ITEM"},
    {115, "DYNAMO_DB_DELETE_ITEM"},
    {116, "DYNAMO_DB_PUT_ITEM"},
    {117, "DYNAMO_DB_UPDATE_ITEM:"},
    {118, "DYNAMO_DB_CREATE_TABLE"},
    {119, "DYNAMO_DB_DELETE_TABLE"},
    {120, "DYNAMO_DB_DESCRIBE_TABLE"},
    {121, "DYNAMO_DB_LIST_TABLES"},
    {122, "DYNAMO_DB_UPDATE_TABLE"},
    {200, "COSMOS_DB_READ_ITEM"},
    {201, "COSMOS_DB_QUERY_ITEM"},
    {202, "COSMOS_DB_CREATE_ITEM"},
    {203, "COSMOS_DB_UPSERT_ITEM"},
    {204, "COSMOS_DB_REPLACE_ITEM"},
    {205, "COSMOS_DB_PATCH_ITEM"},
    {206, "COSMOS_DB_DELETE_ITEM"},
    {207, "COSMOS_DB_BATCH_ITEM"},
    {208, "COSMOS_DB_READ_CONTAINER"},
    {209, "COSMOS_DB_QUERY_CONTAINER"},
    {210, "COSMOS_DB_REPLACE_CONTAINER"},
    {211, "COSMOS_DB_CREATE_CONTAINER"},
    {212, "COSMOS_DB_DELETE_CONTAINER"},
    {213, "COSMOS_DB_READ_DATABASE"},
    {214, "COSMOS_DB_WRITE_DATABASE"},
    {215, "COSMOS_DB_DELETE_DATABASE"},
    {216, "COSMOS_DB_READ_USER"},
    {217, "COSMOS_DB_CREATE_USER"},
    {218, "COSMOS_DB_QUERY_USER"},
    {219, "COSMOS_DB_UPSERT_USER"},
    {220, "COSMOS_DB_REPLACE_USER"},
    {221, "COSMOS_DB_DELETE_USER"},
    {222, "COSMOS_DB_READ_CONFLICT"},
    {223, "COSMOS_DB_DELETE_CONFLICT"},
    {224, "COSMOS_DB_QUERY_OFFER"},
    {225, "COSMOS_DB_REPLACE_OFFER"},
    {226, "COSMOS_DB_READ_ACCOUNT"},
    {227, "COSMOS_DB_EXECUTE_STORED_PROCEDURE"},
    {228, "COSMOS_DB_READ_SCRIPT"},
    {229, "COSMOS_DB_WRITE_SCRIPT"},
    {230, "COSMOS_DB_READ_ENCRYPTION_KEY"},
    {231, "COSMOS_DB_WRITE_ENCRYPTION_KEY"},
};

constexpr Named SERVICE_TYPES[] = {
    {100, "DB_SERVICE_TYPE_UNDEFINED"},
    {102, "DB_SERVICE_TYPE_CALLABLE"},
    {103, "DB_SERVICE_TYPE_UPDATE"},
    {104, "DB_SERVICE_TYPE_QUERY"},
    {105, "DB_SERVICE_TYPE_PREPARE_ONLY"},
    {200, "DB_SERVICE_TYPE_CONNECTION_UNDEFINED"},
    {201, "DB_SERVICE_TYPE_CONNECTION_ACQUISITION"},
    {202, "DB_SERVICE_TYPE_CONNECTION_COMMIT"},
    {203, "DB_SERVICE_TYPE_CONNECTION_ROLLBACK"},
    {204, "DB_SERVICE_TYPE_CONNECTION_AUTHENTICATION"},
    {300, "DB_SERVICE_TYPE_MONGO_DB_READ"},
    {301, "DB_SERVICE_TYPE_MONGO_DB_WRITE"},
    {302, "DB_SERVICE_TYPE_MONGO_DB_AGGREGATION"},
    {303, "DB_SERVICE_TYPE_MONGO_DB_COMMAND"},
    {400, "DB_SERVICE_TYPE_COUCHBASE_DB_READ"},
    {401, "DB_SERVICE_TYPE_COUCHBASE_DB_WRITE"},
    {402, "DB_SERVICE_TYPE_COUCHBASE_DB_QUERY"},
    {403, "DB_SERVICE_TYPE_COUCHBASE_DB_VIEW"},
    {500, "DB_SERVICE_TYPE_COSMOS_DB_READ"},
    {501, "DB_SERVICE_TYPE_COSMOS_DB_WRITE"},
    {502, "DB_SERVICE_TYPE_COSMOS_DB_OTHER"},
    {600, "DB_SERVICE_TYPE_DYNAMO_DB_READ"},
    {601, "DB_SERVICE_TYPE_DYNAMO_DB_WRITE"},
    {602, "DB_SERVICE_TYPE_DYNAMO_DB_TABLE_OPERATION"},
};

constexpr Named AGGREGATION_MECHANISMS[] = {
    {0, "DB_AGGREGATION_MECHANISM_UNDEFINED"},
    {1, "DB_AGGREGATION_MECHANISM_JDBC"},
    {2, "DB_AGGREGATION_MECHANISM_MONGO_DB"},
    {3, "DB_AGGREGATION_MECHANISM_ADO_DOTNET"},
    {4, "DB_AGGREGATION_MECHANISM_MONGO3_DB"},
    {5, "DB_AGGREGATION_MECHANISM_MONGO_DB_ASYNC"},
    {6, "DB_AGGREGATION_MECHANISM_CQL"},
    {8, "DB_AGGREGATION_MECHANISM_ADK_SQL"},
    {9, "DB_AGGREGATION_MECHANISM_ZOS_DB2"},
    {10, "DB_AGGREGATION_MECHANISM_ZOS_DLI"},
    {15, "DB_AGGREGATION_MECHANISM_DYNAMO_DB"},
    {16, "DB_AGGREGATION_MECHANISM_COSMOS_DB"},
    {100, "DB_AGGREGATION_MECHANISM_NO_AGGREGATION"},
};

constexpr std::pair<std::string_view, std::string_view> DB_SYSTEMS[] = {
    {"Oracle", "oracle"},
    {"Adabas", "adabas"},
    {"MySQL", "mysql"},
    {"MariaDB", "mariadb"},
    {"PostgreSQL", "postgresql"},
    {"EnterpriseDB", "edb"},
    {"Microsoft SQL Server", "mssql"},
    {"SQL Server", "mssql"},
    {"SQL Server CE", "mssqlcompact"},
    {"IBM DB2", "db2"},
    {"DB2", "db2"},
    {"DL/I", "dl/i"},
    {"DL/I DC", "dl/i"},
    {"DL/I FP", "dl/i"},
    {"ApacheHive", "hive"},
    {"Amazon Redshift", "redshift"},
    {"Teradata", "teradata"},
    {"Informix", "informix"},
    {"Progress", "progress"},
    {"Interbase", "interbase"},
    {"Pervasive", "pervasive"},
    {"H2", "h2"},
    {"InstantDb", "instantdb"},
    {"Ingres", "ingres"},
    {"MaxDB", "maxdb"},
    {"Cloudscape", "cloudscape"},
    {"Pointbase", "pointbase"},
    {"MongoDB", "mongodb"},
    {"Sybase", "sybase"},
    {"Cache", "cache"},
    {"Derby Embedded", "derby"},
    {"Derby Client", "derby"},
    {"HanaDB", "hanadb"},
    {"FirstSQL", "firstsql"},
    {"Firebird", "firebird"},
    {"HSQLDB", "hsqldb"},
    {"Couchbase", "couchbase"},
    {"SQLite", "sqlite"},
    {"Cassandra", "cassandra"},
    {"Netezza", "netezza"},
    {"Filemaker", "filemaker"},
    {"Vertica", "vertica"},
    {"CosmosDB", "cosmosdb"},
    {"ColdFusion IMQ", "coldfusion"},
};

template <std::size_t N>
const char* find(const Named (&table)[N], std::int32_t number) noexcept
{
    const auto* end = std::end(table);
    const auto* it = std::lower_bound(std::begin(table), end, number,
                                      [](const Named& n, std::int32_t v) { return n.number < v; });
    return it != end && it->number == number ? it->name : nullptr;
}

} // namespace dbvocabulary

const char* methodTypeName(std::int32_t methodType) noexcept
{
    const char* name = dbvocabulary::find(dbvocabulary::METHOD_TYPES, methodType);
    return name != nullptr ? name : "UNDEFINED_VALUE";
}

const char* serviceTypeName(std::int32_t serviceType) noexcept
{
    const char* name = dbvocabulary::find(dbvocabulary::SERVICE_TYPES, serviceType);
    return name != nullptr ? name : methodTypeName(serviceType);
}

const char* aggregationMechanismName(std::int32_t mechanism) noexcept
{
    const char* name = dbvocabulary::find(dbvocabulary::AGGREGATION_MECHANISMS, mechanism);
    return name != nullptr ? name : "invalid/bug";
}

std::optional<std::int32_t> serviceTypeOfMethodType(std::int64_t methodType) noexcept
{
    switch (methodType) {
    case 1:
        return 105;
    case 2:
    case 3:
        return 102;
    case 4:
    case 6:
        return 104;
    case 7:
        return 103;
    case 12:
        return 201;
    case 13:
        return 202;
    case 14:
        return 203;
    case 31:
    case 33:
    case 49:
    case 53:
        return 300;
    case 32:
    case 35:
    case 36:
    case 37:
    case 38:
    case 52:
    case 54:
    case 55:
        return 301;
    case 30:
    case 34:
    case 39:
    case 40:
    case 41:
        return 302;
    case 51:
        return 303;
    case 50:
        return 50;
    default:
        return std::nullopt;
    }
}

std::optional<std::string_view> operationNameOfMethodType(std::int64_t methodType) noexcept
{
    switch (methodType) {
    case 1:
    case 2:
        return "PREPARE";
    case 3:
    case 4:
    case 5:
        return "EXECUTE";
    case 6:
        return "QUERY";
    case 7:
        return "UPDATE";
    case 9:
    case 10:
    case 11:
        return "RESULTSET";
    case 12:
        return "CONNECT";
    case 13:
        return "COMMIT";
    case 14:
        return "ROLLBACK";
    default:
        return std::nullopt;
    }
}

std::optional<std::string_view> dbSystemOfDbType(std::string_view dbType) noexcept
{
    for (const auto& [display, system] : dbvocabulary::DB_SYSTEMS) {
        if (display == dbType) {
            return system;
        }
    }
    return std::nullopt;
}

} // namespace correlation
