/*
 * Builds the text block that opens an alert's summary from the fields of a plain struct, adding
 * the platform lines from the operating system at the time of the call. Lines whose value is
 * unknown are left out for the ids only; the other fields are written even when empty.
 */
#include <agent/supportalert/SupportAlertSummary.h>

#include <osapi/Info.h>

#include <fmt/format.h>

namespace agent::supportalert {

std::string formatSupportAlertSummary(const SupportAlertSummary& summary)
{
    std::string text = "reportingClass: " + summary.reportingClass + "\n";
    // 0 is also the default of the field, so a caller for another technology has to set it to
    // avoid the Java lines.
    if (summary.technology == 0) {
        text += fmt::format("javaVersion: {}\njavaRuntimeVersion: {}\njavaVendor: {}\n"
                            "jvmName: {}\njvmVersion: {}\njvmInfo: {}\n",
                            summary.javaVersion, summary.javaRuntimeVersion, summary.javaVendor,
                            summary.jvmName, summary.jvmVersion, summary.jvmInfo);
    }
    osapi::Info info;
    osapi::info::OsVersion version;
    (void)info.systemOsVersion(version);
    text += fmt::format("platformInfo: {} {} {}\nbinaryBitness: 64\n", version.description,
                        version.kernelRelease, version.architecture);
    // A missing, an invalid and a zero id all end up as 0, which drops the line; an id of 255 is
    // written as "0xff".
    const std::uint64_t agentId =
        summary.agentId != nullptr && summary.agentId->isValid() ? summary.agentId->get() : 0;
    if (agentId != 0) {
        text += fmt::format("agentId: 0x{:x}\n", agentId);
    }
    if (summary.processGroupId != 0) {
        text += fmt::format("processGroupID: 0x{:x}\n", summary.processGroupId);
    }
    text += "message: " + summary.message + "\n";
    // Properties keep the order of the vector, and a repeated key is written again.
    for (const auto& [key, value] : summary.properties) {
        text += key + ": " + value + "\n";
    }
    return text;
}

} // namespace agent::supportalert
