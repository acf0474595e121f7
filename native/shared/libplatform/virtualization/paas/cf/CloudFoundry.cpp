#include <virtualization/paas/cf/CloudFoundry.h>

#include <virtualization/paas/Json.h>

#include <basics/hash/MurmurHash.h>
#include <rapidjsonutil/Extractor.h>
#include <util/Environment.h>
#include <util/ThrowWithLocation.h>

#include <cstring>
#include <string_view>

namespace virtualization::paas::cf {

namespace {

/// The document of an environment variable holding JSON; nothing when unset or unparsable.
std::optional<rapidjson::Document> environmentJson(const char* name)
{
    const char* text = util::getenv(name);
    if (text == nullptr) {
        return std::nullopt;
    }
    auto document = parseJson(text, std::strlen(text));
    if (!document) {
        return std::nullopt;
    }
    return std::move(*document);
}

std::optional<std::string> optionalText(const rapidjsonutil::Extractor& object,
                                        std::string_view name)
{
    const std::optional<rapidjsonutil::Extractor> member = object.find(name);
    if (!member || member->isNull()) {
        return std::nullopt;
    }
    return member->getStringOrEmpty();
}

std::uint64_t hashOf(std::string_view text, std::uint64_t seed)
{
    return basics::hash::murmurHash64A(text.data(), text.size(), seed);
}

std::string_view withoutPrefix(std::string_view text, std::string_view prefix)
{
    return text.substr(prefix.size());
}

} // namespace

bool isCloudFoundry()
{
    return util::getenv("VCAP_APPLICATION") != nullptr;
}

CloudFoundryData getCloudFoundryData(const util::DebugLog* /*debugLog*/)
{
    const char* text = util::getenv("VCAP_APPLICATION");
    if (text == nullptr) {
        UTIL_THROW(util::BaseException("Could not read VCAP_APPLICATION"));
    }
    const auto document = parseJson(text, std::strlen(text));
    if (!document || !document->IsObject()) {
        UTIL_THROW(util::BaseException("Could not parse VCAP_APPLICATION"));
    }
    const rapidjsonutil::Extractor root(*document);
    CloudFoundryData data;
    data.verbatimSpaceId = optionalText(root, "space_id");
    data.verbatimAppId = optionalText(root, "application_id");
    data.spaceName = optionalText(root, "space_name");
    data.applicationName = optionalText(root, "application_name");
    if (const auto index = root.find("instance_index"); index && !index->isNull()) {
        data.instanceIndex = std::to_string(index->getInt());
    }
    data.organizationName = optionalText(root, "organization_name");
    data.organizationId = optionalText(root, "organization_id");
    return data;
}

CloudFoundryAppInstance calcCloudFoundryAppInstance(const char* applicationName,
                                                    const CloudFoundryData& data)
{
    if (!data.verbatimSpaceId) {
        UTIL_THROW(util::BaseException("cf::makeIds verbatimSpaceId is required"));
    }
    if (!data.verbatimAppId) {
        UTIL_THROW(util::BaseException("cf::makeIds verbatimAppId is required"));
    }
    if (applicationName == nullptr) {
        UTIL_THROW(util::BaseException("cf::makeIds applicationName is required"));
    }
    CloudFoundryAppInstance instance;
    static_cast<CloudFoundryData&>(instance) = data;
    instance.spaceId = hashOf(*data.verbatimSpaceId, ID_SEED);
    instance.applicationId = hashOf(applicationName, instance.spaceId);
    const std::uint64_t instanceSeed =
        data.instanceIndex ? hashOf(*data.instanceIndex, ID_SEED) : ID_SEED;
    instance.instanceId = hashOf(*data.verbatimAppId, instanceSeed);
    return instance;
}

void getLabelsAndAnnotations(KeyValuePairs& labels, KeyValuePairs& annotations)
{
    const char* text = util::getenv("VCAP_SERVICES");
    if (text == nullptr || *text == '\0') {
        return;
    }
    const auto document = parseJson(text, std::strlen(text));
    if (!document || !document->IsObject()) {
        UTIL_THROW(JsonException("Could not Parse VCAP_SERVICES json string"));
    }
    static constexpr std::string_view tagPrefix = "tag:";
    static constexpr std::string_view metaDataPrefix = "meta-data:";
    for (const auto& service : document->GetObject()) {
        const std::string_view label(service.name.GetString(), service.name.GetStringLength());
        const bool userProvided = label == "user-provided";
        if (label != "vostrelan" && !userProvided) {
            continue;
        }
        if (!service.value.IsArray()) {
            UTIL_THROW(JsonException("Array expected"));
        }
        for (const auto& instance : service.value.GetArray()) {
            if (!instance.IsObject()) {
                UTIL_THROW(JsonException("Object expected (Array item)"));
            }
            if (userProvided) {
                const auto name = instance.FindMember("name");
                if (name == instance.MemberEnd() || !name->value.IsString()) {
                    UTIL_THROW(JsonException("Excpected 'name' as String"));
                }
                const std::string_view serviceName(name->value.GetString(),
                                                   name->value.GetStringLength());
                if (serviceName.find("vostrelan") == std::string_view::npos) {
                    continue;
                }
            }
            const auto credentials = instance.FindMember("credentials");
            if (credentials == instance.MemberEnd() || !credentials->value.IsObject()) {
                continue;
            }
            for (const auto& entry : credentials->value.GetObject()) {
                const std::string_view key(entry.name.GetString(), entry.name.GetStringLength());
                const std::string value =
                    entry.value.IsString()
                        ? std::string(entry.value.GetString(), entry.value.GetStringLength())
                        : std::string();
                if (key.starts_with(tagPrefix)) {
                    labels[std::string(withoutPrefix(key, tagPrefix))] = value;
                } else if (key.starts_with(metaDataPrefix)) {
                    annotations[std::string(withoutPrefix(key, metaDataPrefix))] = value;
                }
            }
        }
    }
}

std::int64_t getMemoryLimit()
{
    const std::optional<rapidjson::Document> document = environmentJson("VCAP_APPLICATION");
    if (!document) {
        return 0;
    }
    const auto limits = rapidjsonutil::Extractor(*document).find("limits");
    if (!limits) {
        return 0;
    }
    const auto memory = limits->find("mem");
    return memory ? memory->getInt64OrZero() : 0;
}

std::string getApplicationName()
{
    const std::optional<rapidjson::Document> document = environmentJson("VCAP_APPLICATION");
    if (!document) {
        return {};
    }
    return optionalText(rapidjsonutil::Extractor(*document), "application_name").value_or("");
}

} // namespace virtualization::paas::cf
