#pragma once

// The cached kinds that the server sends as a revision and a JSON text and that the agent reads
// through a model extracted from that text: the Mobile RUM configuration and the UEM volatile
// settings. Each is held twice, each copy behind its own lock: the text as received (also what
// the cache file holds) and the model. The model is rebuilt from a new text before the raw
// holder takes it, so a text that does not parse leaves text and model as they were; the two
// locks are never held together.

#include <agent/configuration/CachedConfigurationKinds.h>
#include <agent/configuration/ConfigurationCacheFile.h>
#include <agent/configuration/MobileRumConfig.h>
#include <agent/configuration/UemVolatileSettingsModel.h>
#include <util/LockedScope.h>
#include <util/MutexWithPool.h>

#include <protocols/messages/configuration/MobileRUMConfiguration.pb-c.h>
#include <protocols/messages/configuration/UemVolatileSettings.pb-c.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace agent::configuration {

/// A kind as received: its revision (0 until one was received or loaded) and its JSON text,
/// unchanged.
struct RawJsonConfiguration : util::MutexWithPool {
    std::int64_t revision = 0;
    std::string json;
};

/// A model behind its own mutex; readers hold it (util::LockedScope) while they read.
template <class Model>
struct GuardedModel : util::MutexWithPool {
    Model model;
};

using MobileRumModel = GuardedModel<MobileRumConfig>;
using UemVolatileSettingsHolder = GuardedModel<UemVolatileSettingsModel>;

/// The load and update steps of such a kind (see loadCachedKind and updateCachedKind): the
/// message has a revision and a json text; Rebuild fills the model from the text.
template <class M, const ProtobufCMessageDescriptor* Descriptor, class Model,
          void (*Rebuild)(std::string_view, Model&)>
struct JsonModelKind {
    using Message = M;

    /// The two holders of the kind; the kind is absent unless both exist.
    struct Holder {
        RawJsonConfiguration* raw;
        GuardedModel<Model>* model;
        bool present() const noexcept { return raw != nullptr && model != nullptr; }
    };
    struct Value {
        std::int64_t revision;
        std::string json;
    };

    /// The cache file into the model, then the raw holder; a text that fails to rebuild the
    /// model changes neither. util::AssertionErrorException "Failed to parse." when the file
    /// holds no such message.
    static void readCache(Holder& holder, const std::string& path)
    {
        const cachefile::UnpackedMessage unpacked =
            cachefile::read(path, *Descriptor, "Failed to parse.");
        apply(holder, build(*reinterpret_cast<const Message*>(unpacked.get())));
    }
    static std::int64_t revision(const Holder& holder)
    {
        const util::LockedScope<RawJsonConfiguration> raw(holder.raw);
        return raw->revision;
    }
    static Value build(const Message& message)
    {
        return {message.revision, message.json != nullptr ? message.json : ""};
    }
    static std::int64_t revisionOf(const Value& value) noexcept { return value.revision; }
    static void save(const std::string& path, const Message& message)
    {
        cachefile::write(path, message.base);
    }
    /// Rebuilds the model from the text, then replaces the raw holder's values. The rebuild's
    /// exceptions pass on; it throws only before it changed the model, and the raw holder then
    /// keeps the text the model was built from.
    static void apply(Holder& holder, const Value& value)
    {
        {
            const util::LockedScope<GuardedModel<Model>> model(holder.model);
            Rebuild(value.json, model->model);
        }
        const util::LockedScope<RawJsonConfiguration> raw(holder.raw);
        raw->revision = value.revision;
        raw->json = value.json;
    }
};

/// The Mobile RUM configuration: "/mobileRUMConfiguration", change bit 32.
struct MobileRumKind
    : JsonModelKind<Protocols__Messages__Configuration__MobileRUMConfiguration,
                    &protocols__messages__configuration__mobile_rumconfiguration__descriptor,
                    MobileRumConfig, rebuildMobileRumModel> {
    static const CachedKindDescription description;
    static const Message* in(const cachedkinds::Response& response) noexcept;
};

/// The UEM volatile settings: "/uemVolatileSettings", change bit 128.
struct UemVolatileSettingsKind
    : JsonModelKind<Protocols__Messages__Configuration__UemVolatileSettings,
                    &protocols__messages__configuration__uem_volatile_settings__descriptor,
                    UemVolatileSettingsModel, rebuildVolatileSettings> {
    static const CachedKindDescription description;
    static const Message* in(const cachedkinds::Response& response) noexcept;
};

} // namespace agent::configuration
