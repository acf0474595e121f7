/*
 * The library's own store: when the OS agent placed none in this process, the library creates
 * one in an anonymous private mapping behind a read-only guard page, the shape by which
 * discovery finds it again (also from another process).
 */
#ifndef ZARUDAZUZIDAVAZIR_IPS2_STORE_H
#define ZARUDAZUZIDAVAZIR_IPS2_STORE_H

#include <zarudazuzidavazir/ips2/Accessor.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The whole mapping (guard page and store) and the store behind the guard page. */
typedef struct ips2_mapping {
    void* address;
    size_t size;
    void* store_address;
    size_t store_size;
} ips2_mapping;

#define IPS2_MAPPING_SIZE 0x102000u
#define IPS2_GUARD_PAGE_SIZE 4096u

/* Flags of ips2_store_init_0. */
#define IPS2_STORE_INIT_LOOK_FOR_EXISTING 0x1u
#define IPS2_STORE_INIT_CONNECT_TO_EXISTING 0x2u

/* 22 when the mapping fails, 23 when the guard page cannot be protected. */
int ips2_mapping_create(ips2_mapping* out_mapping);
void ips2_mapping_destroy(ips2_mapping* mapping);

/* Sets up the own store once: 0 when it exists already; with LOOK_FOR_EXISTING an existing
 * store of the process is connected to (CONNECT_TO_EXISTING) or refused with 2; otherwise a
 * new store of the version is created. Called at agent start-up, before other threads use it. */
int ips2_store_init_0(uint64_t version, uint32_t flags);
/* Format 3, looking for and connecting to an existing store. */
int ips2_store_init(void);
void ips2_own_store_close(void);
/* The own store's base and accessible size; null and 0 when there is none. */
void* ips2_get_own_store(uint32_t* out_size);
/* The own accessor (writable), or null when there is no own store. */
ips2_accessor* ips2_get_own_accessor(void);

#ifdef __cplusplus
}
#endif

#endif
