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

/// Derives the sampling key and service kind of a new root path from one context and notifies
/// the context's controller. An empty result means that the context gives no decision (the
/// caller goes on with its next context, finally the method-only one).
class PathAnalyzer {
public:
    NotifyResult analyze(Correlation& correlation, const PathAnalyzerContext& context) const;

private:
    NotifyResult analyzeMethodOnly(Correlation& correlation,
                                   const PathAnalyzerContext& context) const;
    NotifyResult analyzeCustomService(Correlation& correlation,
                                      const PathAnalyzerContext& context) const;
};

} // namespace correlation::sampling
