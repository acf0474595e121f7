#include <zq/argmask.h>

#include <zq/alloc.h>

#include <stdlib.h>
#include <string.h>

static zq_ArgumentMaskFn zq_argmask_rule;

void zq_argmask_install(zq_ArgumentMaskFn rule)
{
    __atomic_store_n(&zq_argmask_rule, rule, __ATOMIC_RELEASE);
}

bool zq_argmask_isInstalled(void)
{
    return __atomic_load_n(&zq_argmask_rule, __ATOMIC_ACQUIRE) != NULL;
}

/* Without the rule: the program's name stays, every other argument is hidden. */
static char** zq_argmask_hideAll(char* const* arguments)
{
    static const char hidden[] = "<hidden>";
    size_t count = 0;
    size_t bytes = 0;
    for (; arguments[count] != NULL; ++count) {
        bytes += (count == 0 ? strlen(arguments[0]) : sizeof hidden - 1) + 1;
    }
    const size_t pointers = (count + 1) * sizeof(char*);
    char** block = zq_note_alloc(malloc(pointers + bytes));
    if (block == NULL) {
        return NULL;
    }
    char* out = (char*)block + pointers;
    for (size_t i = 0; i < count; ++i) {
        const char* text = i == 0 ? arguments[0] : hidden;
        const size_t length = strlen(text);
        memcpy(out, text, length + 1);
        block[i] = out;
        out += length + 1;
    }
    block[count] = NULL;
    return block;
}

char** zq_argmask_copy(char* const* arguments)
{
    if (arguments == NULL) {
        return NULL;
    }
    const zq_ArgumentMaskFn rule = __atomic_load_n(&zq_argmask_rule, __ATOMIC_ACQUIRE);
    return rule != NULL ? zq_note_alloc(rule(arguments)) : zq_argmask_hideAll(arguments);
}
