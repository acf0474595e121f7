#pragma once

// JavaScript-agent archives built by the tests with minizip, as the server would send them.

#include <gtest/gtest.h>

#include <zip.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace jsagenttest {

using Entries = std::vector<std::pair<std::string, std::string>>;

/// Writes the archive (deflated entries in the given order) to the path and returns its bytes.
inline std::string makeArchive(const std::string& path, const Entries& entries)
{
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(zip, nullptr) << path;
    for (const auto& [name, content] : entries) {
        zip_fileinfo info{};
        EXPECT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                        Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0),
                  ZIP_OK);
        EXPECT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())),
                  ZIP_OK);
        EXPECT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    EXPECT_EQ(zipClose(zip, nullptr), ZIP_OK);
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// A small agent of the version: core, debug core and one module "a_dom" of feature hash "d".
inline Entries agentEntries(long version)
{
    return {{"core/module.properties", "version=" + std::to_string(version) + "\n"},
            {"core/c_core.js", "core-" + std::to_string(version)},
            {"core/c_core_dbg.js", "core-dbg-" + std::to_string(version)},
            {"a_dom/module.properties", "featurehash=d\n"},
            {"a_dom/d_dom.js", "dom"},
            {"a_dom/d_dom_dbg.js", "dom-dbg"}};
}

} // namespace jsagenttest
