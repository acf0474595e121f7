#include "InProcStoreTestSupport.h"

#include <zarudazuzidavazir/ips2/Items.h>
#include <zarudazuzidavazir/ips2/KeyNames.h>
#include <zarudazuzidavazir/pg/AgentPaths.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

TEST(StoreItems, BlobCopiesAreTerminatedAndOwnedByTheCaller)
{
    storetest::Format2Store store;
    store.putBlob(IPS2_KEY_TENANT, "abc").putBlob(IPS2_KEY_PROXY, "").install();
    ips2_accessor* accessor = nullptr;
    ASSERT_EQ(ips2_accessor_create_for_current_process(&accessor, 0), IPS2_OK);
    ASSERT_NE(accessor, nullptr);

    char* buffer = nullptr;
    std::size_t length = 99;
    ASSERT_EQ(ips2_accessor_get_blob_alloc(accessor, IPS2_KEY_TENANT, 0, &buffer, &length,
                                           &ips2_default_allocator),
              IPS2_OK);
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_FALSE(store.contains(buffer)) << "a copy, not the store's bytes";
    std::free(buffer);

    ASSERT_EQ(ips2_accessor_get_blob_alloc(accessor, IPS2_KEY_PROXY, 0, &buffer, &length,
                                           &ips2_default_allocator),
              IPS2_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(buffer, "");
    std::free(buffer);

    EXPECT_EQ(ips2_accessor_get_blob_alloc(accessor, IPS2_KEY_STORAGE, 0, &buffer, &length,
                                           &ips2_default_allocator),
              IPS2_ERR_NOT_FOUND);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(ips2_accessor_get_blob_alloc(accessor, IPS2_KEY_TENANT, 0, nullptr, &length,
                                           &ips2_default_allocator),
              IPS2_ERR_NULL_PARAMETER);
    EXPECT_EQ(ips2_accessor_get_blob_alloc(accessor, IPS2_KEY_TENANT, 0, &buffer, &length, nullptr),
              IPS2_ERR_NULL_PARAMETER);
    ips2_accessor_destroy(accessor);

    ips2_accessor closed{};
    EXPECT_EQ(ips2_accessor_get_blob_alloc(&closed, IPS2_KEY_TENANT, 0, &buffer, &length,
                                           &ips2_default_allocator),
              IPS2_ERR_NOT_INITIALIZED);
}

TEST(StoreItems, NoStoreNoAccessor)
{
    storetest::Format2Store store; // never installed
    ips2_accessor* accessor = reinterpret_cast<ips2_accessor*>(&store);
    EXPECT_EQ(ips2_accessor_create_for_current_process(&accessor, 0), IPS2_ERR_NO_STORE);
    EXPECT_EQ(accessor, nullptr);
    EXPECT_EQ(ips2_accessor_create_for_current_process(nullptr, 0), IPS2_ERR_NULL_PARAMETER);
    ips2_accessor_destroy(nullptr);
}

TEST(StoreItems, KeyAndAgentTypeNames)
{
    EXPECT_STREQ(ips2_key_name(IPS2_KEY_TENANT), "TENANT");
    EXPECT_STREQ(ips2_key_name(IPS2_KEY_NETWORK_ZONE), "NETWORK_ZONE");
    EXPECT_STREQ(ips2_key_name(IPS2_KEY_STORAGE), "STORAGE");
    // Every key the table names, the markers included, has a name; numbers beyond have none.
    for (const auto& [key, name] :
         {std::pair{IPS2_KEY_END, "END"}, std::pair{IPS2_KEY_EMPTY, "EMPTY"},
          std::pair{IPS2_KEY_LAST, "LAST"}}) {
        EXPECT_STREQ(ips2_key_name(key), name);
        EXPECT_EQ(ips2_key_type(key), IPS2_KEY_KIND_MARKER) << name;
    }
    EXPECT_EQ(ips2_key_name(IPS2_KEY_LAST + 1), nullptr);
    EXPECT_EQ(ips2_key_type(IPS2_KEY_LAST + 1), IPS2_KEY_KIND_INVALID);
    EXPECT_EQ(ips2_key_name(-1), nullptr);

    EXPECT_STREQ(pg_getAgentTypeName(21), "python");
    EXPECT_NE(pg_getAgentTypeName(26), nullptr);
    EXPECT_EQ(pg_getAgentTypeName(27), nullptr);
    EXPECT_EQ(pg_getAgentTypeName(-1), nullptr);
    const std::string configDir = pg_getAgentConfigDir();
    EXPECT_EQ(configDir, std::string(pg_getVarConfigDir()) + "/vostrelan/sorbanix/agent/config");
}

} // namespace
