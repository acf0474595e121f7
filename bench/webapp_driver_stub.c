/* The request exports of the Python driver with nothing behind them: the web benchmark's
 * "driver only" runs hand the front service's middleware these instead of the library's, so
 * that the middleware does all its own work (its Python, its ctypes calls with the same
 * arguments, the trace ids it reads and answers with) while the library does none of a request's.
 * What such a run adds to the untraced latency, at p50 and at p99, is the driver's own share. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define STUB_EXPORT __attribute__((visibility("default")))

STUB_EXPORT uint64_t kemu_start_path_with_tags(void* agent, const char* tag, const char* parent,
                                                const char* state, int32_t sensor)
{
    (void)agent, (void)tag, (void)parent, (void)state, (void)sensor;
    return 1;
}

STUB_EXPORT int64_t kemu_get_attachment_handle(void* agent, uint64_t path, int32_t serial,
                                               int32_t type, int32_t location, int32_t version)
{
    (void)agent, (void)path, (void)serial, (void)type, (void)location, (void)version;
    return 1;
}

/* The fills take many arguments; a function that reads none of them is called alike. */
STUB_EXPORT void kemu_fill_web_request_attachment_enter(void) {}

STUB_EXPORT void kemu_fill_web_request_attachment_exit(void) {}

STUB_EXPORT int32_t kemu_method_enter(void* agent, uint64_t path, uint64_t method,
                                       uint32_t flags)
{
    (void)agent, (void)path, (void)method, (void)flags;
    return 1;
}

STUB_EXPORT bool kemu_method_exit(void* agent, uint64_t path, int32_t serial)
{
    (void)agent, (void)path, (void)serial;
    return true;
}

STUB_EXPORT int kemu_track_thread_active_path(void* agent, uint64_t thread, uint64_t path)
{
    (void)agent, (void)thread, (void)path;
    return 0;
}

/* Ids of the real lengths, so that the middleware decodes and answers with them as it would. */
STUB_EXPORT bool kemu_get_trace_data(void* agent, uint64_t path, char* trace, size_t traceSize,
                                     char* span, size_t spanSize, bool* ignored)
{
    static const char traceId[] = "4bf92f3577b34da6a3ce929d0e0e4736";
    static const char spanId[] = "00f067aa0ba902b7";
    (void)agent, (void)path;
    if (trace == NULL || span == NULL || traceSize < sizeof traceId || spanSize < sizeof spanId) {
        return false;
    }
    memcpy(trace, traceId, sizeof traceId);
    memcpy(span, spanId, sizeof spanId);
    if (ignored != NULL) {
        *ignored = false;
    }
    return true;
}

STUB_EXPORT void kemu_end_path(void* agent, uint64_t path)
{
    (void)agent, (void)path;
}
