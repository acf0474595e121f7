// The database vocabulary: names of method types, service types and aggregation mechanisms,
// the method type's service type and operation name, and the db.system identifiers.

#include <correlation/attachments/DatabaseVocabulary.h>

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace dbvocabularytest {

using namespace correlation;

TEST(DatabaseVocabulary, NamesOfEachNumberKind)
{
    const struct {
        std::int32_t number;
        const char* method;
        const char* service;
        const char* mechanism;
    } cases[] = {
        {0, "UNDEFINED", "UNDEFINED", "DB_AGGREGATION_MECHANISM_UNDEFINED"},
        {7, "EXECUTE_UPDATE", "EXECUTE_UPDATE", "invalid/bug"},
        {15, "CONNECTION_CREATESTATEMENT", "CONNECTION_CREATESTATEMENT", "DB_AGGREGATION_MECHANISM_DYNAMO_DB"},
        {16, "UNDEFINED_VALUE", "UNDEFINED_VALUE", "DB_AGGREGATION_MECHANISM_COSMOS_DB"},
        {50, "MONGO_DB_AUTHENTICATE", "MONGO_DB_AUTHENTICATE", "invalid/bug"},
        {73, "ZOS_DLI_WRITE", "ZOS_DLI_WRITE", "invalid/bug"},
        {100, "UNDEFINED_VALUE", "DB_SERVICE_TYPE_UNDEFINED", "DB_AGGREGATION_MECHANISM_NO_AGGREGATION"},
        {101, "UNDEFINED_VALUE", "UNDEFINED_VALUE", "invalid/bug"},
        {117, "DYNAMO_DB_UPDATE_ITEM:", "DYNAMO_DB_UPDATE_ITEM:", "invalid/bug"},
        {200, "COSMOS_DB_READ_ITEM", "DB_SERVICE_TYPE_CONNECTION_UNDEFINED", "invalid/bug"},
        {204, "COSMOS_DB_REPLACE_ITEM", "DB_SERVICE_TYPE_CONNECTION_AUTHENTICATION", "invalid/bug"},
        {231, "COSMOS_DB_WRITE_ENCRYPTION_KEY", "COSMOS_DB_WRITE_ENCRYPTION_KEY", "invalid/bug"},
        {232, "UNDEFINED_VALUE", "UNDEFINED_VALUE", "invalid/bug"},
        {602, "UNDEFINED_VALUE", "DB_SERVICE_TYPE_DYNAMO_DB_TABLE_OPERATION", "invalid/bug"},
        {-1, "UNDEFINED_VALUE", "UNDEFINED_VALUE", "invalid/bug"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_STREQ(methodTypeName(c.number), c.method);
        EXPECT_STREQ(serviceTypeName(c.number), c.service);
        EXPECT_STREQ(aggregationMechanismName(c.number), c.mechanism);
    }
    int named = 0;
    for (std::int32_t type = -5; type < 300; ++type) {
        named += std::string_view(methodTypeName(type)) != "UNDEFINED_VALUE" ? 1 : 0;
    }
    EXPECT_EQ(named, 81);
}

TEST(DatabaseVocabulary, MethodTypeMappings)
{
    const struct {
        std::int64_t methodType;
        std::optional<std::int32_t> service;
        std::optional<std::string_view> operation;
    } cases[] = {
        {0, std::nullopt, std::nullopt},
        {1, 105, "PREPARE"},
        {2, 102, "PREPARE"},
        {3, 102, "EXECUTE"},
        {4, 104, "EXECUTE"},
        {5, std::nullopt, "EXECUTE"},
        {6, 104, "QUERY"},
        {7, 103, "UPDATE"},
        {8, std::nullopt, std::nullopt},
        {10, std::nullopt, "RESULTSET"},
        {12, 201, "CONNECT"},
        {13, 202, "COMMIT"},
        {14, 203, "ROLLBACK"},
        {33, 300, std::nullopt},
        {55, 301, std::nullopt},
        {41, 302, std::nullopt},
        {51, 303, std::nullopt},
        {50, 50, std::nullopt},
        {110, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.methodType);
        EXPECT_EQ(serviceTypeOfMethodType(c.methodType), c.service);
        EXPECT_EQ(operationNameOfMethodType(c.methodType), c.operation);
    }
    EXPECT_STREQ(serviceTypeName(*serviceTypeOfMethodType(50)), "MONGO_DB_AUTHENTICATE");
}

TEST(DatabaseVocabulary, DbSystemMatchesTheWholeDisplayName)
{
    EXPECT_EQ(dbSystemOfDbType("Oracle"), "oracle");
    EXPECT_EQ(dbSystemOfDbType("Microsoft SQL Server"), "mssql");
    EXPECT_EQ(dbSystemOfDbType("SQL Server CE"), "mssqlcompact");
    EXPECT_EQ(dbSystemOfDbType("DL/I FP"), "dl/i");
    EXPECT_EQ(dbSystemOfDbType("EnterpriseDB"), "edb");
    EXPECT_EQ(dbSystemOfDbType("ColdFusion IMQ"), "coldfusion");
    EXPECT_EQ(dbSystemOfDbType("oracle"), std::nullopt);
    EXPECT_EQ(dbSystemOfDbType("Oracle "), std::nullopt);
    EXPECT_EQ(dbSystemOfDbType(""), std::nullopt);
}

} // namespace dbvocabularytest
