/*
 * MD5 message digest (RFC 1321) with the classic three-call interface. It derives identifiers
 * that must come out the same in every process and on every host without the cryptographic
 * library; it is not meant for security.
 */
#ifndef ZQ_MD5_H
#define ZQ_MD5_H

#include <zq/cdefs.h>

#include <stdint.h>

ZQ_BEGIN_DECLS

#define ZQ_MD5_DIGEST_LENGTH 16

/* Kept on the caller's stack; no other state. */
typedef struct MD5_CTX {
    uint32_t count[2];        /* message length in bits modulo 2^64, low word first */
    uint32_t state[4];        /* A, B, C, D */
    unsigned char buffer[64]; /* input not yet processed */
} MD5_CTX;

void MD5Init(MD5_CTX* context);
/* Adds length bytes to the message; a length below 1 does nothing. */
void MD5Update(MD5_CTX* context, const void* input, int length);
/* Pads, appends the bit count and writes the digest (A, B, C, D, each little endian). The
 * context is left as it is: initialise it again before the next message. */
void MD5Final(MD5_CTX* context, unsigned char digest[ZQ_MD5_DIGEST_LENGTH]);

ZQ_END_DECLS

#endif
