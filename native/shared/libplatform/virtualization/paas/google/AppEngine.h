#pragma once

#include <virtualization/paas/cf/KeyValuePairs.h>

#include <cstdint>

namespace virtualization::paas::google::appengine {

/// GAE_INSTANCE, GAE_MEMORY_MB, GAE_SERVICE, GAE_VERSION and GOOGLE_CLOUD_PROJECT are all set
/// (any value).
bool isAppEngine();
/// The leading decimal number of GAE_MEMORY_MB; 0 when unset, without digits or too large.
std::uint64_t getMemoryMB();
/// GAE_INSTANCE, GAE_SERVICE, GAE_VERSION and GOOGLE_CLOUD_PROJECT by name, those that are set.
cf::KeyValuePairs getMetadata();

} // namespace virtualization::paas::google::appengine
