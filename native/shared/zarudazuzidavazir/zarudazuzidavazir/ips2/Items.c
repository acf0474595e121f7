#include <zarudazuzidavazir/ips2/Items.h>

#include <zarudazuzidavazir/ips2/FormatHandler.h>
#include <zarudazuzidavazir/ips2/Log.h>

#include <stdlib.h>
#include <string.h>

const ips2_allocator ips2_default_allocator = {malloc, free};

int ips2_accessor_create_for_current_process(ips2_accessor** out, int writable)
{
    if (out == NULL) {
        IPS2_NULL_PARAMETER("out_accessor_ptr");
        return IPS2_ERR_NULL_PARAMETER;
    }
    *out = NULL;
    ips2_accessor* accessor = calloc(1, sizeof *accessor);
    if (accessor == NULL) {
        IPS2_WARN("out of memory (%zu)", sizeof *accessor);
        return IPS2_ERR_OUT_OF_MEMORY;
    }
    const int result = ips2_accessor_init_for_current_process(accessor, writable);
    if (result != IPS2_OK) {
        free(accessor);
        return result;
    }
    *out = accessor;
    return IPS2_OK;
}

void ips2_accessor_destroy(ips2_accessor* accessor)
{
    if (accessor != NULL) {
        ips2_accessor_close(accessor);
        free(accessor);
    }
}

int ips2_accessor_get_blob_alloc(const ips2_accessor* accessor, uint32_t key, uint32_t index,
                                 char** out_buffer, size_t* out_length,
                                 const ips2_allocator* allocator)
{
    if (out_buffer != NULL) {
        *out_buffer = NULL;
    }
    if (out_length != NULL) {
        *out_length = 0;
    }
    if (accessor == NULL || out_buffer == NULL || out_length == NULL || allocator == NULL ||
        allocator->allocate == NULL) {
        return IPS2_ERR_NULL_PARAMETER;
    }
    if (!ips2_accessor_is_initialized(accessor) || accessor->format_handler == NULL) {
        return IPS2_ERR_NOT_INITIALIZED;
    }
    void* data = NULL;
    uint32_t length = 0;
    const int result =
        accessor->format_handler->get_blob_ptr(accessor, key, index, 0, &data, &length);
    if (result != IPS2_OK) {
        return result;
    }
    if (length == UINT32_MAX) {
        return IPS2_ERR_INTERNAL;
    }
    char* buffer = allocator->allocate((size_t)length + 1);
    if (buffer == NULL) {
        return IPS2_ERR_OUT_OF_MEMORY;
    }
    if (length > 0) {
        memcpy(buffer, data, length);
    }
    buffer[length] = '\0';
    *out_buffer = buffer;
    *out_length = length;
    return IPS2_OK;
}
