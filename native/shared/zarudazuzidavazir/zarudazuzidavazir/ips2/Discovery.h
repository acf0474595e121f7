/*
 * Finding the in-process store in a process: a scan of its memory map for the store's shape
 * (a read-only page of at least 4 KiB directly before a read-write mapping of at least the
 * store's size) and magic, the OS agent's exported getter in the own process, and the memory
 * file opened at the store. Another process whose memory file cannot be read is attached with
 * ptrace when the OS agent's process configuration enables it.
 */
#ifndef ZARUDAZUZIDAVAZIR_IPS2_DISCOVERY_H
#define ZARUDAZUZIDAVAZIR_IPS2_DISCOVERY_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IPS2_DISCOVERY_FLAG_LINUX_FORCE_PTRACE 4u

typedef struct ips2_discovery_result {
    uint64_t address;
    uint64_t size;
    FILE* mem_file;
    int64_t mem_file_offset;
    int ptrace_attached;
    /* A shared mapping with the store copied by a helper process; null when not used. */
    void* buffer;
    size_t buffer_size;
} ips2_discovery_result;

/* Status of searchMMapStartAddress. */
enum { IPS2_MMAP_FOUND = 0, IPS2_MMAP_NOT_FOUND = 1, IPS2_MMAP_ERROR = 2 };

typedef struct ips2_mmap_search {
    int status;
    int error;
    const char* message; /* a static text */
    uint64_t address;
    uint64_t size;
} ips2_mmap_search;

/* True with *out_result set (its mem_file open at the store), or false with *out_result null. */
bool tryInitReading(int pid, ips2_discovery_result** out_result, uint32_t flags);
void ips2_discovery_result_free(int pid, ips2_discovery_result* result);

/* The scan of the process's memory map; the status also in the return value. */
int searchMMapStartAddress(int pid, ips2_mmap_search* result);
FILE* openProcMemFile(int pid);
bool openMemFileAt(int pid, ips2_discovery_result* result, uint64_t address);

/* The store's address in this process from the OS agent's getter (or the test hook, or the own
 * store), proven readable; null when there is none. */
void* ips2_internal_search_base_pointer_in_proc(void);

#ifdef __cplusplus
}
#endif

#endif
