/*
 * Detectors of language runtimes recognised by their executable and command line: Node.js,
 * Python, Ruby, .NET and Go programs (CoreDNS, RKE2, the dynamizer and the agent's own Go
 * source processes among them). Each returns whether it recognised the process and then has set
 * the type, names and items in the context.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_RUNTIMEDETECTORS_H
#define ZARUDAZUZIDAVAZIR_PG_RUNTIMEDETECTORS_H

#include "PgIdContext.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

bool buildNodeJSIds(PgIdContext* ctx);
bool pg_detectPython(PgIdContext* ctx);
bool pg_detectRuby(PgIdContext* ctx);
bool pg_detectDotNet(PgIdContext* ctx);
bool pg_detectGoProcess(PgIdContext* ctx);

/* Whether the file name is a Node.js executable: node, node18, nodejs-18.12.1, but not nodemon
 * or node123. */
bool pg_isNodeJsExeName(const char* fileName);

/* The Ruby identification over the arguments that follow the interpreter (the JRuby check
 * passes those after its launcher): the application server's root or the script. False only
 * for a missing argument array. */
bool pg_addRubyIds(PgIdContext* ctx, char* const* arguments);

#ifdef __cplusplus
}
#endif

#endif
