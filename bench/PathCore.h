#pragma once

// A tracing core on the test collaborators with one started path and an attachment of the
// given kind for its next node, for the benchmarks that go through the core's API.

#include <CorrelationTestSupport.h>
#include <correlation/Correlation.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <util/NoLog.h>
#include <util/RuntimeConfig.h>

#include <cstdint>
#include <memory>

namespace benchsupport {

struct PathCore : correlationtest::CorrelationCollaborators {
    explicit PathCore(std::int32_t attachmentType)
    {
        core = build(config, correlation::CorrelationStartupConfig{}, log);
        correlation::SubPathUniquePtr owned = core->allocateSubPath();
        owned->setTagId(core->nextTagId());
        owned->start(*core, correlation::SubPath::Type::PATH, {});
        path = core->accessor().startPathProcessing(*core, 0, owned, false);
        attachment = core->getAttachment(path, 0, attachmentType,
                                         correlation::Correlation::ATTACHMENT_OF_NEXT_NODE, 0);
    }
    util::RuntimeConfig config;
    util::NoLog log;
    std::unique_ptr<correlation::Correlation> core;
    correlation::HTrelline path = 0;
    correlation::HAttachment attachment = 0;
};

} // namespace benchsupport
