/*
 * Detectors of server processes recognised by their executable and command line: the Apache
 * HTTP server, nginx (OpenResty, Tengine), Varnish (Vinyl), PHP-FPM, PHP-CGI and the PHP
 * command line, Envoy, and the integration servers (IIB with its DataFlowEngine, ZOV with its
 * IntegrationServer). Each returns whether it recognised the process and then has set the
 * type, names and items in the context.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_WEBSERVERDETECTORS_H
#define ZARUDAZUZIDAVAZIR_PG_WEBSERVERDETECTORS_H

#include "PgIdContext.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

bool pg_detectApache(PgIdContext* ctx);
bool pg_detectNginx(PgIdContext* ctx);
bool pg_detectVarnish(PgIdContext* ctx);
bool pg_detectPhpFpm(PgIdContext* ctx);
bool pg_detectPhpCgi(PgIdContext* ctx);
bool pg_detectPhpCli(PgIdContext* ctx);
bool pg_detectEnvoy(PgIdContext* ctx);
bool pg_detectIib(PgIdContext* ctx);
bool pg_detectZov(PgIdContext* ctx);

/* Whether the file name is a PHP server API name with the word ("fpm", "cgi"): php-fpm,
 * php8.2-fpm, php-fpm8.2 and php-fpm-8.2, but not phpx-fpm. */
bool pg_isPhpSapiName(const char* fileName, const char* word);
/* Whether the PHP command line runs the built-in web server (-S before any of -i, -m, -h, -v). */
bool pg_isPhpBuiltinServer(char* const* commandLine);

#ifdef __cplusplus
}
#endif

#endif
