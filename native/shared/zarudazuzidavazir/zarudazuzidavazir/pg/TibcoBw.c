/*
 * Recognises TIBCO BusinessWorks processes and derives group and node identifiers from their
 * command line, environment, property files and archives. pg_detectTibcoBw gets a kind from
 * pg_getTibcoKind, then takes either the engine and application node path, which works from the
 * --propFile argument, or the Container Edition path, which combines BW_HOME, an application name
 * and the -config file. The engine path also installs a property reader in the context that looks
 * names up in the file. pg_readTraOptions stands apart: it needs no context and returns a list
 * that pg_freeTraOptions releases.
 */
#include "TibcoBw.h"

#include "ConfValues.h"
#include "Detection.h"
#include "DetectorReaders.h"
#include "DetectorSupport.h"
#include "PgLog.h"

#include <zq/alloc.h>
#include <zq/file.h>
#include <zq/paths.h>
#include <zq/str.h>
#include <zq/strarray.h>

#include <unzip.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#define PG_TIBCO_MANIFEST "META-INF/MANIFEST.MF"
/* Lines of .tra files are read in pieces of at most this many characters. */
#define PG_TRA_LINE_MAX 4095

static const char* pg_boolText(bool value)
{
    return value ? "true" : "false";
}

/* A value of a .tra file: "key=value" lines first, then "key value" lines. */
static char* pg_readTraValue(const PgIdFileAccess* access, const char* traPath, const char* key)
{
    char* value = pg_readValueFromFileWithAccess(access, traPath, NULL, '=', key);
    return value != NULL ? value : pg_readValueFromFileWithAccess(access, traPath, NULL, 0, key);
}

/* The path of an -ear archive resolved with links inside the process root, or null. */
static bool pg_resolveEarPath(const PgIdFileAccess* access, const char* ear, char* output)
{
    return ear != NULL && access->resolvePathInRoot != NULL &&
           access->resolvePathInRoot(access, ear, output) != NULL;
}

/* A manifest value of the archive, or null (its open failure logged). */
static char* pg_readEarManifestValue(const PgIdFileAccess* access, const char* path,
                                     const char* key)
{
    void* archive = access->unzOpen != NULL ? access->unzOpen(access, path) : NULL;
    if (archive == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "Could not open ear file %s", path);
        return NULL;
    }
    char* value = pg_readArchiveManifestValue(key, PG_TIBCO_MANIFEST, archive);
    /* The archive is closed on this one path for found and missing keys alike; the value stays
       valid afterwards and is the caller's to free. */
    unzClose(archive);
    return value;
}

/* Tries the -config file, the .tra file and the .ear archive in that order and stops at the first
   marker. A source that is not given, cannot be read or has no marker just leads to the next one. */
int pg_getTibcoEdition(const PgIdFileAccess* access, const char* workDir, char* const* commandLine)
{
    (void)workDir; /* the file access knows the process's working directory */
    if (access == NULL || commandLine == NULL) {
        return PG_TIBCO_NONE;
    }
    const char* config = zq_strarray_valueAfter(commandLine, "-config");
    if (config != NULL) {
        PGID_LOG(ZQ_LOG_DEBUG, "[Tibco BW CE] config path in sysroot is '%s'", config);
        /* The presence of the key is enough here, whatever its value, while the archive check
           further down demands one exact value. */
        char* edition = pg_readPropertyFile(access, "bwce.edition", config);
        if (edition != NULL) {
            PGID_LOG(ZQ_LOG_DEBUG, "[Tibco BW CE] ce marker found in -config: %s", edition);
            free(edition);
            return PG_TIBCO_CONTAINER_EDITION;
        }
    }
    const char* tra = zq_strarray_findPrefixed(commandLine, "-Dwrapper.tra.file=", true);
    if (tra != NULL) {
        PGID_LOG(ZQ_LOG_DEBUG, "[Tibco BW CE] .tra file path in sysroot is '%s'", tra);
        char* home = pg_readTraValue(access, tra, "BW_HOME");
        /* Both slashes are part of the marker: "/opt/tibco/bwce/2.4" matches, "/opt/tibco/bwce"
           does not. */
        const bool marked = home != NULL && strstr(home, "/bwce/") != NULL;
        if (marked) {
            PGID_LOG(ZQ_LOG_DEBUG, "[Tibco BW CE] ce marker found in .tra file: %s", home);
        }
        free(home);
        if (marked) {
            return PG_TIBCO_CONTAINER_EDITION;
        }
    }
    char ear[ZQ_PATH_MAX];
    if (pg_resolveEarPath(access, zq_strarray_valueAfter(commandLine, "-ear"), ear)) {
        PGID_LOG(ZQ_LOG_DEBUG, "[Tibco BW CE] .ear file path in sysroot is '%s'", ear);
        char* edition = pg_readEarManifestValue(access, ear, "TIBCO-BW-Edition");
        /* The result is kept in a flag because the string is freed before the decision is taken. */
        const bool marked = edition != NULL && strcmp(edition, "bwcf") == 0;
        if (edition != NULL) {
            PGID_LOG(ZQ_LOG_DEBUG, "[Tibco BW CE] ce marker found in .ear file: %s", edition);
        }
        free(edition);
        if (marked) {
            return PG_TIBCO_CONTAINER_EDITION;
        }
    }
    return PG_TIBCO_NONE;
}

/* The two flags are independent: with bw5and6Enabled off, even an executable called bwengine is
   judged by the Container Edition markers alone. The name checks come first since they need no
   file access. */
int pg_getTibcoKind(const char* exePath, bool bw5and6Enabled, bool ceEnabled,
                    const PgIdFileAccess* access, const char* workDir, char* const* commandLine)
{
    if (exePath == NULL) {
        return PG_TIBCO_NONE;
    }
    if (bw5and6Enabled) {
        const char* name = zq_paths_basename(exePath);
        /* The application node is matched by a prefix of 10 characters in any letter case, so
           "BWAppNode-N1" counts; the engine name below must match exactly. */
        if (strncasecmp(name, "bwappnode-", 10) == 0) {
            return PG_TIBCO_APP_NODE;
        }
        if (strcmp(name, "bwengine") == 0) {
            return PG_TIBCO_ENGINE;
        }
    }
    return ceEnabled ? pg_getTibcoEdition(access, workDir, commandLine) : PG_TIBCO_NONE;
}

/* ---- the JVM property source of the .tra file ---- */

typedef struct PgTibcoSource {
    /* Borrowed, not owned: the source is stored in this same context and must not be used after
       it. */
    PgIdContext* ctx;
    char path[]; /* the .tra file */
} PgTibcoSource;

/* Looks for a line of its own for the property first, then for a -D word within the extended
   properties. The result is a fresh string that the caller frees, or null. */
char* pg_readTibcoProperty(PgIdContext* ctx, const char* name, const char* traPath)
{
    if (ctx == NULL || name == NULL || traPath == NULL) {
        return NULL;
    }
    const PgIdFileAccess* access = pg_detectorFileAccess(ctx);
    char key[256];
    /* The prefix takes 14 characters, so names of up to 241 fit. A longer one is refused, because
       a truncated key could match another property. This limit also guarantees that the smaller
       additions to option below fit its 260 bytes. */
    if (snprintf(key, sizeof key, "java.property.%s", name) >= (int)sizeof key) {
        return NULL;
    }
    char* value = pg_readTraValue(access, traPath, key);
    if (value != NULL) {
        return value;
    }
    char* extended = pg_readTraValue(access, traPath, "java.extended.properties");
    if (extended == NULL) {
        return NULL;
    }
    char option[260];
    /* The closing "=" is part of the comparison, so a search for "a.b" does not stop at
       "-Da.bc=1". For the word "-Da.b=7" the 6 characters of "-Da.b=" are skipped and "7" is
       returned. */
    snprintf(option, sizeof option, "-D%s=", name);
    const size_t optionLength = strlen(option);
    char** words = zq_str_split(extended, strlen(extended), ' ');
    for (char** word = words; word != NULL && *word != NULL && value == NULL; ++word) {
        if (strncmp(*word, option, optionLength) == 0) {
            /* The copy is needed because the words are released below. A set value also ends the
               loop, so the first matching word wins. */
            value = zq_note_alloc(strdup(*word + optionLength));
        }
    }
    free(words);
    free(extended);
    return value;
}

static char* pg_readTibcoSource(void* data, const char* name)
{
    PgTibcoSource* source = data;
    return pg_readTibcoProperty(source->ctx, name, source->path);
}

/* Replaces the context's property reader with one bound to traPath. On false the context is left
   without a reader from here, since the former one is cleared before anything else happens. */
bool pg_setTibcoPropertySource(PgIdContext* ctx, const char* traPath)
{
    pg_clearPropertySource(ctx);
    const size_t length = traPath != NULL ? strlen(traPath) : 0;
    /* Structure and path share one block, with one extra byte for the terminator, so that plain
       free is enough as the release function registered below. */
    PgTibcoSource* source =
        traPath != NULL ? zq_note_alloc(malloc(sizeof *source + length + 1)) : NULL;
    if (source == NULL) {
        return false;
    }
    source->ctx = ctx;
    memcpy(source->path, traPath, length + 1);
    ctx->propertyReader = pg_readTibcoSource;
    ctx->propertyReaderData = source;
    ctx->propertyReaderFree = free;
    return true;
}

/* ---- engine and application node ---- */

/* The component of path after marker ("/domains/"), into output; false when there is none. */
static bool pg_componentAfter(const char* path, const char* marker, char* output,
                              const char** rest)
{
    /* The first occurrence of the marker counts. On false, output is left untouched, which lets
       callers preset it to an empty string and test that afterwards. */
    const char* found = strstr(path, marker);
    if (found == NULL) {
        return false;
    }
    const char* start = found + strlen(marker);
    const char* end = strchr(start, '/');
    const size_t length = end != NULL ? (size_t)(end - start) : strlen(start);
    /* An empty component, as in "/domains//x", is no result. The upper limit leaves room for the
       terminator, so output must hold ZQ_PATH_MAX bytes. */
    if (length == 0 || length >= ZQ_PATH_MAX) {
        return false;
    }
    memcpy(output, start, length);
    output[length] = '\0';
    if (rest != NULL) {
        *rest = start + length;
    }
    return true;
}

/* Takes all names from the layout of the path without opening the file. For
   "/opt/tibco/bw/6.5/domains/D1/appnodes/S1/N1/config.ini" the home is "/opt/tibco", the domain
   "D1", the application space "S1" and the node "N1". Domain and space go to the group, home and
   node to the node identifier; each missing part is logged and skipped. */
static void pg_nameAppNode(PgIdContext* ctx, const char* path)
{
    pg_addNodeIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_TIPCO_BUSINESSWORKS_PROPERTY_FILE_PATH, path,
                         true);
    char domain[ZQ_PATH_MAX] = "";
    char appSpace[ZQ_PATH_MAX] = "";
    char appNode[ZQ_PATH_MAX] = "";
    char home[ZQ_PATH_MAX] = "";
    const char* bw = strstr(path, "/bw/");
    /* A path that starts with "/bw/" leaves home empty and ends in the warning below. */
    if (bw != NULL && (size_t)(bw - path) < sizeof home) {
        memcpy(home, path, (size_t)(bw - path));
        home[bw - path] = '\0';
    }
    const char* afterDomain = NULL;
    if (pg_componentAfter(path, "/domains/", domain, &afterDomain)) {
        const char* afterSpace = NULL;
        /* afterDomain points at the slash behind the domain, so this comparison accepts the
           directory only directly below it. The search in pg_componentAfter alone would also find
           it deeper in the path. */
        if (strncmp(afterDomain, "/appnodes/", 10) == 0) {
            if (pg_componentAfter(afterDomain, "/appnodes/", appSpace, &afterSpace)) {
                /* afterSpace starts with the slash behind the space name, or is empty when the
                   path ends there; in that case nothing is found and appNode stays empty. */
                pg_componentAfter(afterSpace, "/", appNode, NULL);
            }
        } else if (strncmp(afterDomain, "/appspaces/", 11) == 0) {
            /* Paths under appspaces carry no node name, so the node warning below is expected for
               them. */
            pg_componentAfter(afterDomain, "/appspaces/", appSpace, NULL);
        }
    }
    if (domain[0] != '\0') {
        pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_TIBCO_BUSINESSWORKS_DOMAIN_NAME, domain,
                              false);
        pg_appendGroupName(ctx, true, domain);
    } else {
        PGID_LOG(ZQ_LOG_WARNING, "Could not detect 'Domain Name' from property file: %s", path);
    }
    if (appSpace[0] != '\0') {
        pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_TIBCO_BUSINESSWORKS_APP_SPACE_NAME,
                              appSpace, false);
        pg_appendGroupName(ctx, true, appSpace);
    } else {
        PGID_LOG(ZQ_LOG_WARNING, "Could not detect 'Application Space Name' from property file: %s",
                 path);
    }
    if (home[0] != '\0') {
        pg_addNodeIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_TIBCO_BUSINESSWORKS_HOME, home, true);
    } else {
        PGID_LOG(ZQ_LOG_WARNING, "Could not detect 'Tibco Home' from property file: %s", path);
    }
    if (appNode[0] != '\0') {
        pg_addNodeIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_TIBCO_BUSINESSWORKS_APP_NODE_NAME, appNode,
                             false);
        pg_appendNodeName(ctx, true, appNode);
    } else {
        PGID_LOG(ZQ_LOG_WARNING, "Could not detect 'Application Node Name' from property file: %s",
                 path);
    }
}

/* Sets the group name and type before it looks at the arguments. False means that no usable
   --propFile was given, and pg_detectTibcoBw then replaces the group name. */
static bool pg_detectTibcoEngineOrNode(PgIdContext* ctx, int kind)
{
    pg_appendGroupName(ctx, false, "TIBCO BusinessWorks");
    pg_setProcessGroupType(ctx, PG_TYPE_JAVA);
    char path[ZQ_PATH_MAX];
    const char* propFile = pg_argValueAfter(ctx, "--propFile");
    if (propFile == NULL || !pg_normalizeProcessPath(ctx, propFile, path) || path[0] == '\0') {
        return false;
    }
    if (kind == PG_TIBCO_APP_NODE) {
        pg_nameAppNode(ctx, path);
    } else {
        /* For the engine only the file name enters the group, so engines with equally named files
           in different directories share that item; the full path goes to the node identifier. */
        const char* file = zq_paths_basename(path);
        pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_TIPCO_BUSINESSWORKS_PROPERTY_FILE, file,
                              false);
        pg_appendGroupName(ctx, true, file);
        pg_addNodeIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_TIPCO_BUSINESSWORKS_PROPERTY_FILE_PATH, path,
                             false);
    }
    /* The source has to be in place before the configured property lists are applied, so that
       their names can be looked up in this file. */
    if (pg_setTibcoPropertySource(ctx, path) && ctx->settings != NULL) {
        pg_applyPropertyListItems(ctx, ctx->settings->javaGroupIdProperties,
                                  ctx->settings->javaNodeIdProperties);
    }
    return true;
}

/* ---- Container Edition ---- */

/* The version component after /bwce/ in the home: digits and single dots, not ending in one. */
static bool pg_bwceVersion(const char* home, char* output)
{
    if (!pg_componentAfter(home, "/bwce/", output, NULL)) {
        return false;
    }
    /* Ensures a digit at the front, which also rules out a leading dot that the loop below would
       accept before a digit. */
    if (output[0] < '0' || output[0] > '9') {
        return false;
    }
    for (const char* c = output; *c != '\0'; ++c) {
        /* Looking one character ahead is fine because the string is terminated. "2.4.1" passes,
           while "2..4", "2." and "2.x" are refused. */
        if (*c == '.' ? (c[1] == '.' || c[1] == '\0') : (*c < '0' || *c > '9')) {
            return false;
        }
    }
    return true;
}

/* The BW_HOME variable takes precedence over the .tra file, which is read only when the variable
   is not set at all. A home without a recognisable version still counts as found; just the version
   item is left out. */
static bool pg_bwceHome(PgIdContext* ctx, const PgIdFileAccess* access)
{
    const char* variable = pg_processEnv(ctx, "BW_HOME");
    const char* tra = pg_argAttachedValue(ctx, "-Dwrapper.tra.file=");
    char* fromFile = NULL;
    const char* home = variable;
    if (home == NULL && tra != NULL) {
        fromFile = pg_readTraValue(access, tra, "BW_HOME");
        if (fromFile == NULL) {
            PGID_LOG(ZQ_LOG_WARNING, "Could not detect 'Tibco Home' from property file: %s", tra);
        }
        home = fromFile;
    }
    if (home != NULL) {
        PGID_LOG(ZQ_LOG_DEBUG, "[Tibco BW CE] home is %s", home);
        pg_addNodeIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_TIBCO_BUSINESSWORKS_HOME, home, false, true);
        char version[ZQ_PATH_MAX];
        if (pg_bwceVersion(home, version)) {
            PGID_LOG(ZQ_LOG_DEBUG, "[Tibco BW CE] version is %s", version);
            pg_addNodeIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_TIBCO_BUSINESSWORKS_CE_VERSION, version,
                               false, true);
        } else if (variable != NULL) {
            PGID_LOG(ZQ_LOG_WARNING,
                     "Could not detect 'Tibco BW Container Edition version' from BW_HOME variable");
        } else {
            /* Reached only with a home read from the file, so tra is not null here. */
            PGID_LOG(ZQ_LOG_WARNING,
                     "Could not detect 'Tibco BW Container Edition version' from property file: %s",
                     tra);
        }
    }
    PGID_LOG(ZQ_LOG_DEBUG, "[Tibco BW CE] home detected: %s", pg_boolText(home != NULL));
    /* Taken before the free, as home may point to the string that is released. */
    const bool found = home != NULL;
    free(fromFile);
    return found;
}

static bool pg_bwceAppName(PgIdContext* ctx, const PgIdFileAccess* access)
{
    const char* variable = pg_processEnv(ctx, "BWCE_APP_NAME");
    char* fromEar = NULL;
    /* An empty variable is treated like an unset one, so the archive's Bundle-SymbolicName gets
       its turn. */
    const char* name = variable != NULL && variable[0] != '\0' ? variable : NULL;
    char ear[ZQ_PATH_MAX];
    /* ear is filled only when the path could be resolved, and it is not read otherwise. */
    if (name == NULL && pg_resolveEarPath(access, pg_argValueAfter(ctx, "-ear"), ear)) {
        PGID_LOG(ZQ_LOG_DEBUG, "[Tibco BW CE] realpath of .ear file : %s", ear);
        fromEar = pg_readEarManifestValue(access, ear, "Bundle-SymbolicName");
        name = fromEar;
    }
    const bool found = name != NULL && name[0] != '\0';
    if (found) {
        PGID_LOG(ZQ_LOG_DEBUG, "[Tibco BW CE] app name is %s", name);
        pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_TIBCO_BUSINESSWORKS_CE_APP_NAME, name);
    }
    PGID_LOG(ZQ_LOG_DEBUG, "[Tibco BW CE] app name detected: %s", pg_boolText(found));
    free(fromEar);
    return found;
}

/* bw.domain, bw.appspace and bw.appnode of the -config properties file. */
static void pg_bwceLocation(PgIdContext* ctx, const PgIdFileAccess* access)
{
    /* Each row keeps a key together with its messages and its item. Both messages are used as
       format strings and must contain exactly one %s, for the value and for the file path
       respectively. */
    static const struct {
        const char* key;
        const char* debug;
        uint32_t item;
        const char* missing;
    } parts[] = {
        {"bw.domain", "[Tibco BW CE] app domain is %s",
         PG_ID_CALC_INPUT_KEY_TIBCO_BUSINESSWORKS_DOMAIN_NAME,
         "Could not detect 'Domain Name' from property file: %s"},
        {"bw.appspace", "[Tibco BW CE] app space is %s",
         PG_ID_CALC_INPUT_KEY_TIBCO_BUSINESSWORKS_APP_SPACE_NAME,
         "Could not detect 'Application Space Name' from property file: %s"},
        {"bw.appnode", "[Tibco BW CE] app node name is %s",
         PG_ID_CALC_INPUT_KEY_TIBCO_BUSINESSWORKS_APP_NODE_NAME,
         "Could not detect 'Application Node Name' from property file: %s"},
    };
    const char* config = pg_argValueAfter(ctx, "-config");
    for (size_t i = 0; i < sizeof parts / sizeof parts[0]; ++i) {
        char* value = config != NULL ? pg_readPropertyFile(access, parts[i].key, config) : NULL;
        if (value != NULL && value[0] != '\0') {
            PGID_LOG(ZQ_LOG_DEBUG, parts[i].debug, value);
            /* All three parts go to the group, the node name included, whereas pg_nameAppNode puts
               the node name into the node identifier. */
            pg_addGroupIdPathItem(ctx, parts[i].item, value, false);
            pg_appendGroupName(ctx, true, value);
        } else {
            PGID_LOG(ZQ_LOG_WARNING, parts[i].missing, config != NULL ? config : "(null)");
        }
        free(value);
    }
    const char* tra = pg_argAttachedValue(ctx, "-Dwrapper.tra.file=");
    if (tra != NULL) {
        PGID_LOG(ZQ_LOG_DEBUG, "[Tibco BW CE] .tra file is %s", tra);
        pg_addNodeIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_TIPCO_BUSINESSWORKS_PROPERTY_FILE_PATH, tra,
                             true);
    }
}

static bool pg_detectBwce(PgIdContext* ctx)
{
    const PgIdFileAccess* access = pg_detectorFileAccess(ctx);
    pg_appendGroupName(ctx, false, "TIBCO BusinessWorks Container Edition");
    pg_setProcessGroupType(ctx, PG_TYPE_JAVA);
    /* Both results are stored first instead of being joined in one && expression, which would skip
       the application name, and its item, whenever the home is missing. */
    const bool home = pg_bwceHome(ctx, access);
    const bool appName = pg_bwceAppName(ctx, access);
    pg_bwceLocation(ctx, access);
    return home && appName;
}

/* Returns true for each recognised process, even when it could not be named in detail; false means
   that both calculations are off, there is no input, or no kind matched. */
bool pg_detectTibcoBw(PgIdContext* ctx)
{
    const bool bw5and6 = ctx->settings != NULL && ctx->settings->enableTipcoBWGroupCalc;
    const bool ce = ctx->settings != NULL && ctx->settings->enableTibcoBWContainerEditionGroupCalc;
    if ((!bw5and6 && !ce) || ctx->input == NULL) {
        return false;
    }
    const PgIdFileAccess* access = pg_detectorFileAccess(ctx);
    const int kind = pg_getTibcoKind(ctx->input->exePath, bw5and6, ce, access, access->workDir,
                                     pg_arguments(ctx));
    if (kind == PG_TIBCO_NONE) {
        return false;
    }
    const bool named =
        kind == PG_TIBCO_CONTAINER_EDITION ? pg_detectBwce(ctx) : pg_detectTibcoEngineOrNode(ctx, kind);
    if (!named) {
        /* Too little to name the application: grouped as a BusinessWorks process. */
        pg_addGenericExeItems(ctx, true);
        /* The name helpers append, so the text left by the failed attempt is cleared first.
           Without this, a Container Edition process would keep its longer name with the parts
           already added. */
        ctx->result->groupName[0] = '\0';
        pg_appendGroupName(ctx, false, "TIBCO BusinessWorks");
    }
    return true;
}

/* ---- .tra options for the declarative grouping ---- */

static bool pg_addTraOption(PgTraOptions* list, const char* text, size_t length)
{
    /* Capacity grows from 0 to 8, then doubles to 16, 32 and so on. */
    if (list->count == list->capacity) {
        const size_t capacity = list->capacity == 0 ? 8 : list->capacity * 2;
        /* The result goes to a separate variable so that on failure the list keeps its old block
           and stays usable and releasable. */
        char** grown = zq_note_alloc(realloc(list->options, capacity * sizeof *grown));
        if (grown == NULL) {
            return false;
        }
        list->options = grown;
        list->capacity = capacity;
    }
    char* option = zq_note_alloc(strndup(text, length));
    if (option == NULL) {
        return false;
    }
    const char* trimmed = zq_str_trim(option);
    /* The trimmed text is moved to the front of its own block: the regions may overlap, hence
       memmove, and the list must hold the pointer that was allocated to be able to free it. */
    memmove(option, trimmed, strlen(trimmed) + 1);
    list->options[list->count++] = option;
    return true;
}

/* Turns one line into zero or more options in command line form. "java.property.a.b 1" and
   "java.property.a.b=1" both give "-Da.b=1"; a line with neither prefix is ignored. */
static void pg_addTraLine(PgTraOptions* list, const char* line)
{
    static const char property[] = "java.property.";
    static const char extended[] = "java.extended.properties";
    if (strncmp(line, property, sizeof property - 1) == 0) {
        /* The longest line plus "-D" and the terminator, so lines from pg_readTraOptions are not
           truncated here. */
        char option[PG_TRA_LINE_MAX + 3];
        snprintf(option, sizeof option, "-D%s", line + sizeof property - 1);
        char* blank = strchr(option, ' ');
        if (blank != NULL) {
            *blank = '=';
        }
        pg_addTraOption(list, option, strlen(option));
        return;
    }
    if (strncmp(line, extended, sizeof extended - 1) != 0) {
        return;
    }
    /* The text may follow after "=" or after blanks; the loop skips the latter. From "=-Da=1
       -Xmx1g -Db=2" it takes "-Da=1" and "-Db=2". */
    const char* rest = line + sizeof extended - 1;
    if (*rest == '=') {
        ++rest;
    }
    while (*rest != '\0') {
        while (*rest == ' ') {
            ++rest;
        }
        const char* end = rest;
        while (*end != '\0' && *end != ' ') {
            ++end;
        }
        /* The length test drops a bare "-D" and ensures that both characters compared belong to
           the word. */
        if (end - rest > 2 && rest[0] == '-' && rest[1] == 'D') {
            pg_addTraOption(list, rest, (size_t)(end - rest));
        }
        rest = end;
    }
}

/* Returns the options in file order, or an empty list when the file cannot be opened or is not a
   regular one. The caller passes the list to pg_freeTraOptions. */
PgTraOptions pg_readTraOptions(const char* path)
{
    PgTraOptions list = {0, 0, NULL};
    /* O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOFOLLOW refuses a
       symbolic link as the last path component. */
    const int fd = path != NULL ? open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK) : -1;
    struct stat info;
    /* The type is checked on the open descriptor, so it describes the very file that is read
       afterwards. */
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) {
            close(fd);
        }
        return list;
    }
    FILE* file = fdopen(fd, "r");
    if (file == NULL) {
        /* The descriptor still has to be closed by hand here; once fdopen succeeds, fclose does
           it. */
        close(fd);
        return list;
    }
    char line[PG_TRA_LINE_MAX + 1];
    while (fgets(line, sizeof line, file) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        pg_addTraLine(&list, line);
    }
    fclose(file);
    return list;
}

void pg_freeTraOptions(PgTraOptions* options)
{
    if (options == NULL) {
        return;
    }
    for (size_t i = 0; i < options->count; ++i) {
        free(options->options[i]);
    }
    free(options->options);
    /* The structure itself belongs to the caller. Resetting its fields makes a second call
       harmless and lets the list be filled again. */
    options->options = NULL;
    options->count = 0;
    options->capacity = 0;
}
