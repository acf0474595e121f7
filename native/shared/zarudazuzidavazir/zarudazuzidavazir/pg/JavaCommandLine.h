/*
 * The Java command line split into its parts (JVM options, main class, jar or module, class and
 * module path, application arguments), with argument files expanded and the launchers that
 * hide the real main class (the Tanuki wrapper, the class-worlds launcher) unwrapped.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_JAVACOMMANDLINE_H
#define ZARUDAZUZIDAVAZIR_PG_JAVACOMMANDLINE_H

#include "FileAccess.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One allocation the record owns; the data follows the header. */
typedef struct PgOwnedBlock {
    struct PgOwnedBlock* next;
} PgOwnedBlock;

/* Texts point into the process's command line or into owned blocks. */
typedef struct JavaCommandLine {
    const char* mainClass; /* null for -jar, and when only a module is known */
    const char* jarPath;
    const char* jarName;
    const char* module; /* may be "module/class" */
    char** appArgs;     /* NULL-terminated */
    int appArgCount;
    char** jvmOptions; /* NULL-terminated */
    int jvmOptionCount;
    PgOwnedBlock* owned;
    const char* classPath;
    const char* modulePath;
} JavaCommandLine;

/* Argument files larger than this are not read. */
#define PG_JAVA_ARG_FILE_MAX ((size_t)1 << 20)
/* Argument files expanded in one command line at most (a file may name itself). */
#define PG_JAVA_ARG_FILES_MAX 64

/* Null when the command line is missing, the executable is no Java launcher, no main class, jar
 * or module is found, or memory is short. */
JavaCommandLine* pg_parseJavaCommandLine(const PgIdFileAccess* access, int pid, const char* exePath,
                                         char* const* commandLine, bool unwrap,
                                         bool expandArgFiles);
void pg_freeJavaCommandLine(JavaCommandLine* record);
/* java, jsvc, gij, javaljs, or a name beginning with "jsvc." (any case), after realpath. */
bool pg_isJavaLauncherExe(const char* path);
/* The value of the first "-D<name>=" option, or null. */
const char* pg_getJvmProperty(char* const* options, const char* name);
const char* pg_getJvmPropertyCase(char* const* options, const char* name, bool caseSensitive);
/* One allocation: a NULL-terminated array and copies of the texts. */
char** pg_copyJvmOptions(char* const* options);
/* The file's tokens, NULL-terminated, allocated on owned; null when it cannot be read. */
char** pg_readArgFile(const PgIdFileAccess* access, const char* path, PgOwnedBlock** owned);

#ifdef __cplusplus
}
#endif

#endif
