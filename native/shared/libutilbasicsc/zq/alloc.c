#include <zq/alloc.h>

#include <stdlib.h>
#include <string.h>

static _Thread_local bool t_allocFailed;

void* zq_note_alloc(void* pointer)
{
    if (pointer == NULL) {
        t_allocFailed = true;
    }
    return pointer;
}

void* zq_note_map(void* pointer)
{
    if (pointer == (void*)-1) {
        t_allocFailed = true;
    }
    return pointer;
}

bool zq_alloc_failed(void)
{
    return t_allocFailed;
}

void zq_alloc_clearFailed(void)
{
    t_allocFailed = false;
}

void* zq_malloc(size_t size)
{
    return zq_note_alloc(malloc(size));
}

void zq_free(void* memory)
{
    free(memory);
}

static void* defaultAlloc(size_t size, void* user)
{
    (void)user;
    return zq_malloc(size);
}

static void defaultRelease(void* memory, void* user)
{
    (void)user;
    zq_free(memory);
}

void zq_allocator_default(zq_Allocator* allocator)
{
    allocator->alloc = defaultAlloc;
    allocator->release = defaultRelease;
    allocator->user = NULL;
}

char* zq_strdup_with(const char* text, zq_Allocator allocator)
{
    const size_t size = strlen(text) + 1;
    char* copy = (char*)allocator.alloc(size, allocator.user);
    if (copy != NULL) {
        memcpy(copy, text, size);
    }
    return copy;
}
