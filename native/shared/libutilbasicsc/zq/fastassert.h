/*
 * Fast assertions: checks of programming errors that cost one flag test while they are off.
 * They are switched on by the setting ZQ_FAST_ASSERT (true, yes, on or 1 in any case); a
 * failed check aborts the process through the C library's assertion failure.
 */
#ifndef ZQ_FASTASSERT_H
#define ZQ_FASTASSERT_H

#include <zq/cdefs.h>

#include <stddef.h>

ZQ_BEGIN_DECLS

/* -1 until first asked, then 0 or 1. Read it with zq_fast_assert_enabled or the macro. */
extern int zq_fast_assert_flag;

/* The flag, reading ZQ_FAST_ASSERT on first use. */
int zq_fast_assert_enabled(void);

/* Sets the flag from a text: 1 exactly when the text is a true word, 0 otherwise and for
 * null. Returns the new flag. */
int zq_fast_assert_set(const char* text);

ZQ_NORETURN void zq_assert_fail(const char* condition, const char* file, int line,
                                const char* function);

/* Fails with "<condition> ~~ <message>" (cut to 1,023 bytes) as the condition text. */
ZQ_NORETURN void zq_assert_fail_with_message(const char* condition, const char* message,
                                             const char* file, int line, const char* function);

/* Builds the text of zq_assert_fail_with_message into buffer; always terminated when size is
 * at least 1. Returns buffer. */
char* zq_assert_compose(char* buffer, size_t size, const char* condition, const char* message);

/* The flag first (skips everything while off), then the lazy lookup, then the condition. */
#define ZQ_FAST_ASSERT(condition)                                                                  \
    do {                                                                                           \
        if (__atomic_load_n(&zq_fast_assert_flag, __ATOMIC_RELAXED) != 0 &&                        \
            zq_fast_assert_enabled() && !(condition)) {                                            \
            zq_assert_fail(#condition, __FILE__, __LINE__, __func__);                              \
        }                                                                                          \
    } while (0)

ZQ_END_DECLS

#endif
