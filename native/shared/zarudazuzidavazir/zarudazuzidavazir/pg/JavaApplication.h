/*
 * The Java detectors: application servers and launchers recognised from the parsed Java command
 * line (Spark, Tomcat, WebSphere, GlassFish, WebLogic, JBoss, Elasticsearch, Cassandra, Equinox,
 * Spring Boot, Liberty, the agent's own server and gateway processes, else the jar or main
 * class), the JRuby check, ColdFusion, and the Tomcat installation around an executable.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_JAVAAPPLICATION_H
#define ZARUDAZUZIDAVAZIR_PG_JAVAAPPLICATION_H

#include "JavaCommandLine.h"
#include "PgIdContext.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Spark hosts (and the master's) longer than this are not taken. */
#define PG_SPARK_HOST_SIZE 128

/* False only without a record; every Java process is at least a generic Java application. */
bool pg_detectJavaApplication(PgIdContext* ctx, const JavaCommandLine* commandLine);
/* A JRuby launch named as a Ruby program (unless disableJRubyIdCalc). */
bool pg_detectJRuby(PgIdContext* ctx, const JavaCommandLine* commandLine);
/* The detection step's Java entry: parses the command line, then JRuby, then the application. */
bool pg_detectJava(PgIdContext* ctx);
bool pg_detectColdFusion(PgIdContext* ctx);
/* CATALINA_HOME around the executable, else (a tomcat executable, force, or a jar with Tomcat
 * inside) the Tomcat home next to the executable or working directory. namePart goes into the
 * group name before the home's name, masked when mask. */
bool pg_detectTomcatHome(PgIdContext* ctx, bool mask, const char* namePart, bool force,
                         const char* jarPath);
/* The plain and the forced forms for the detection step. */
bool pg_detectTomcatHomePlain(PgIdContext* ctx);
bool pg_detectTomcatHomeForced(PgIdContext* ctx);

/* Installs options (when not null) as the JVM property source, then applies the property
 * lists over the context's source. */
void pg_applyJvmPropertyItems(PgIdContext* ctx, char* const* options, const char* groupList,
                              const char* nodeList);

/* The host of a URL ("scheme://[user@]host[:port]..."; brackets around IPv6 hosts) into output
 * (PG_SPARK_HOST_SIZE bytes); false when there is none or it is too long. */
bool pg_extractUrlHost(const char* url, char* output);
/* Digits right before a ".jar" ending behind "surefirebooter" become "*", in place. */
void pg_normalizeSurefireJar(char* path);
bool pg_isWebSphereLibertyJar(const PgIdContext* ctx, const JavaCommandLine* commandLine);
bool pg_detectWebSphereLiberty(PgIdContext* ctx, const JavaCommandLine* commandLine);
bool pg_detectEquinox(PgIdContext* ctx, const JavaCommandLine* commandLine);

#ifdef __cplusplus
}
#endif

#endif
