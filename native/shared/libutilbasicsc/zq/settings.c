#include <zq/settings.h>

#include <stdlib.h>

static zq_GetenvFn s_lookup;

const char* zq_settings_getenv(const char* name)
{
    const zq_GetenvFn lookup = __atomic_load_n(&s_lookup, __ATOMIC_ACQUIRE);
    return lookup != NULL ? lookup(name) : getenv(name);
}

void zq_settings_setGetenv(zq_GetenvFn lookup)
{
    __atomic_store_n(&s_lookup, lookup, __ATOMIC_RELEASE);
}
