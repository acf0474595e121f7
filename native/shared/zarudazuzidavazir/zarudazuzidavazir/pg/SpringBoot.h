/*
 * Spring Boot applications run under a generic launcher class: they are named after the
 * application name, start class and active profile, looked up the way the application itself
 * finds them (command line, JVM properties, environment, then its configuration files on disk
 * or inside the application jar).
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_SPRINGBOOT_H
#define ZARUDAZUZIDAVAZIR_PG_SPRINGBOOT_H

#include "JavaCommandLine.h"
#include "PgIdContext.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the manifest's Main-Class of the jar (or, without a readable jar, the main class) is
 * one of the Spring Boot launchers; false when disableSpringBootGroupCalc is on. */
bool pg_isSpringBootLauncher(PgIdContext* ctx, const JavaCommandLine* commandLine);

/* Names a Spring Boot launch ("SpringBoot", application name, start class, "(profile)") with
 * its items; true whenever the launcher check passes. */
bool pg_detectSpringBoot(PgIdContext* ctx, const JavaCommandLine* commandLine);

#ifdef __cplusplus
}
#endif

#endif
