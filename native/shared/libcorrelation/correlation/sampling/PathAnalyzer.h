#pragma once

#include <correlation/sampling/Entry.h>

#include <util/HashableString.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace correlation {
class Attachment;
class Correlation;
class SubPath;
} // namespace correlation

namespace correlation::sampling {

class SamplingController;

/// One question to the path analyzer about a new root path: the first node's attachment of one
/// kind, a custom service id, or nothing but the entered method.
struct PathAnalyzerContext {
    /// The attachment type id of the method-only question.
    static constexpr std::int32_t NO_ATTACHMENT = static_cast<std::int32_t>(0x80000000u);
    static constexpr std::int32_t ATTACHMENT_CUSTOMSERVICE_ID = 33;

    SubPath* subPath = nullptr;
    std::uint64_t methodId = 0;
    std::int32_t attachmentId = NO_ATTACHMENT;
    Attachment* attachment = nullptr;
    std::shared_ptr<Attachment> attachmentReference;
    std::optional<util::HashableString> customServiceId;
    SamplingController* controller = nullptr;
};

// The analyzer's tasks: each derives the key of one kind of context and notifies the context's
// controller. Tasks with an attachment hold its spin word from before the key is read until
// notify returned. Names for the adaptive-sampling log are built only while
// "debugLogAdaptiveSamplingNative" is on.

/// Any kind that keys itself (getSamplingKey with the correlation): named by its name and text.
struct GenericAnalyzerTask {
    static NotifyResult analyze(Correlation& correlation, const PathAnalyzerContext& context,
                                AnalyzerType type);
};
/// The incoming web request: its URL key, named by the matched rule, "Resource" or its URI.
struct WebRequestAnalyzerTask {
    static NotifyResult analyze(Correlation& correlation, const PathAnalyzerContext& context);
};
/// The outgoing web request a path starts with, named as the incoming one.
struct ClientWebRequestAnalyzerTask {
    static NotifyResult analyze(Correlation& correlation, const PathAnalyzerContext& context);
};
/// A served RMI call: its key combined with the entered method.
struct RmiServiceAnalyzerTask {
    static NotifyResult analyze(Correlation& correlation, const PathAnalyzerContext& context);
};
/// A served remote call while RPC sampling rules exist: the rule's key or the call's own.
struct RpcAnalyzerTask {
    static NotifyResult analyze(Correlation& correlation, const PathAnalyzerContext& context);
};
/// A custom service: the id's hash (else the custom-service attachment's key) combined with
/// the entered method.
struct CustomServiceAnalyzerTask {
    static NotifyResult analyze(Correlation& correlation, const PathAnalyzerContext& context);
};
/// The entered method alone.
struct MethodOnlyAnalyzerTask {
    static NotifyResult analyze(Correlation& correlation, const PathAnalyzerContext& context);
};

/// Derives the sampling key and service kind of a new root path from one context and notifies
/// the context's controller. An empty result means that the context gives no decision (the
/// caller goes on with its next context, finally the method-only one). A task that throws is
/// logged (warning limiter) and gives the empty result.
class PathAnalyzer {
public:
    NotifyResult analyze(Correlation& correlation, const PathAnalyzerContext& context) const;

private:
    static NotifyResult dispatch(Correlation& correlation, const PathAnalyzerContext& context);
};

} // namespace correlation::sampling
