/*
 * Secrets in command lines, for the plain-C layers. The rule that hides them, each argument with
 * its predecessor in view, is the agent's masking library's (util::maskCommandLine): it installs
 * itself here when it is loaded, so the C code applies the same rule and keeps no copy of it.
 * Until a rule is installed every argument but the program's name is hidden: a command line is
 * never shown unmasked.
 */
#ifndef ZQ_ARGMASK_H
#define ZQ_ARGMASK_H

#include <zq/cdefs.h>

#include <stdbool.h>

ZQ_BEGIN_DECLS

/* A masked copy of a null-terminated argument vector as one block (the pointer array, then the
 * strings), released by one free(); null when it cannot be made. */
typedef char** (*zq_ArgumentMaskFn)(char* const* arguments);

void zq_argmask_install(zq_ArgumentMaskFn rule);
bool zq_argmask_isInstalled(void);

/* The arguments with their secrets hidden, one block for free(); null for null arguments or
 * when memory runs out. */
char** zq_argmask_copy(char* const* arguments);

ZQ_END_DECLS

#endif
