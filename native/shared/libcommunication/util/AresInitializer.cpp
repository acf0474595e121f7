#include <util/AresInitializer.h>

#include <util/CAresException.h>

#include <zq/refinit.h>

#include <ares.h>

namespace util {

namespace {

zq_refinit g_aresUsers = 0;

int initializeAres(void* arg)
{
    int* status = static_cast<int*>(arg);
    *status = ares_library_init(ARES_LIB_INIT_ALL);
    return *status == ARES_SUCCESS ? 1 : 0;
}

void cleanupAres(void*)
{
    ares_library_cleanup();
}

} // namespace

AresInitializer::AresInitializer()
{
    int initStatus = ARES_SUCCESS;
    const zq_RefinitResult result = zq_refinit_acquire(&g_aresUsers, initializeAres, &initStatus);
    int status = ARES_SUCCESS;
    if (result.ran) {
        status = initStatus;
    } else if (result.code < 0) {
        status = ARES_ENOMEM;
    }
    if (status != ARES_SUCCESS) {
        UTIL_THROW(CAresException(ares_strerror(status)));
    }
}

AresInitializer::~AresInitializer()
{
    zq_refinit_release(&g_aresUsers, cleanupAres, nullptr);
}

} // namespace util
