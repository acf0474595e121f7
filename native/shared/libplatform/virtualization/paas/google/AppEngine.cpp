#include <virtualization/paas/google/AppEngine.h>

#include <virtualization/detail/Numbers.h>

#include <util/Environment.h>

namespace virtualization::paas::google::appengine {

bool isAppEngine()
{
    for (const char* name :
         {"GAE_INSTANCE", "GAE_MEMORY_MB", "GAE_SERVICE", "GAE_VERSION", "GOOGLE_CLOUD_PROJECT"}) {
        if (util::getenv(name) == nullptr) {
            return false;
        }
    }
    return true;
}

std::uint64_t getMemoryMB()
{
    const char* text = util::getenv("GAE_MEMORY_MB");
    return text != nullptr ? virtualization::detail::parseUnsignedPrefix(text).value : 0;
}

cf::KeyValuePairs getMetadata()
{
    cf::KeyValuePairs metadata;
    for (const char* name :
         {"GAE_INSTANCE", "GAE_SERVICE", "GAE_VERSION", "GOOGLE_CLOUD_PROJECT"}) {
        if (const char* value = util::getenv(name)) {
            metadata[name] = value;
        }
    }
    return metadata;
}

} // namespace virtualization::paas::google::appengine
