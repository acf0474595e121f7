#include "MqTestEnvironment.h"

#include <util/AprInitializer.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>

namespace mqtest {

namespace {

std::string& varConfigDir()
{
    static std::string dir = [] {
        // Short on purpose: the socket path must fit the 107 bytes of a socket address.
        std::string pattern = "/tmp/mqXXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        std::filesystem::create_directories(pattern + "/vostrelan/sorbanix/agent/config");
        ::setenv("ZQ_VAR_CONFIG_DIR", pattern.c_str(), 1);
        return pattern;
    }();
    return dir;
}

class MqEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        varConfigDir();
        m_apr = std::make_unique<util::AprInitializer>();
        m_pool = std::make_unique<util::AprPool>();
    }
    void TearDown() override
    {
        m_pool.reset();
        m_apr.reset();
        std::error_code ec;
        std::filesystem::remove_all(varConfigDir(), ec);
    }

    std::unique_ptr<util::AprInitializer> m_apr;
    std::unique_ptr<util::AprPool> m_pool;
};

MqEnvironment* g_environment =
    static_cast<MqEnvironment*>(::testing::AddGlobalTestEnvironment(new MqEnvironment));

} // namespace

const std::string& discoverySocketPath()
{
    static const std::string path =
        varConfigDir() + "/vostrelan/sorbanix/agent/config/discovery_entry_point";
    return path;
}

util::AprPool& testPool()
{
    return *g_environment->m_pool;
}

} // namespace mqtest
