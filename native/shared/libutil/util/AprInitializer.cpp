#include <util/AprInitializer.h>

#include <util/AprException.h>

#include <zq/refinit.h>

#include <apr_general.h>

namespace util {

namespace {

// Zero in static storage: usable by initialisers that run before main.
zq_refinit g_aprUsers = 0;

int initializeApr(void* arg)
{
    apr_status_t* status = static_cast<apr_status_t*>(arg);
    *status = apr_initialize();
    // A failure leaves the word uninitialised so that the next user tries again.
    return *status == APR_SUCCESS ? 1 : 0;
}

void terminateApr(void*)
{
    apr_terminate();
}

} // namespace

AprInitializer::AprInitializer()
{
    apr_status_t initStatus = APR_SUCCESS;
    const zq_RefinitResult result = zq_refinit_acquire(&g_aprUsers, initializeApr, &initStatus);
    apr_status_t status = APR_SUCCESS;
    if (result.ran) {
        status = initStatus;
    } else if (result.code < 0) {
        status = APR_EGENERAL;
    }
    if (status != APR_SUCCESS) {
        UTIL_THROW(AprException(status));
    }
}

AprInitializer::~AprInitializer()
{
    zq_refinit_release(&g_aprUsers, terminateApr, nullptr);
}

} // namespace util
