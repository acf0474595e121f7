/*
 * Creates the temporary configuration directory and APR before the first test and removes them
 * after the last. The directory is a function-local static, so the first caller creates it and
 * later ones share it.
 */
#include "MqTestEnvironment.h"

#include <OsAgentStandIn.h>

#include <util/AprInitializer.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>

namespace mqtest {

namespace {

std::string& varConfigDir()
{
    static std::string dir = makeVarConfigDir("/tmp/mqXXXXXX");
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
        // The pool goes first, because it must not outlive APR.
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
    static const std::string path = discoverySocketPathIn(varConfigDir());
    return path;
}

// All callers share this one pool, which exists only between SetUp and TearDown.
util::AprPool& testPool()
{
    return *g_environment->m_pool;
}

} // namespace mqtest
