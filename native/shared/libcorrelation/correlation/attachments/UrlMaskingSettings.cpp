/*
 * Registers the annotated-masking flag with the runtime config; the other settings keep their
 * in-class defaults.
 */
#include <correlation/attachments/UrlMaskingSettings.h>

#include <util/RuntimeConfig.h>

namespace correlation {

UrlMaskingSettings::UrlMaskingSettings(util::RuntimeConfig& config)
    : annotatedMasking(config.registerBooleanProperty({"optionEnableAnnotatedMaskingNative", true}))
{
}

} // namespace correlation
