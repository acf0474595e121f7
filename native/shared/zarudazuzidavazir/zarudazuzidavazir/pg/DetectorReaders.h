/*
 * Readers of the small facts that technology detectors take from the files of a described
 * process: values of properties files and jar manifests, entries of jar and ear archives,
 * XML elements, YAML key paths, and texts compiled into executables. Files belong to the
 * process and are untrusted: every reader goes through the process's file access (but the
 * executable searches, which take the path as given) and answers "not found" on any failure.
 */
#ifndef ZARUDAZUZIDAVAZIR_PG_DETECTORREADERS_H
#define ZARUDAZUZIDAVAZIR_PG_DETECTORREADERS_H

#include "FileAccess.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Lines of key-value files are read in pieces of at most this many characters. */
#define PG_KEY_VALUE_LINE_MAX 1023
/* XML and YAML files larger than this are not read. */
#define PG_CONFIG_FILE_MAX ((size_t)16 << 20)
#define PG_YAML_KEY_MAX 63
#define PG_YAML_DEPTH_MAX 3

/* The value of the first line whose key equals key exactly (a new text), or null. */
char* pg_readKeyValueFile(const PgIdFileAccess* access, const char* key, const char* path,
                          char separator);
char* pg_readPropertyFile(const PgIdFileAccess* access, const char* key, const char* path);
char* pg_readManifestFile(const PgIdFileAccess* access, const char* key, const char* path);

/* A minizip archive (unzClose it), or null (logged). */
void* pg_openArchive(const PgIdFileAccess* access, const char* path);
/* The content of the first entry whose name begins with entryName, terminated, with its length;
 * null when there is none or it cannot be read. */
char* pg_readArchiveEntry(void* archive, const char* entryName, size_t* length);
char* pg_readArchiveProperty(const char* key, const char* entryName, void* archive);
char* pg_readArchiveManifestValue(const char* key, const char* entryName, void* archive);

typedef void (*PgXmlStartElement)(void* user, const char* name, const char** attributes);
typedef void (*PgXmlEndElement)(void* user, const char* name);
typedef void (*PgXmlText)(void* user, const char* text, int length);
/* Runs an XML parser with the handlers over the whole file; nothing when it cannot be read. */
void pg_parseXmlFile(const PgIdFileAccess* access, const char* path, PgXmlStartElement onStart,
                     PgXmlEndElement onEnd, PgXmlText onText, void* user);

/* The key of each level down to depth (0 for top-level keys). */
typedef struct PgYamlKeyPath {
    char keys[PG_YAML_DEPTH_MAX][PG_YAML_KEY_MAX + 1];
    int depth;
} PgYamlKeyPath;
/* A true answer stops the scan; for onValue the scalar becomes the result. */
typedef bool (*PgYamlOnValue)(void* user, const PgYamlKeyPath* path, int depth, const char* value);
typedef void (*PgYamlOnKey)(void* user, const PgYamlKeyPath* path, int depth);
typedef bool (*PgYamlOnDocument)(void* user);
char* pg_readYamlFile(const PgIdFileAccess* access, const char* path, PgYamlOnValue onValue,
                      PgYamlOnKey onKey, PgYamlOnDocument onDocument, void* user);
char* pg_parseYamlKeys(const char* text, size_t length, PgYamlOnValue onValue, PgYamlOnKey onKey,
                       PgYamlOnDocument onDocument, void* user);

/* Where a value found behind a marker ends. */
typedef const char* (*PgTextExtractor)(const char* start, const char* end);
/* Up to the next '"', else the end. */
const char* pg_extractToQuote(const char* start, const char* end);
/* Up to the next line feed, else the next NUL, else the end. */
const char* pg_extractToLineEnd(const char* start, const char* end);
/* The value behind the first marker in the file (mapped), copied into out when it ends inside
 * the file and is shorter than size. */
bool pg_findTextInFile(const char* path, const char* marker, char* out, size_t size,
                       PgTextExtractor extractor);
/* Whether text occurs in the first limit bytes of the file (0: all of it). */
bool pg_fileContainsText(const char* path, const char* text, size_t length, size_t limit);

/* A copy without one pair of matching surrounding quotes (texts longer than 2 only). */
char* pg_unquote(const char* text);
/* A copy of the text before the next '/', or null when there is none. */
char* pg_copyToSlash(const char* text);
/* A copy of the text before the next '/' or its end, or null for an empty text. */
char* pg_copyComponent(const char* text);

#define PG_CLASS_PATH_SEPARATOR ':'

#ifdef __cplusplus
}
#endif

#endif
