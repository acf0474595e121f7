#pragma once

// Tracing cores on the test collaborators for the benchmarks: a bare one, whose options a
// benchmark may set first, and one with a started path and an attachment of the given kind for
// its next node.

#include <CorrelationTestSupport.h>
#include <correlation/Correlation.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <util/NoLog.h>
#include <util/RuntimeConfig.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace benchsupport {

struct CorrelationCore : correlationtest::CorrelationCollaborators {
    explicit CorrelationCore(const std::function<void(util::RuntimeConfig&)>& configure = {})
    {
        if (configure) {
            configure(config);
        }
        core = build(config, correlation::CorrelationStartupConfig{}, log);
    }
    util::RuntimeConfig config;
    util::NoLog log;
    std::unique_ptr<correlation::Correlation> core;
};

struct PathCore : CorrelationCore {
    explicit PathCore(std::int32_t attachmentType)
    {
        correlation::SubPathUniquePtr owned = core->allocateSubPath();
        owned->setTagId(core->nextTagId());
        owned->start(*core, correlation::SubPath::Type::PATH, {});
        path = core->accessor().startPathProcessing(*core, 0, owned, false);
        attachment = core->getAttachment(path, 0, attachmentType,
                                         correlation::Correlation::ATTACHMENT_OF_NEXT_NODE, 0);
    }
    correlation::HTrelline path = 0;
    correlation::HAttachment attachment = 0;
};

} // namespace benchsupport
