#include <virtualization/cloud/ec2/CloudTypeDecision.h>

#include <virtualization/PlatformEndpoints.h>
#include <virtualization/detail/DetectionLog.h>

#include <osapi/FileReader.h>
#include <osapi/Info.h>
#include <osapi/SystemIdentity.h>
#include <rapidjsonutil/Parse.h>
#include <util/DebugLog.h>
#include <util/Environment.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <locale>
#include <string>
#include <vector>

namespace virtualization::cloud::ec2 {

namespace {

// More than any kernel log file holds; the file is read whole.
constexpr std::size_t MAX_KERNEL_LOG_FILE_BYTES = 8 * 1024 * 1024;

constexpr std::array<std::string_view, 85> KNOWN_AVAILABILITY_ZONES = {
    "af-south-1a",     "af-south-1b",     "af-south-1c",     "ap-east-1a",
    "ap-east-1b",      "ap-east-1c",      "ap-northeast-1a", "ap-northeast-1b",
    "ap-northeast-1c", "ap-northeast-1d", "ap-northeast-2a", "ap-northeast-2b",
    "ap-northeast-2c", "ap-northeast-2d", "ap-northeast-3a", "ap-northeast-3b",
    "ap-northeast-3c", "ap-south-1a",     "ap-south-1b",     "ap-south-1c",
    "ap-southeast-1a", "ap-southeast-1b", "ap-southeast-1c", "ap-southeast-2a",
    "ap-southeast-2b", "ap-southeast-2c", "ap-southeast-3a", "ap-southeast-3b",
    "ap-southeast-3c", "ca-central-1a",   "ca-central-1b",   "ca-central-1c",
    "ca-central-1d",   "cn-north-1a",     "cn-north-1b",     "cn-north-1c",
    "cn-northwest-1a", "cn-northwest-1b", "cn-northwest-1c", "eu-central-1a",
    "eu-central-1b",   "eu-central-1c",   "eu-north-1a",     "eu-north-1b",
    "eu-north-1c",     "eu-south-1a",     "eu-south-1b",     "eu-south-1c",
    "eu-west-1a",      "eu-west-1b",      "eu-west-1c",      "eu-west-2a",
    "eu-west-2b",      "eu-west-2c",      "eu-west-3a",      "eu-west-3b",
    "eu-west-3c",      "me-south-1a",     "me-south-1b",     "me-south-1c",
    "sa-east-1a",      "sa-east-1b",      "sa-east-1c",      "us-east-1a",
    "us-east-1b",      "us-east-1c",      "us-east-1d",      "us-east-1e",
    "us-east-1f",      "us-east-2a",      "us-east-2b",      "us-east-2c",
    "us-gov-east-1a",  "us-gov-east-1b",  "us-gov-east-1c",  "us-gov-west-1a",
    "us-gov-west-1b",  "us-gov-west-1c",  "us-west-1a",      "us-west-1b",
    "us-west-1c",      "us-west-2a",      "us-west-2b",      "us-west-2c",
    "us-west-2d",
};

std::string toLowerCase(std::string_view text)
{
    const std::locale locale;
    std::string out(text);
    for (char& c : out) {
        c = std::tolower(c, locale);
    }
    return out;
}

std::string toUpperCase(std::string_view text)
{
    const std::locale locale;
    std::string out(text);
    for (char& c : out) {
        c = std::toupper(c, locale);
    }
    return out;
}

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix)
{
    return toUpperCase(text).ends_with(toUpperCase(suffix));
}

std::string trimmed(std::string_view text)
{
    const std::locale locale;
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(text[begin], locale)) {
        ++begin;
    }
    while (end > begin && std::isspace(text[end - 1], locale)) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string accountIdOf(const std::string& document)
{
    rapidjson::Document json;
    if (!rapidjsonutil::parse(json, document) || !json.IsObject()) {
        return {};
    }
    const auto member = json.FindMember("accountId");
    if (member == json.MemberEnd() || member->value.IsNull() || !member->value.IsString()) {
        return {};
    }
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

bool isKnownAvailabilityZone(const std::string& zone)
{
    const std::string lower = toLowerCase(zone);
    return std::find(KNOWN_AVAILABILITY_ZONES.begin(), KNOWN_AVAILABILITY_ZONES.end(), lower) !=
           KNOWN_AVAILABILITY_ZONES.end();
}

// DMI texts below the platform root; a file that can't be read is empty text.
struct DmiTexts {
    std::string biosVersion;
    std::string productVersion;
    std::string systemVendor;
    std::string productName;
};

DmiTexts readDmi(const PlatformEndpoints& endpoints)
{
    DmiTexts texts;
    const std::string sysRoot = endpoints.file("/sys/");
    osapi::Info info;
    info.setSysRoot(sysRoot);
    osapi::info::Bios bios;
    (void)info.systemBIOS(bios);
    texts.biosVersion = bios.version;
    (void)osapi::getProductVersion(texts.productVersion, sysRoot);
    (void)osapi::getSystemVendor(texts.systemVendor, sysRoot);
    (void)osapi::getProductName(texts.productName, sysRoot);
    return texts;
}

// The DMI line of the kernel log file: "[stamp] DMI: <BIOS text>".
CLOUD_TYPE fromKernelLogFile(const std::string& path)
{
    osapi::FileReader reader;
    std::vector<char> bytes;
    if (reader.open(path).isError() || reader.read(bytes, MAX_KERNEL_LOG_FILE_BYTES).isError()) {
        return CLOUD_TYPE::UNRECOGNIZED;
    }
    const std::string_view text(bytes.data(), bytes.size());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.starts_with('[')) {
            const std::size_t close = line.find(']');
            if (close == std::string_view::npos) {
                continue;
            }
            line.remove_prefix(close + 1);
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string key = trimmed(line.substr(0, colon));
        const std::string value = trimmed(line.substr(colon + 1));
        if (key != "DMI" || value.find("BIOS") == std::string::npos) {
            continue;
        }
        if (value.find("amazon") != std::string::npos) {
            return CLOUD_TYPE::EC2;
        }
        if (value.find("OpenStack") != std::string::npos) {
            return CLOUD_TYPE::OPENSTACK;
        }
    }
    return CLOUD_TYPE::UNRECOGNIZED;
}

CLOUD_TYPE decide(const DetectionInput& input, Ec2Metadata& metadata,
                  const util::DebugLog* debugLog)
{
    if (input.openStack) {
        return CLOUD_TYPE::OPENSTACK;
    }
    if (isOracleCloud(metadata.hostname, debugLog)) {
        return CLOUD_TYPE::ORACLE;
    }
    if (input.identity) {
        metadata.accountId = accountIdOf(input.identity->second);
        return CLOUD_TYPE::EC2;
    }
    if (endsWithIgnoringCase(metadata.localHostname, EC2_FIRST_REGION_DNS_SUFFIX) ||
        isKnownAvailabilityZone(metadata.availabilityZone)) {
        return CLOUD_TYPE::EC2;
    }
    const PlatformEndpoints endpoints = PlatformEndpoints::current();
    const DmiTexts dmi = readDmi(endpoints);
    if (toLowerCase(dmi.biosVersion).find("amazon") != std::string::npos ||
        toLowerCase(dmi.productVersion).find("amazon") != std::string::npos) {
        return CLOUD_TYPE::EC2;
    }
    if (toLowerCase(dmi.systemVendor).find("openstack") != std::string::npos ||
        toLowerCase(dmi.productName).find("openstack") != std::string::npos) {
        return CLOUD_TYPE::OPENSTACK;
    }
    const CLOUD_TYPE fromLog = fromKernelLogFile(endpoints.file("/var/log/dmesg"));
    if (fromLog == CLOUD_TYPE::UNRECOGNIZED) {
        virtualization::detail::debug(debugLog, "EC2 detection: dmesg yielded nothing");
    }
    return fromLog;
}

} // namespace

bool isOracleCloud(std::string_view hostname, const util::DebugLog* debugLog)
{
    const bool oracle = endsWithIgnoringCase(hostname, ORACLE_INTERNAL_DNS_SUFFIX);
    virtualization::detail::debug(debugLog, "isOracleCloud: {}", oracle);
    return oracle;
}

CLOUD_DATA detectCloudType(const DetectionInput& input, const util::DebugLog* debugLog)
{
    CLOUD_DATA data;
    if (!input.metadata) {
        if (util::getenv("AWS_EXECUTION_ENV") != nullptr) {
            virtualization::detail::debug(debugLog, "detectCloudType: EC2 detected as running within AWS ECS");
            data.type = CLOUD_TYPE::EC2;
        }
        return data;
    }
    data.ec2Metadata = *input.metadata;
    try {
        data.type = decide(input, *data.ec2Metadata, debugLog);
    } catch (const std::exception&) {
        // Only the host reads can fail here (memory, locale); they are no evidence.
        data.type = CLOUD_TYPE::UNRECOGNIZED;
    }
    return data;
}

} // namespace virtualization::cloud::ec2
