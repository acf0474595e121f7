/*
 * Hashes of the plain-C layer whose results must not depend on the C library, the process or
 * the host: identifiers derived from them are compared across processes and reported.
 *
 * The komihash functions reproduce the published komihash 64-bit hash bit for bit; the stream
 * gives the same value as hashing the concatenation of everything fed to it at once.
 */
#ifndef ZQ_HASH_H
#define ZQ_HASH_H

#include <zq/cdefs.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

ZQ_BEGIN_DECLS

#define ZQ_KOMIHASH_BUFFER_SIZE 768

/* Streamed komihash; set it up with zq_komihash_init. */
typedef struct zq_KomihashState {
    uint8_t buffer[ZQ_KOMIHASH_BUFFER_SIZE]; /* input not yet hashed */
    uint64_t lanes[8]; /* the seed until block hashing starts, then the lanes */
    size_t fill;       /* bytes in buffer */
    bool hashing;      /* block hashing has started */
} zq_KomihashState;

/* komihash of one message. */
uint64_t zq_komihash(const void* data, size_t length, uint64_t seed);

void zq_komihash_init(zq_KomihashState* state, uint64_t seed);
void zq_komihash_update(zq_KomihashState* state, const void* data, size_t length);
/* The hash of everything fed so far; the state is left as it is. */
uint64_t zq_komihash_final(zq_KomihashState* state);

/*
 * komihash (seed 0) of the label, the label's length (32-bit little endian), the value (64-bit
 * little endian) and then each string of the NULL-terminated array with its length (32-bit
 * little endian). The lengths keep concatenations apart. A null label counts as empty; a null
 * array as an empty one.
 */
uint64_t zq_hash_labelled(const char* label, uint64_t value, const char* const* strings);

/* Mixes value into seed: the 64-bit hash-combine step of MurmurHash2 (ids of the grouping
 * code depend on it). */
uint64_t zq_hashCombine(uint64_t seed, uint64_t value);

ZQ_END_DECLS

#endif
