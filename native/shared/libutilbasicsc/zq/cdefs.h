/* Declaration helpers shared by the headers of the plain-C layer. */
#ifndef ZQ_CDEFS_H
#define ZQ_CDEFS_H

#ifdef __cplusplus
#define ZQ_BEGIN_DECLS extern "C" {
#define ZQ_END_DECLS }
#else
#define ZQ_BEGIN_DECLS
#define ZQ_END_DECLS
#endif

#define ZQ_NORETURN __attribute__((__noreturn__))
#define ZQ_PRINTF(fmtIndex, firstArg) __attribute__((__format__(__printf__, fmtIndex, firstArg)))
#define ZQ_LIKELY(x) __builtin_expect(!!(x), 1)
#define ZQ_UNLIKELY(x) __builtin_expect(!!(x), 0)

#endif
