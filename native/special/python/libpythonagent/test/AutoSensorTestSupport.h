#pragma once

// Paths whose current node takes autosensor samples, and what such a node holds, for the
// tests of the autosensor and of the sampling cycle.

#include <CorrelationTestSupport.h>

#include <correlation/Correlation.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/AutosensorAttachment.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <gtest/gtest.h>

#include <memory>

namespace autosensortest {

/// A path with one open method node.
inline correlation::HTrelline pathWithOpenNode(correlation::Correlation& core)
{
    const correlation::HTrelline h = correlationtest::startPlainPath(core);
    correlation::MethodNodeParameter p;
    p.serialNo = core.nextNodeSerialNo();
    p.methodId = 5;
    p.cpuTime = -1000;
    EXPECT_TRUE(core.methodEnter(h, p, false));
    return h;
}

/// The autosensor attachment of the path's current node, or null.
inline std::shared_ptr<correlation::AutosensorAttachment>
currentNodeSamples(correlation::Correlation& core, correlation::HTrelline h)
{
    correlation::PathAccessGuard guard;
    correlation::SubPath* path = core.accessor().accessPath(core, h, guard, "test");
    if (path == nullptr || path->currentNode() == nullptr) {
        return nullptr;
    }
    return std::dynamic_pointer_cast<correlation::AutosensorAttachment>(
        path->currentNode()->getAttachment(correlation::attachmenttype::AUTOSENSOR));
}

} // namespace autosensortest
