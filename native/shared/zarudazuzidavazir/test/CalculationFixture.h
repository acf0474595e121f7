#pragma once

// A calculation context over a described process for the detector tests: settings, executable,
// command line, environment and working directory of the process, and a scratch directory as
// its root, into which a test writes the files the process would have (configuration files,
// jars, executables). Paths are given as the process sees them.

#include "PathTestSupport.h"

#include <zarudazuzidavazir/pg/Detection.h>
#include <zarudazuzidavazir/pg/FileAccess.h>
#include <zarudazuzidavazir/pg/PgIdContext.h>

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace calctest {

struct SettingsDeleter {
    void operator()(PgIdSettings* settings) const { pg_freeGroupIdSettings(settings); }
};
using Settings = std::unique_ptr<PgIdSettings, SettingsDeleter>;

// Archives made with minizip: each entry stored deflated.
inline void writeZip(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& entries)
{
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const auto& [name, content] : entries) {
        ASSERT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr,
                                        Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())),
                  ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

inline const PgIdItem* findItem(const PgIdItemList& list, uint32_t key)
{
    for (uint64_t i = 0; i < list.count; ++i) {
        if (list.items[i].key == key) {
            return &list.items[i];
        }
    }
    return nullptr;
}

// The value of the item, or "(none)".
inline std::string itemValue(const PgIdItemList& list, uint32_t key)
{
    const PgIdItem* item = findItem(list, key);
    return item != nullptr && item->value != nullptr ? item->value : "(none)";
}

class Calculation {
public:
    explicit Calculation(const char* settingsText = "", std::string exePath = "/usr/bin/python3",
                         std::vector<std::string> arguments = {"python3"})
        : m_settings(pg_parseGroupIdSettings(settingsText)), m_exePath(std::move(exePath)),
          m_arguments(std::move(arguments))
    {
    }
    ~Calculation()
    {
        pg_clearDeclarativeMatch(&m_ctx);
        pg_clearPropertySource(&m_ctx);
        free(m_ctx.osAgentGroupIdName);
        free(m_ctx.osAgentInstanceIdName);
        processgroupid_freeResultItems(&m_result);
    }
    Calculation(const Calculation&) = delete;
    Calculation& operator=(const Calculation&) = delete;

    // The process; to be set before ctx() is first called.
    Calculation& exe(std::string path)
    {
        m_exePath = std::move(path);
        return *this;
    }
    Calculation& args(std::vector<std::string> arguments)
    {
        m_arguments = std::move(arguments);
        return *this;
    }
    Calculation& env(std::vector<std::string> environment)
    {
        m_environment = std::move(environment);
        return *this;
    }
    Calculation& workDir(std::string directory)
    {
        m_workDir = std::move(directory);
        return *this;
    }
    Calculation& settings(const char* text)
    {
        m_settings.reset(pg_parseGroupIdSettings(text));
        return *this;
    }
    // The process is the caller itself: no root, paths taken as they are.
    Calculation& ownProcess()
    {
        m_ownProcess = true;
        return *this;
    }

    // The process's files, below the scratch root; directories are made on the way.
    std::string root() const { return m_root.path().string(); }
    std::string inRoot(const std::string& name) const { return root() + name; }
    void write(const std::string& name, const std::string& content) const
    {
        std::filesystem::create_directories(std::filesystem::path(inRoot(name)).parent_path());
        pathtest::writeFile(inRoot(name), content);
    }
    void mkdir(const std::string& name) const
    {
        std::filesystem::create_directories(inRoot(name));
    }
    void symlink(const std::string& target, const std::string& name) const
    {
        std::filesystem::create_directories(std::filesystem::path(inRoot(name)).parent_path());
        std::filesystem::create_symlink(target, inRoot(name));
    }
    void zip(const std::string& name,
             const std::vector<std::pair<std::string, std::string>>& entries) const
    {
        std::filesystem::create_directories(std::filesystem::path(inRoot(name)).parent_path());
        writeZip(inRoot(name), entries);
    }

    PgIdContext* ctx()
    {
        if (!m_built) {
            build();
        }
        return &m_ctx;
    }
    ProcessGroupIdResult& result() { return m_result; }
    // The described process as the calculation's input (built like ctx()).
    PgIdInput& input()
    {
        ctx();
        return m_input;
    }
    PgIdSettings* settings() { return m_settings.get(); }
    const PgIdFileAccess& access() const { return m_access; }

    std::string groupName() const { return m_result.groupName; }
    std::string nodeName() const { return m_result.nodeName; }
    int type() const { return static_cast<int>(m_result.processGroupType); }
    std::string groupItem(uint32_t key) const { return itemValue(m_result.groupItems, key); }
    std::string nodeItem(uint32_t key) const { return itemValue(m_result.nodeItems, key); }
    const PgIdItem* findGroupItem(uint32_t key) const { return findItem(m_result.groupItems, key); }
    const PgIdItem* findNodeItem(uint32_t key) const { return findItem(m_result.nodeItems, key); }

private:
    void build()
    {
        m_built = true;
        for (auto& argument : m_arguments) {
            m_argv.push_back(argument.data());
        }
        m_argv.push_back(nullptr);
        for (auto& entry : m_environment) {
            m_envp.push_back(entry.data());
        }
        m_envp.push_back(nullptr);
        m_input.exePath = m_exePath.data();
        m_input.workDir = m_workDir.data();
        m_input.commandLine = m_argv.data();
        m_input.environment = m_envp.data();
        pg_initFileAccess(&m_access, m_ownProcess ? "" : root().c_str(), m_workDir.c_str());
        m_ctx.input = &m_input;
        m_ctx.result = &m_result;
        m_ctx.settings = m_settings.get();
        m_ctx.fileAccess = &m_access;
    }

    pathtest::ScratchDirectory m_root;
    Settings m_settings;
    std::string m_exePath;
    std::vector<std::string> m_arguments;
    std::vector<std::string> m_environment;
    std::string m_workDir = "/";
    bool m_ownProcess = false;
    bool m_built = false;
    std::vector<char*> m_argv;
    std::vector<char*> m_envp;
    PgIdInput m_input{};
    PgIdFileAccess m_access{};
    ProcessGroupIdResult m_result{};
    PgIdContext m_ctx{};
};

} // namespace calctest
