#pragma once

// The CUSTOM_PROPERTIES messages of the process group: the technologies the process uses, and
// the tags and metadata taken from the environment, the configuration and the platform the
// process runs on (Cloud Foundry, Kubernetes, Google Compute Engine, App Engine).

#include <agent/ProcessGroupTechnology.h>
#include <agent/communication/Message.h>
#include <util/AtomicOnce.h>
#include <util/RuntimeProperty.h>

#include <customprops/CustomProperties.pb-c.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct ProcessGroupIdResult;

namespace util {
class Log;
} // namespace util

namespace agent::customprops {

/// Tags, labels, annotations and metadata by key, in key order.
using KeyValueMap = std::map<std::string, std::string>;

/// Tag and metadata values up to this many bytes are sent whole.
inline constexpr std::size_t VALUE_LIMIT = 4096;

/// A tag or metadata value as it is sent: whole up to VALUE_LIMIT bytes; a longer one is cut to
/// its first VALUE_LIMIT UTF-8 characters, and earlier where the bytes stop being UTF-8 (a 0xFF
/// byte, a continuation byte where a character starts, a lead byte of more than four bytes, a
/// sequence the rest cannot complete).
std::string_view cutValue(std::string_view value) noexcept;

/// The environment tags of a TAGS text: entries split at blanks, each at its first "=" into
/// key and value (no "=": an empty value; a lone "=" adds nothing); the first value of a key
/// wins.
KeyValueMap parseEnvironmentTags(const std::string& text);

/// Where the builder reads the labels of the platform the process runs on. The defaults are
/// the platform layer's readers; tests put fakes in, so that nothing waits on the network.
struct PlatformLabelReaders {
    /// The Cloud Foundry application's labels and annotations; throws when they cannot be read.
    std::function<void(KeyValueMap& labels, KeyValueMap& annotations)> cloudFoundry;
    /// The labels and annotations of the pod with the full name (null: none known); throws
    /// when they cannot be read.
    std::function<void(const std::atomic_bool& abort, const char* podName, KeyValueMap& labels,
                       KeyValueMap& annotations)>
        kubernetes;
    /// The Google Compute Engine instance's network tags and attributes; false when the
    /// metadata host cannot be found. The log is null unless the debug switch is on.
    std::function<bool(const std::atomic_bool& abort, util::Log* log,
                       std::vector<std::string>& tags, KeyValueMap& attributes)>
        googleComputeEngine;
};

/// The platform layer's readers.
PlatformLabelReaders platformLabelReaders();

/// Builds the CUSTOM_PROPERTIES messages. The environment tags and the Cloud Foundry labels
/// and annotations are read once, at construction; the platform's other labels at each
/// addCustomProperties. Not for concurrent use of addCustomProperties (one periodic task).
class CustomPropertiesMsgBuilder {
public:
    using MessagePointer = communication::UnpackedMessagePointer<Customprops__CustomProperties>;

    /// Reads TAGS (with the agent's prefixes) and the application attributes, then the Cloud
    /// Foundry labels and annotations (a failure leaves what was read). The result is the
    /// process's, which outlives the builder; null counts as a result with no ids or inputs.
    CustomPropertiesMsgBuilder(const ::ProcessGroupIdResult* processGroupIdResult, util::Log* log,
                               PlatformLabelReaders readers = platformLabelReaders());

    CustomPropertiesMsgBuilder(const CustomPropertiesMsgBuilder&) = delete;
    CustomPropertiesMsgBuilder& operator=(const CustomPropertiesMsgBuilder&) = delete;

    /// Attaches the log, the configured custom properties and the debug-log switch
    /// (debugLogCustomPropertiesNative).
    void init(util::Log* log, KeyValueMap customProperties, util::RuntimeBooleanProperty debugLog);

    /// A message with one group for the process group instance holding the technologies in
    /// their order. OutOfMessageBuffersException when the allocator refuses (nothing stays
    /// allocated).
    Customprops__CustomProperties*
    createProcessGroupTechnologies(communication::MessageAllocator& allocator,
                                   const std::vector<ProcessGroupTechnology>& technologies) const;

    /// The message (created when it is empty and there is something to add) with the tags and
    /// metadata added; empty when there is nothing to add to an empty message. A failure to
    /// read the platform's labels is logged, and what was read is sent.
    /// OutOfMessageBuffersException when the allocator refuses: the message is freed then.
    MessagePointer addCustomProperties(communication::MessageAllocator& allocator,
                                       MessagePointer message);

    /// Set when the path agent shuts down; aborts a platform request under way.
    void setShutDown() noexcept { m_shutDown.store(true); }
    bool isShutDown() const noexcept { return m_shutDown.load(); }

    void setPlatformLabelReaders(PlatformLabelReaders readers) { m_readers = std::move(readers); }

    const KeyValueMap& getEnvironmentTags() const noexcept { return m_environmentTags; }
    const KeyValueMap& getCloudFoundryLabels() const noexcept { return m_cloudFoundryLabels; }
    const KeyValueMap& getCloudFoundryAnnotations() const noexcept
    {
        return m_cloudFoundryAnnotations;
    }

private:
    struct PlatformLabels;

    PlatformLabels readPlatformLabels();
    void logReadFailure(const std::string& text);

    std::atomic_bool m_shutDown{false};
    const ::ProcessGroupIdResult* m_processGroupIdResult;
    util::AtomicOnce m_readFailureLogged;
    util::Log* m_log;
    util::RuntimeBooleanProperty m_debugLog;
    KeyValueMap m_environmentTags;
    KeyValueMap m_cloudFoundryLabels;
    KeyValueMap m_cloudFoundryAnnotations;
    KeyValueMap m_customProperties;
    PlatformLabelReaders m_readers;
};

} // namespace agent::customprops
