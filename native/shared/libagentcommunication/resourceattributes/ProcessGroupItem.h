#pragma once

#include <protocols/global/Enumerations.pb-c.h>
#include <util/ProcessGroupIdResult.h>

namespace resourceattributes {

/// The kind of container orchestration the process runs in, from the items of its
/// process-group result: Service Fabric, Spring Apps with a pod, and any serverless instance
/// item first, then a Kubernetes pod, a Cloud Foundry application, a plain container. The
/// deciding item goes to *item when item is given (null for none); it points into `result`.
Protocols__Global__CONTAINERORCHESTRATIONTYPE findProcessGroupItem(
    const util::ProcessGroupIdResult& result, const PgIdItem** item = nullptr);

} // namespace resourceattributes
