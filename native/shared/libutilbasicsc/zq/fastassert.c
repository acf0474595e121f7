#include <zq/fastassert.h>

#include <zq/boolean.h>
#include <zq/settings.h>

#include <stdbool.h>

/* glibc's assertion failure: prints "<prog>: <file>:<line>: <function>: Assertion `<cond>'
 * failed." and aborts. Declared here because <assert.h> hides it under NDEBUG. */
extern void __assert_fail(const char* assertion, const char* file, unsigned int line,
                          const char* function) __attribute__((__noreturn__));

int zq_fast_assert_flag = -1;

int zq_fast_assert_set(const char* text)
{
    const int flag = text != NULL && zq_isTrueC(text) ? 1 : 0;
    __atomic_store_n(&zq_fast_assert_flag, flag, __ATOMIC_RELAXED);
    return flag;
}

int zq_fast_assert_enabled(void)
{
    const int flag = __atomic_load_n(&zq_fast_assert_flag, __ATOMIC_RELAXED);
    if (flag != -1) {
        return flag;
    }
    return zq_fast_assert_set(zq_settings_getenv("ZQ_FAST_ASSERT"));
}

void zq_assert_fail(const char* condition, const char* file, int line, const char* function)
{
    __assert_fail(condition != NULL ? condition : "(condition?)", file != NULL ? file : "(file?)",
                  line < 0 ? 0u : (unsigned int)line, function != NULL ? function : "(function?)");
}

/* Copies text behind the written part while fewer than size - 1 bytes are written. */
static size_t append(char* buffer, size_t size, size_t written, const char* text)
{
    while (*text != '\0' && written < size - 1) {
        buffer[written++] = *text++;
    }
    return written;
}

char* zq_assert_compose(char* buffer, size_t size, const char* condition, const char* message)
{
    if (buffer == NULL || size == 0) {
        return buffer;
    }
    size_t written = append(buffer, size, 0, condition != NULL ? condition : "(condition?)");
    written = append(buffer, size, written, " ~~ ");
    written = append(buffer, size, written, message != NULL ? message : "");
    buffer[written] = '\0';
    return buffer;
}

void zq_assert_fail_with_message(const char* condition, const char* message, const char* file,
                                 int line, const char* function)
{
    if (message == NULL) {
        zq_assert_fail(condition, file, line, function);
    }
    char text[1024];
    zq_assert_compose(text, sizeof text, condition, message);
    zq_assert_fail(text, file, line, function);
}
