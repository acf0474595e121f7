#include <agent/StandardIdentificationMessageFactory.h>

#include <agent/AgentVersion.h>
#include <agent/Configuration.h>
#include <agent/IAgentModule.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/ProtocolValues.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <osapi/SystemIdentity.h>
#include <resourceattributes/ResourceAttributeStorage.h>
#include <util/AssertionErrorException.h>
#include <util/Log.h>
#include <util/Properties.h>
#include <util/RuntimeConfig.h>
#include <zarudazuzidavazir/pg/ContainerDetection.h>

#include <protocols/dispatching/HashableString.pb-c.h>
#include <protocols/global/Enumerations.pb-c.h>
#include <protocols/messages/Enumerations.pb-c.h>
#include <protocols/messages/StringAttribute.pb-c.h>
#include <protocols/messages/attachment/SpanAttributeMessage.pb-c.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

namespace identification {

using Identification = communication::Message<Protocols__Messages__Identification,
                                              protocols__messages__identification__init>;
using StringAttribute = communication::Message<Protocols__Messages__StringAttribute,
                                               protocols__messages__string_attribute__init>;
using SpanAttribute =
    communication::Message<Protocols__Messages__Attachment__SpanAttributeMessage,
                           protocols__messages__attachment__span_attribute_message__init>;
using HashableString = communication::Message<Protocols__Dispatching__HashableString,
                                              protocols__dispatching__hashable_string__init>;

constexpr std::int32_t UTF8_CCSID = 1209;
constexpr std::size_t DEFAULT_KEY_LIMIT = 250;
constexpr int DEFAULT_VALUE_LIMIT = 4096;

bool isAsciiAlnum(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void replaceOutside(std::string& text, std::string_view allowed)
{
    for (char& c : text) {
        if (!isAsciiAlnum(c) && allowed.find(c) == std::string_view::npos) {
            c = '_';
        }
    }
}

// One candidate resource attribute: key, value and the value's CCSID.
struct Candidate {
    std::string key;
    std::string value;
    std::int32_t ccsid;
};

// Of each key, the entries of the best rank: lowest domain, then highest realm, then highest
// priority; several entries of one key may share it.
std::vector<Candidate> bestRanked(const ::resourceattributes::ResourceAttributeStorage& storage)
{
    std::map<std::string, std::vector<const ::resourceattributes::ResourceAttributeRecord*>>
        byKey;
    for (const auto& record : storage) {
        byKey[record.key].push_back(&record);
    }
    std::vector<Candidate> candidates;
    for (const auto& [key, records] : byKey) {
        auto rank = [](const ::resourceattributes::ResourceAttributeRecord* r) {
            // Smaller is better.
            return std::make_tuple(static_cast<int>(r->domain), -static_cast<int>(r->realm),
                                   -static_cast<int>(r->priority));
        };
        const auto best = rank(*std::min_element(
            records.begin(), records.end(),
            [&](const auto* a, const auto* b) { return rank(a) < rank(b); }));
        for (const auto* record : records) {
            if (rank(record) == best) {
                candidates.push_back({record->key, record->value, UTF8_CCSID});
            }
        }
    }
    return candidates;
}

std::vector<Candidate> legacyCandidates(const resourceattributes::ResourceAttributes& attributes)
{
    std::vector<Candidate> candidates;
    for (const auto& [key, value] : attributes.collectAttributes(true, true)) {
        if (value != nullptr) {
            candidates.push_back({key, std::string(value->value.data(), value->value.length()),
                                  static_cast<std::int32_t>(value->value.ccsid())});
        }
    }
    return candidates;
}

Protocols__Dispatching__HashableString* hashableString(communication::MessageAllocator& allocator,
                                                       std::string_view text, bool truncated,
                                                       std::int32_t ccsid)
{
    communication::UnpackedMessagePointer<Protocols__Dispatching__HashableString> record(
        HashableString::create(allocator));
    record->has_hash = 1;
    record->hash = 0;
    if (ccsid != UTF8_CCSID) {
        record->has_ccsid = 1;
        record->ccsid = ccsid;
    }
    record->has_value = 1;
    communication::copyToMessageBytes(record->value, allocator, text.data(), text.size());
    if (truncated) {
        record->has_truncated = 1;
        record->truncated = 1;
    }
    return record.release();
}

bool isNeverSent(std::string_view key) noexcept
{
    return key == "gcp.location" || key == "gcp.resource.type" || key == "gcp.asset.type";
}

} // namespace identification

std::string StandardIdentificationMessageFactory::agentNameText(const std::string& configured,
                                                                const std::string& environment)
{
    std::string name = configured.empty() ? std::string("unnamed") : configured;
    identification::replaceOutside(name, "_-.");
    if (!environment.empty()) {
        std::string suffix = "[" + environment + "]";
        identification::replaceOutside(suffix, "_-.[] %+*");
        name += suffix;
    }
    return name;
}

Protocols__Messages__Identification* StandardIdentificationMessageFactory::createIdentification(
    communication::MessageAllocator& allocator)
{
    Protocols__Messages__Identification* message =
        identification::Identification::create(allocator);
    // Whatever was built goes back to the allocator with the message when a part fails.
    try {
        const std::int32_t ccsid = m_agent->getCcsid();
        auto text = [&](const std::string& value) {
            return communication::MessageBase::createString(allocator, value.data(), value.size(),
                                                            static_cast<std::uint16_t>(ccsid));
        };
        if (const auto bootstrap = getBootstrapVersionRecord()) {
            message->bootstrapversion =
                communication::buildVersionMessage(*bootstrap, ccsid, allocator);
        }
        message->version = communication::buildVersionMessage(ownAgentVersion(), ccsid, allocator);
        message->installerversion =
            communication::buildVersionMessage(m_agent->getInstallerVersion(), ccsid, allocator);
        const Configuration* config = m_agent->getConfiguration();
        message->name =
            text(agentNameText(config != nullptr ? config->agentName.c_str() : "",
                               config != nullptr ? config->environmentName.c_str() : ""));
        message->hostname = text(m_agent->getIdentificationHostName());
        message->has_pid = 1;
        message->pid = m_agent->getPid();
        message->operatingsystem = text(osapi::getOsDescription());
        message->architecture = text(osapi::getMachineName());
        message->has_abibits = 1;
        message->abibits = static_cast<Protocols__Messages__ABI>(communication::toProtocolAbi(64));
        message->has_agenttype = 1;
        message->agenttype = static_cast<Protocols__Global__AgentType>(
            communication::toProtocolAgentType(m_agent->getAgentType()));
        message->has_startuptime = 1;
        message->startuptime = static_cast<std::int64_t>(m_agent->getStartupTime());
        auto setNonZero = [](protobuf_c_boolean& has, std::int64_t& field, std::uint64_t value) {
            has = value != 0 ? 1 : 0;
            field = static_cast<std::int64_t>(value);
        };
        setNonZero(message->has_processgroupid, message->processgroupid,
                   m_agent->getProcessGroupId());
        setNonZero(message->has_osiid, message->osiid, m_agent->getOsiId());
        setNonZero(message->has_nodeid, message->nodeid, m_agent->getNodeId());
        setNonZero(message->has_processgroupinstanceid, message->processgroupinstanceid,
                   m_agent->getProcessGroupInstanceId());
        addAgentProperties(*message, allocator);
        if (const char* containerId = pg_getContainerId();
            containerId != nullptr && *containerId != '\0') {
            message->containerid = text(containerId);
        }
        message->has_ostype = 1;
        message->ostype = PROTOCOLS__GLOBAL__OS__TYPE__OS_TYPE_LINUX;
        message->has_osarchitecture = 1;
        message->osarchitecture = PROTOCOLS__GLOBAL__OS__ARCHITECTURE__OS_ARCHITECTURE_X86;
        message->has_isstandalone = 1;
        message->isstandalone = m_agent->isStandalone() ? 1 : 0;
        message->has_iscloudnativedeployment = 1;
        message->iscloudnativedeployment = m_agent->isCloudNativeDeployment() ? 1 : 0;
        const std::int32_t injection = m_agent->getInjectionMode();
        message->has_injectionmode = 1;
        message->injectionmode = injection == 1 || injection == 2
                                     ? static_cast<Protocols__Global__INJECTIONMODE>(injection)
                                     : PROTOCOLS__GLOBAL__INJECTION__MODE__INJECTION_MODE_UNKNOWN;
        if (const std::string hostGroup = m_agent->getHostGroup(); !hostGroup.empty()) {
            message->hostgroup = text(hostGroup);
        }
        if (const std::string technology = m_agent->getTechnologyVersion(); !technology.empty()) {
            message->technologyversion = text(technology);
        }
        if (config != nullptr && config->networkZone.length() != 0) {
            message->location = text(config->networkZone.c_str());
        }
        message->has_isrunningincontainer = 1;
        message->isrunningincontainer = m_agent->isRunningInContainer() ? 1 : 0;
        message->has_ispaasbutnotcontainer = 1;
        message->ispaasbutnotcontainer = 0;
    } catch (...) {
        communication::MessageAllocator::freeMessage(&message->base, allocator);
        throw;
    }
    addResourceAttributes(*message, allocator);
    return message;
}

void StandardIdentificationMessageFactory::addAgentProperties(
    Protocols__Messages__Identification& message, communication::MessageAllocator& allocator)
{
    util::Properties* properties = m_agent->getAgentProperties();
    if (properties == nullptr) {
        UTIL_THROW(util::AssertionErrorException("Assertion \"agentProperties\" failed."));
    }
    const auto ccsid = static_cast<std::uint16_t>(m_agent->getCcsid());
    properties->forEach([&](const util::String& key, const util::String& value) {
        appendAgentProperty(message, allocator, std::string_view(key.c_str(), key.length()),
                            std::string_view(value.c_str(), value.length()), ccsid);
    });
}

void StandardIdentificationMessageFactory::appendAgentProperty(
    Protocols__Messages__Identification& message, communication::MessageAllocator& allocator,
    std::string_view key, std::string_view value, std::uint16_t ccsid)
{
    communication::UnpackedMessagePointer<Protocols__Messages__StringAttribute> entry(
        identification::StringAttribute::create(allocator));
    entry->key = communication::MessageBase::createString(allocator, key.data(), key.size(), ccsid);
    entry->value =
        communication::MessageBase::createString(allocator, value.data(), value.size(), ccsid);
    communication::MessageBase::appendRepeated(allocator, message.agentproperties,
                                               message.n_agentproperties, entry);
}

void StandardIdentificationMessageFactory::appendResourceAttribute(
    Protocols__Messages__Identification& message, communication::MessageAllocator& allocator,
    std::string_view key, bool keyTruncated, std::int32_t keyCcsid, std::string_view value,
    bool valueTruncated, std::int32_t valueCcsid)
{
    communication::UnpackedMessagePointer<Protocols__Messages__Attachment__SpanAttributeMessage>
        attribute(identification::SpanAttribute::create(allocator));
    attribute->attributekey =
        identification::hashableString(allocator, key, keyTruncated, keyCcsid);
    attribute->content_case =
        PROTOCOLS__MESSAGES__ATTACHMENT__SPAN_ATTRIBUTE_MESSAGE__CONTENT_STRING_CONTENT;
    attribute->stringcontent =
        identification::hashableString(allocator, value, valueTruncated, valueCcsid);
    communication::MessageBase::appendRepeated(allocator, message.resourceattributes,
                                               message.n_resourceattributes, attribute);
}

void StandardIdentificationMessageFactory::addResourceAttributes(
    Protocols__Messages__Identification& message, communication::MessageAllocator& allocator)
{
    util::Log* log = m_agent->getLog();
    try {
        const Configuration* config = m_agent->getConfiguration();
        const std::size_t keyLimit =
            config != nullptr ? config->stringTruncationLimit : identification::DEFAULT_KEY_LIMIT;
        util::RuntimeConfig& runtime = m_agent->getRuntimeConfig();
        const auto valueLimit = static_cast<std::size_t>(std::max(
            0, runtime
                   .registerInteger("sensor.stringTruncationLimit.spanattribute.value",
                                    identification::DEFAULT_VALUE_LIMIT)
                   .get()));
        std::vector<identification::Candidate> candidates;
        if (runtime.registerBoolean("optionDisableNewAttributeStorageForIdMessage", false).get()) {
            if (const auto* legacy = m_agent->getIdentificationResourceAttributes()) {
                candidates = identification::legacyCandidates(*legacy);
            }
        } else if (const auto* storage = m_agent->getIdentificationAttributeStorage()) {
            candidates = identification::bestRanked(*storage);
        }
        const std::int32_t keyCcsid = m_agent->getCcsid();
        std::size_t empty = 0;
        std::size_t notDefined = 0;
        for (const auto& candidate : candidates) {
            if (identification::isNeverSent(candidate.key)) {
                ++notDefined;
                continue;
            }
            const std::string_view key =
                std::string_view(candidate.key).substr(0, std::min(keyLimit, candidate.key.size()));
            const std::string_view value = std::string_view(candidate.value)
                                               .substr(0, std::min(valueLimit, candidate.value.size()));
            if (key.empty() || value.empty()) {
                ++empty;
                continue;
            }
            appendResourceAttribute(message, allocator, key, key.size() < candidate.key.size(),
                                    keyCcsid, value, value.size() < candidate.value.size(),
                                    candidate.ccsid);
        }
        const bool info = util::Log::isLoggable(log, util::Log::LEVEL_INFO);
        if (info && empty != 0) {
            util::Log::logFormatted(
                log, util::Log::LEVEL_INFO,
                "Resource Attributes: Dropped {} attributes because of empty keys/values", empty);
        }
        if (info && notDefined != 0) {
            util::Log::logFormatted(
                log, util::Log::LEVEL_INFO,
                "Resource Attributes: Dropped {} attributes because not defined for message",
                notDefined);
        }
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(
                log, util::Log::LEVEL_WARNING,
                "Failed to add resource attributes to identification message: {}", e.what());
        }
    } catch (...) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "Failed to add resource attributes to identification message: "
                                    "unknown exception");
        }
    }
}

} // namespace agent
