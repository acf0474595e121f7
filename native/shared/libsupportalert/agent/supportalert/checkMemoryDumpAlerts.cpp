#include <agent/supportalert/checkMemoryDumpAlerts.h>

#include <agent/Agent.h>
#include <agent/Configuration.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/ProtocolRecords.h>
#include <agent/supportalert/DirectoryScan.h>
#include <agent/supportalert/ISupportAlertManager.h>
#include <agent/supportalert/SupportAlertSet.h>
#include <util/AprException.h>
#include <util/Log.h>
#include <util/Path.h>

#include <apr_file_info.h>

namespace agent::supportalert {

namespace {
constexpr const char* SOURCE = "../../../../../../native/shared/libsupportalert/src/main/cpp/"
                               "checkMemoryDumpAlerts";
}

void checkMemoryDumpAlerts(Agent& agent, ISupportAlertManager& manager, Alerts& alerts, bool save)
{
    agent.requireSorbanixProtocol("void agent::supportalert::checkMemoryDumpAlerts(agent::Agent&, "
                                  "ISupportAlertManager&, Alerts&, bool)");
    const std::string hostName = agent.getHostName();
    communication::MessageAllocator& allocator = agent.getDispatcher2().getMessageAllocator();
    alerts.clear();

    util::Log* log = agent.getLog();
    const std::string directory = agent.getConfiguration()->getMemoryDumpPath().c_str();
    const apr_status_t status = util::Path::createDirectories(
        directory, APR_WSTICKY | APR_UREAD | APR_UWRITE | APR_UEXECUTE | APR_GREAD | APR_GWRITE |
                       APR_GEXECUTE | APR_WREAD | APR_WWRITE | APR_WEXECUTE);
    if (status != 0 && status != 70023) {
        util::Log::logPrintf(log, util::Log::LEVEL_WARNING,
                             "MemoryDumpMessageSender cannot create or change permissions of "
                             "directory %s: %s\n",
                             directory.c_str(), util::AprException::aprErrorText(status).c_str());
        return;
    }
    try {
        SupportAlertSet set(manager);
        for (const DirInfo& info : collectDirInfos(directory, set)) {
            communication::SupportAlertData data;
            data.alertType =
                static_cast<Protocols__Messages__Support__SUPPORTALERTTYPE>(info.alertType);
            data.entityType =
                static_cast<Protocols__Messages__Support__SUPPORTENTITYTYPE>(info.entityType);
            data.timestamp = static_cast<std::uint64_t>(info.timestamp / 1000);
            data.description = info.description.c_str();
            data.problemCode = "";
            data.pid = info.pid;
            data.osiid = agent.getOsiId();
            data.version = info.version.c_str();
            data.hostname = hostName.c_str();
            data.processName = info.processGroupName.c_str();
            data.commandLine = info.commandLine.c_str();
            data.artifacts.push_back({info.name.c_str(), info.size, true});
            alerts.push_back(communication::createSupportAlertRequest(allocator, data));
        }
    } catch (const std::exception& e) {
        util::Log::logFormatted(log, util::Log::LEVEL_SEVERE, "{}:66{}", SOURCE, e.what());
    } catch (...) {
        util::Log::logFormatted(log, util::Log::LEVEL_SEVERE, "{}:68", SOURCE);
    }
    if (save) {
        manager.saveState(allocator);
    }
}

} // namespace agent::supportalert
