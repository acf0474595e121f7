#include <zq/hash.h>

#include <string.h>

__extension__ typedef unsigned __int128 Uint128;

static inline uint64_t loadLe64(const uint8_t* p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

/* The last length (< 8) bytes of a message, little endian, with a one bit right above them. */
static inline uint64_t loadTailPadded(const uint8_t* p, size_t length)
{
    uint64_t v = (uint64_t)1 << (8 * length);
    for (size_t i = 0; i < length; ++i) {
        v |= (uint64_t)p[i] << (8 * i);
    }
    return v;
}

static inline void multiply128(uint64_t u, uint64_t v, uint64_t* low, uint64_t* high)
{
    const Uint128 product = (Uint128)u * v;
    *low = (uint64_t)product;
    *high = (uint64_t)(product >> 64);
}

/* The seeds start from the first mantissa bits of pi. */
#define INITIAL_SEED1 0x243F6A8885A308D3ULL
#define INITIAL_SEED2 0x13198A2E03707344ULL
#define INITIAL_SEED3 0xA4093822299F31D0ULL
#define INITIAL_SEED4 0x082EFA98EC4E6C89ULL
#define INITIAL_SEED5 0x452821E638D01377ULL
#define INITIAL_SEED6 0xBE5466CF34E90C6CULL
#define INITIAL_SEED7 0xC0AC29B7C97C50DDULL
#define INITIAL_SEED8 0x3F84D5B5B5470917ULL

typedef struct Seeds {
    uint64_t s[8]; /* Seed1 ... Seed8 */
} Seeds;

static inline void round2(uint64_t* seed1, uint64_t* seed5)
{
    uint64_t high;
    multiply128(*seed1, *seed5, seed1, &high);
    *seed5 += high;
    *seed1 ^= *seed5;
}

static inline void start(uint64_t seed, uint64_t* seed1, uint64_t* seed5)
{
    *seed1 = INITIAL_SEED1 ^ (seed & 0x5555555555555555ULL);
    *seed5 = INITIAL_SEED5 ^ (seed & 0xAAAAAAAAAAAAAAAAULL);
    round2(seed1, seed5);
}

static inline void hash16(const uint8_t* p, uint64_t* seed1, uint64_t* seed5)
{
    uint64_t high;
    multiply128(*seed1 ^ loadLe64(p), *seed5 ^ loadLe64(p + 8), seed1, &high);
    *seed5 += high;
    *seed1 ^= *seed5;
}

static inline uint64_t finish(uint64_t r1, uint64_t r2, uint64_t seed1, uint64_t seed5)
{
    uint64_t high;
    multiply128(r1, r2, &seed1, &high);
    seed5 += high;
    seed1 ^= seed5;
    round2(&seed1, &seed5);
    return seed1;
}

/* The 64-byte blocks of p while at least one is left; returns the bytes consumed. */
static size_t hashBlocks(Seeds* seeds, const uint8_t* p, size_t length)
{
    uint64_t* s = seeds->s;
    size_t done = 0;
    for (; length - done > 63; done += 64) {
        const uint8_t* b = p + done;
        multiply128(s[0] ^ loadLe64(b), s[4] ^ loadLe64(b + 32), &s[0], &s[4]);
        multiply128(s[1] ^ loadLe64(b + 8), s[5] ^ loadLe64(b + 40), &s[1], &s[5]);
        multiply128(s[2] ^ loadLe64(b + 16), s[6] ^ loadLe64(b + 48), &s[2], &s[6]);
        multiply128(s[3] ^ loadLe64(b + 24), s[7] ^ loadLe64(b + 56), &s[3], &s[7]);
        s[1] += s[4];
        s[2] += s[5];
        s[3] += s[6];
        s[0] += s[7];
        s[4] ^= s[0];
        s[5] ^= s[1];
        s[6] ^= s[2];
        s[7] ^= s[3];
    }
    return done;
}

static void startBlocks(Seeds* seeds, uint64_t seed)
{
    uint64_t* s = seeds->s;
    start(seed, &s[0], &s[4]);
    s[1] = INITIAL_SEED2 ^ s[0];
    s[2] = INITIAL_SEED3 ^ s[0];
    s[3] = INITIAL_SEED4 ^ s[0];
    s[5] = INITIAL_SEED6 ^ s[4];
    s[6] = INITIAL_SEED7 ^ s[4];
    s[7] = INITIAL_SEED8 ^ s[4];
}

/* The rest (< 64 bytes) behind the blocks. */
static uint64_t epilogue(const uint8_t* p, size_t length, uint64_t seed1, uint64_t seed5)
{
    if (length > 31) {
        hash16(p, &seed1, &seed5);
        hash16(p + 16, &seed1, &seed5);
        p += 32;
        length -= 32;
    }
    if (length > 15) {
        hash16(p, &seed1, &seed5);
        p += 16;
        length -= 16;
    }
    if (length > 7) {
        return finish(seed1 ^ loadLe64(p), seed5 ^ loadTailPadded(p + 8, length - 8), seed1, seed5);
    }
    return finish(seed1 ^ loadTailPadded(p, length), seed5, seed1, seed5);
}

uint64_t zq_komihash(const void* data, size_t length, uint64_t seed)
{
    const uint8_t* p = (const uint8_t*)data;
    uint64_t seed1;
    uint64_t seed5;
    start(seed, &seed1, &seed5);

    if (length < 16) {
        uint64_t r1 = seed1;
        uint64_t r2 = seed5;
        if (length > 7) {
            r1 ^= loadLe64(p);
            r2 ^= loadTailPadded(p + 8, length - 8);
        } else if (length != 0) {
            /* The empty message is the one case without the padding bit. */
            r1 ^= loadTailPadded(p, length);
        }
        return finish(r1, r2, seed1, seed5);
    }
    if (length < 32) {
        hash16(p, &seed1, &seed5);
        if (length > 23) {
            return finish(seed1 ^ loadLe64(p + 16), seed5 ^ loadTailPadded(p + 24, length - 24),
                          seed1, seed5);
        }
        return finish(seed1 ^ loadTailPadded(p + 16, length - 16), seed5, seed1, seed5);
    }
    if (length > 63) {
        Seeds seeds;
        startBlocks(&seeds, seed);
        const size_t done = hashBlocks(&seeds, p, length);
        p += done;
        length -= done;
        seed5 = seeds.s[4] ^ seeds.s[5] ^ seeds.s[6] ^ seeds.s[7];
        seed1 = seeds.s[0] ^ seeds.s[1] ^ seeds.s[2] ^ seeds.s[3];
    }
    return epilogue(p, length, seed1, seed5);
}

void zq_komihash_init(zq_KomihashState* state, uint64_t seed)
{
    state->lanes[0] = seed;
    state->fill = 0;
    state->hashing = false;
}

/* Hashes whole blocks of a stream whose total is known to exceed 63 bytes. */
static size_t streamBlocks(zq_KomihashState* state, const uint8_t* p, size_t length)
{
    Seeds seeds;
    if (state->hashing) {
        memcpy(seeds.s, state->lanes, sizeof(seeds.s));
    } else {
        startBlocks(&seeds, state->lanes[0]);
        state->hashing = true;
    }
    const size_t done = hashBlocks(&seeds, p, length);
    memcpy(state->lanes, seeds.s, sizeof(seeds.s));
    return done;
}

void zq_komihash_update(zq_KomihashState* state, const void* data, size_t length)
{
    if (length == 0) {
        return;
    }
    const uint8_t* p = (const uint8_t*)data;
    if (state->fill > 0) {
        const size_t room = ZQ_KOMIHASH_BUFFER_SIZE - state->fill;
        const size_t n = length < room ? length : room;
        memcpy(state->buffer + state->fill, p, n);
        state->fill += n;
        p += n;
        length -= n;
        /* A full buffer is hashed only once more input follows: the final step needs the
         * message's last bytes, and every whole block is hashed the same way either way. */
        if (length == 0) {
            return;
        }
        streamBlocks(state, state->buffer, ZQ_KOMIHASH_BUFFER_SIZE);
        state->fill = 0;
    }
    if (length >= ZQ_KOMIHASH_BUFFER_SIZE) {
        const size_t done = streamBlocks(state, p, length);
        p += done;
        length -= done;
    }
    if (length > 0) {
        memcpy(state->buffer, p, length);
    }
    state->fill = length;
}

uint64_t zq_komihash_final(zq_KomihashState* state)
{
    if (!state->hashing) {
        return zq_komihash(state->buffer, state->fill, state->lanes[0]);
    }
    Seeds seeds;
    memcpy(seeds.s, state->lanes, sizeof(seeds.s));
    const size_t done = hashBlocks(&seeds, state->buffer, state->fill);
    const uint64_t seed5 = seeds.s[4] ^ seeds.s[5] ^ seeds.s[6] ^ seeds.s[7];
    const uint64_t seed1 = seeds.s[0] ^ seeds.s[1] ^ seeds.s[2] ^ seeds.s[3];
    return epilogue(state->buffer + done, state->fill - done, seed1, seed5);
}

static void updateLength32(zq_KomihashState* state, size_t length)
{
    const uint32_t n = (uint32_t)length;
    const uint8_t bytes[4] = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16),
                              (uint8_t)(n >> 24)};
    zq_komihash_update(state, bytes, sizeof(bytes));
}

uint64_t zq_hash_labelled(const char* label, uint64_t value, const char* const* strings)
{
    zq_KomihashState state;
    zq_komihash_init(&state, 0);
    const size_t labelLength = label != NULL ? strlen(label) : 0;
    zq_komihash_update(&state, label, labelLength);
    updateLength32(&state, labelLength);
    uint8_t valueBytes[8];
    for (int i = 0; i < 8; ++i) {
        valueBytes[i] = (uint8_t)(value >> (8 * i));
    }
    zq_komihash_update(&state, valueBytes, sizeof(valueBytes));
    for (const char* const* s = strings; s != NULL && *s != NULL; ++s) {
        const size_t length = strlen(*s);
        zq_komihash_update(&state, *s, length);
        updateLength32(&state, length);
    }
    return zq_komihash_final(&state);
}

uint64_t zq_hashCombine(uint64_t seed, uint64_t value)
{
    const uint64_t m = 0xC6A4A7935BD1E995ULL;
    uint64_t k = value * m;
    k ^= k >> 47;
    k *= m;
    return (seed ^ k) * m + 0xE6546B64ULL;
}
