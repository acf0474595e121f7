#include <zarudazuzidavazir/ips2/Store.h>

#include <zarudazuzidavazir/ips2/Discovery.h>
#include <zarudazuzidavazir/ips2/Log.h>

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static ips2_accessor g_ownAccessor;
static ips2_mapping g_ownMapping;

int ips2_mapping_create(ips2_mapping* out_mapping)
{
    if (out_mapping == NULL) {
        IPS2_NULL_PARAMETER("out_mapping");
        return IPS2_ERR_NULL_PARAMETER;
    }
    memset(out_mapping, 0, sizeof *out_mapping);
    void* address =
        mmap(NULL, IPS2_MAPPING_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) {
        IPS2_LOG(ZQ_LOG_ERROR, "failed to create inproc store: sc_mmap failed (%d)", errno);
        return IPS2_ERR_MMAP_FAILED;
    }
    /* The read-only page in front of the store gives discovery the shape it looks for. */
    if (mprotect(address, IPS2_GUARD_PAGE_SIZE, PROT_READ) != 0) {
        IPS2_LOG(ZQ_LOG_ERROR, "failed to create inproc store: sc_mprotect failed (%d)", errno);
        munmap(address, IPS2_MAPPING_SIZE);
        return IPS2_ERR_MPROTECT_FAILED;
    }
    out_mapping->address = address;
    out_mapping->size = IPS2_MAPPING_SIZE;
    out_mapping->store_address = (uint8_t*)address + IPS2_GUARD_PAGE_SIZE;
    out_mapping->store_size = IPS2_STORE_SIZE;
    return IPS2_OK;
}

void ips2_mapping_destroy(ips2_mapping* mapping)
{
    if (mapping == NULL) {
        return;
    }
    if (mapping->address != NULL && munmap(mapping->address, mapping->size) != 0) {
        IPS2_LOG(ZQ_LOG_ERROR, "munmap failed (error %i)", errno);
    }
    memset(mapping, 0, sizeof *mapping);
}

void* ips2_get_own_store(uint32_t* out_size)
{
    const int open = ips2_accessor_is_initialized(&g_ownAccessor);
    if (out_size != NULL) {
        *out_size = open ? g_ownAccessor.accessible_size : 0;
    }
    return open ? g_ownAccessor.base : NULL;
}

ips2_accessor* ips2_get_own_accessor(void)
{
    return ips2_accessor_is_initialized(&g_ownAccessor) ? &g_ownAccessor : NULL;
}

void ips2_own_store_close(void)
{
    ips2_accessor_close(&g_ownAccessor);
    ips2_mapping_destroy(&g_ownMapping);
}

int ips2_store_init_0(uint64_t version, uint32_t flags)
{
    static const char name[] = "my_store_init_0";
    if (ips2_accessor_is_initialized(&g_ownAccessor)) {
        return IPS2_OK;
    }
    int rc;
    if ((flags & IPS2_STORE_INIT_LOOK_FOR_EXISTING) != 0) {
        ips2_discovery_result* result = NULL;
        if (tryInitReading(getpid(), &result, 0)) {
            void* base = (void*)(uintptr_t)result->address;
            const uint64_t size = result->size;
            ips2_discovery_result_free(getpid(), result);
            if ((flags & IPS2_STORE_INIT_CONNECT_TO_EXISTING) == 0) {
                IPS2_LOG_AS(ZQ_LOG_WARNING, name, "%s", "inproc store already exists");
                return IPS2_ERR_STORE_EXISTS;
            }
            IPS2_LOG_AS(ZQ_LOG_INFO, name, "%s", "connecting to existing inproc store...");
            rc = ips2_accessor_init_with_store_memory(&g_ownAccessor, base, size, 1);
            if (rc != IPS2_OK) {
                ips2_own_store_close();
            }
            return rc;
        }
        IPS2_LOG_AS(ZQ_LOG_INFO, name, "%s", "no inproc store found in current process");
    }
    IPS2_LOG_AS(ZQ_LOG_INFO, name, "%s", "creating inproc store...");
    rc = ips2_mapping_create(&g_ownMapping);
    if (rc == IPS2_OK) {
        rc = ips2_accessor_init_new_store(&g_ownAccessor, g_ownMapping.store_address,
                                          g_ownMapping.store_size, version);
    }
    if (rc != IPS2_OK) {
        ips2_own_store_close();
    }
    return rc;
}

int ips2_store_init(void)
{
    return ips2_store_init_0(3, IPS2_STORE_INIT_LOOK_FOR_EXISTING |
                                    IPS2_STORE_INIT_CONNECT_TO_EXISTING | 0x4u);
}
