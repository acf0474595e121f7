#include "PathTestSupport.h"

#include <util/AprException.h>
#include <util/AprInitializer.h>
#include <util/AprPool.h>
#include <util/file/MMap.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using pathtest::ScratchDirectory;
using pathtest::writeFile;
using ::testing::HasSubstr;

std::string mapped(const util::file::MMap& map)
{
    return std::string(static_cast<const char*>(map.data()), map.size());
}

TEST(UtilFileMMapTest, MapsTheWholeFileWithOrWithoutAPool)
{
    ScratchDirectory scratch;
    const std::string small = scratch / "small";
    writeFile(small, "0123456789");
    std::string large(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 7);
    }
    writeFile(scratch / "large", large);

    {
        // Its own APR and pool.
        const util::file::MMap map(small);
        EXPECT_EQ(10U, map.size());
        EXPECT_EQ("0123456789", mapped(map));
    }
    util::AprInitializer apr;
    util::AprPool pool;
    const util::file::MMap map(scratch / "large", pool);
    EXPECT_EQ(large.size(), map.size());
    EXPECT_TRUE(mapped(map) == large);

    // The file is closed at once; the mapping outlives its name.
    const util::file::MMap survivor(small, pool);
    std::filesystem::remove(small);
    EXPECT_EQ("0123456789", mapped(survivor));
}

TEST(UtilFileMMapTest, FailuresNameTheFile)
{
    ScratchDirectory scratch;
    const std::string missing = scratch / "missing";
    for (bool withPool : {false, true}) {
        SCOPED_TRACE(withPool);
        util::AprInitializer apr;
        util::AprPool pool;
        try {
            const util::file::MMap map(missing, withPool ? pool.get() : nullptr);
            FAIL() << "no exception";
        } catch (const util::AprException& e) {
            EXPECT_THAT(e.getMessage(), HasSubstr("File/Path='" + missing + "' "));
            EXPECT_EQ(ENOENT, e.getStatus());
        }
    }
}

} // namespace
