/*
 * Identifies Java processes started through a Spring Boot launcher by application name, start
 * class and active profile, and adds these to the group name and group id. pg_detectSpringBoot
 * drives it: it checks the launcher, opens the application archive if there is one, and reads the
 * command line and environment. If the name or the profile is still missing, pg_springSearch walks
 * configuration locations and base names in order of precedence and tries each candidate as YAML,
 * then as properties, until one succeeds. PgSpringSearch carries the open archive and the results
 * through that search, and PgSpringYamlScan collects what the parser callbacks see in a single
 * YAML file. Candidates that do not succeed can still leave a name or profile behind, which later
 * ones may replace.
 */
#include "SpringBoot.h"

#include "Detection.h"
#include "DetectorReaders.h"
#include "DetectorSupport.h"
#include "PgLog.h"

#include <zq/alloc.h>
#include <zq/file.h>
#include <zq/paths.h>
#include <zq/str.h>
#include <zq/strarray.h>

#include <cjson/cJSON.h>
#include <unzip.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#define PG_SPRING_MANIFEST "META-INF/MANIFEST.MF"
/* Profiles are compared on this many characters. */
#define PG_SPRING_PROFILE_COMPARED 128

/* Compared as full class names, so an application's own launcher subclass is not recognised. The
   launchers live in two packages, loader and loader.launch, and both are listed. */
static const char* const pg_springLaunchers[] = {
    "org.springframework.boot.loader.ExecutableArchiveLauncher",
    "org.springframework.boot.loader.JarLauncher",
    "org.springframework.boot.loader.PropertiesLauncher",
    "org.springframework.boot.loader.WarLauncher",
    "org.springframework.boot.loader.Launcher",
    "org.springframework.boot.loader.launch.JarLauncher",
    "org.springframework.boot.loader.launch.PropertiesLauncher",
    "org.springframework.boot.loader.launch.WarLauncher",
};

static bool pg_isSpringLauncherClass(const char* name)
{
    /* A null name ends the loop at once and gives false, so a manifest without the value can be
       passed straight in. */
    for (size_t i = 0; name != NULL && i < sizeof pg_springLaunchers / sizeof pg_springLaunchers[0];
         ++i) {
        if (strcmp(name, pg_springLaunchers[i]) == 0) {
            return true;
        }
    }
    return false;
}

/* Kept apart from the other launchers because loader.main is honoured for this one alone. */
static bool pg_isPropertiesLauncherClass(const char* name)
{
    return name != NULL &&
           (strcmp(name, "org.springframework.boot.loader.PropertiesLauncher") == 0 ||
            strcmp(name, "org.springframework.boot.loader.launch.PropertiesLauncher") == 0);
}

static void pg_closeArchive(void* archive)
{
    if (archive != NULL) {
        unzClose(archive);
    }
}

/* Missing settings leave the detection on; just an explicit disable turns it off. */
bool pg_isSpringBootLauncher(PgIdContext* ctx, const JavaCommandLine* commandLine)
{
    if (commandLine == NULL || (ctx->settings != NULL && ctx->settings->disableSpringBootGroupCalc)) {
        return false;
    }
    if (commandLine->jarPath != NULL) {
        /* When the jar can be opened its manifest alone decides, and the main class of the command
           line is not consulted. That class counts when there is no jar or it cannot be opened. */
        void* jar = pg_openArchive(pg_detectorFileAccess(ctx), commandLine->jarPath);
        if (jar != NULL) {
            char* mainClass = pg_readArchiveManifestValue("Main-Class", PG_SPRING_MANIFEST, jar);
            const bool launcher = pg_isSpringLauncherClass(mainClass);
            free(mainClass);
            /* The archive is closed again here; pg_detectSpringBoot opens its own for the further
               reads. */
            pg_closeArchive(jar);
            return launcher;
        }
    }
    return pg_isSpringLauncherClass(commandLine->mainClass);
}

/* ---- what the command line says ---- */

static const char* pg_springAppArgument(const JavaCommandLine* commandLine, const char* prefix)
{
    /* The result is borrowed, so callers copy what they keep. A command line without application
       arguments counts as one without the setting. */
    return commandLine->appArgs != NULL
               ? zq_strarray_findPrefixedExact(commandLine->appArgs, prefix)
               : NULL;
}

/* The application argument, else the JVM property. */
static const char* pg_springSetting(const JavaCommandLine* commandLine, const char* argument,
                                    const char* property)
{
    const char* value = pg_springAppArgument(commandLine, argument);
    return value != NULL ? value : pg_getJvmProperty(commandLine->jvmOptions, property);
}

static bool pg_isJarName(const char* entry)
{
    /* Ignores case, so App.JAR counts as well. */
    return zq_str_iendsWith(entry, ".jar");
}

static char** pg_springClassPath(const JavaCommandLine* commandLine)
{
    /* A missing and an empty class path both give null, which the loops over the entries accept.
       The caller frees the array. */
    const char* classPath = commandLine->classPath;
    if (classPath == NULL || classPath[0] == '\0') {
        return NULL;
    }
    return zq_str_split(classPath, strlen(classPath), PG_CLASS_PATH_SEPARATOR);
}

/* The top-level string "name" of a JSON text (quotes around the whole text allowed). */
static char* pg_springJsonName(const char* json)
{
    char* unquoted = pg_unquote(json);
    /* The cJSON calls below accept null, so text that cannot be unquoted or parsed, or that has no
       such string, ends in a null result without further checks. */
    cJSON* parsed = unquoted != NULL ? cJSON_Parse(unquoted) : NULL;
    const char* name = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(parsed, "name"));
    /* The name belongs to the parsed tree, so it is copied before the tree is deleted. */
    char* copy = name != NULL ? zq_note_alloc(strdup(name)) : NULL;
    cJSON_Delete(parsed);
    free(unquoted);
    return copy;
}

/* Takes the first source that is set: the application argument, the JVM property, the short --name
   argument, then the JSON settings. The result is a heap copy for the caller to free, or null. */
static char* pg_springCommandLineName(const PgIdContext* ctx, const JavaCommandLine* commandLine)
{
    const char* name = pg_springAppArgument(commandLine, "--spring.application.name=");
    if (name == NULL) {
        name = pg_getJvmProperty(commandLine->jvmOptions, "spring.application.name");
    }
    if (name == NULL) {
        name = pg_springAppArgument(commandLine, "--name=");
    }
    if (name != NULL) {
        return zq_note_alloc(strdup(name));
    }
    /* The environment's JSON hides the property's: once it is set, the property is not read, even
       if the JSON holds no name. */
    const char* json = pg_processEnv(ctx, "SPRING_APPLICATION_JSON");
    if (json == NULL) {
        json = pg_getJvmProperty(commandLine->jvmOptions, "spring.application.json");
    }
    return json != NULL ? pg_springJsonName(json) : NULL;
}

/* The last of a comma-separated list of profiles. */
static char* pg_springCommandLineProfile(const PgIdContext* ctx,
                                         const JavaCommandLine* commandLine)
{
    /* The JVM property comes before the application argument here, the reverse of
       pg_springSetting; the environment comes last. */
    const char* profile = pg_getJvmProperty(commandLine->jvmOptions, "spring.profiles.active");
    if (profile == NULL) {
        profile = pg_springAppArgument(commandLine, "--spring.profiles.active=");
    }
    if (profile == NULL) {
        profile = pg_processEnv(ctx, "SPRING_PROFILES_ACTIVE");
    }
    if (profile == NULL) {
        return NULL;
    }
    /* "dev,prod" gives prod, and a single profile is taken whole. */
    const char* comma = strrchr(profile, ',');
    return zq_note_alloc(strdup(comma != NULL ? comma + 1 : profile));
}

/* ---- the configuration search ---- */

typedef struct PgSpringSearch {
    PgIdContext* ctx;
    /* Null when the application is not read from an archive. Owned and closed by
       pg_detectSpringBoot, not by the search. */
    void* archive;
    const char* givenProfile; /* the profile the search was given, or null */
    /* Both are heap strings or null; pg_detectSpringBoot frees them after the items have been
       added. */
    char* profile;            /* results */
    char* name;
} PgSpringSearch;

/* State of one YAML file, which may hold several documents divided by markers, each for a profile
   of its own. The two callbacks fill it and pg_springTryYaml evaluates what is left at the end. It
   must start zeroed with beforeFirstMarker set. */
typedef struct PgSpringYamlScan {
    /* The profile named by the latest spring.profiles value. */
    char currentProfile[PG_SPRING_PROFILE_COMPARED + 1];
    /* The profile sought: the one given to the search, else the first spring.profiles.active of
       the file. */
    char activeProfile[PG_SPRING_PROFILE_COMPARED + 1];
    /* The name before the first marker, which applies when no later document supplies one. */
    char* leadingName;
    char* latestName;
    bool beforeFirstMarker;
    /* Set once a document's profile equals the active one and a name is known from behind the
       first marker. */
    bool matched;
} PgSpringYamlScan;

static bool pg_springKeysAre(const PgYamlKeyPath* path, int depth, const char* first,
                             const char* second, const char* third)
{
    /* Depth counts from zero, so depth 1 means two keys and depth 2 three. At depth 1 the third
       key is not compared, which is why callers may pass null for it. */
    return strcmp(path->keys[0], first) == 0 && strcmp(path->keys[1], second) == 0 &&
           (depth == 1 || strcmp(path->keys[2], third) == 0);
}

static bool pg_springProfilesEqual(const PgSpringYamlScan* scan)
{
    /* Two empty profiles would compare equal, so callers first check that the active one is set.
       Both buffers hold at most the compared length, so longer profiles that agree up to there
       count as the same. */
    return strncmp(scan->currentProfile, scan->activeProfile, PG_SPRING_PROFILE_COMPARED) == 0;
}

static bool pg_springYamlValue(void* user, const PgYamlKeyPath* path, int depth, const char* value)
{
    PgSpringYamlScan* scan = user;
    /* A plain value under spring.profiles names the profile of its document; it is not the active
       profile, which has a key of its own one level deeper. */
    if (depth == 1 && pg_springKeysAre(path, 1, "spring", "profiles", NULL)) {
        zq_strlcpy(scan->currentProfile, value, sizeof scan->currentProfile);
    } else if (depth == 2 && pg_springKeysAre(path, 2, "spring", "application", "name")) {
        char** target = scan->beforeFirstMarker ? &scan->leadingName : &scan->latestName;
        /* A repeated key replaces the earlier name, so the old copy is released first. */
        free(*target);
        *target = zq_note_alloc(strdup(value));
    } else if (depth == 2 && pg_springKeysAre(path, 2, "spring", "profiles", "active") &&
               scan->activeProfile[0] == '\0') {
        zq_strlcpy(scan->activeProfile, value, sizeof scan->activeProfile);
    }
    return false;
}

/* Judges the document that a marker ends. Say the first part sets active to prod, then come a
   document for dev with name a and one for prod with name b. The first marker finds no latestName,
   the second finds dev and goes on, and the check after the parse in pg_springTryYaml matches prod
   and takes b. */
static bool pg_springYamlDocument(void* user)
{
    PgSpringYamlScan* scan = user;
    scan->beforeFirstMarker = false;
    if (scan->activeProfile[0] != '\0' && scan->latestName != NULL &&
        pg_springProfilesEqual(scan)) {
        scan->matched = true;
        return true;
    }
    return false;
}

/* Null and empty values are ignored, so a candidate without the setting cannot wipe out what an
   earlier one found. */
static void pg_springSetResult(char** target, const char* value)
{
    if (value != NULL && value[0] != '\0') {
        zq_str_replace(target, value);
    }
}

/* A YAML candidate: from the archive entry when entry is set, else from the process's file. */
static bool pg_springTryYaml(PgSpringSearch* search, const char* candidate, bool entry)
{
    PgSpringYamlScan scan;
    memset(&scan, 0, sizeof scan);
    scan.beforeFirstMarker = true;
    /* Seeding the active profile also keeps the file's own spring.profiles.active from being
       taken. */
    if (search->givenProfile != NULL) {
        zq_strlcpy(scan.activeProfile, search->givenProfile, sizeof scan.activeProfile);
    }
    if (entry) {
        size_t length = 0;
        char* text = pg_readArchiveEntry(search->archive, candidate, &length);
        if (text == NULL) {
            return false;
        }
        /* The parser's own result is not needed; the callbacks have put everything into scan. */
        free(pg_parseYamlKeys(text, length, pg_springYamlValue, NULL, pg_springYamlDocument,
                              &scan));
        free(text);
    } else {
        /* On disk the extension and the file's existence are checked first. An archive entry needs
           neither, as a missing one already gives no text. */
        if (!zq_str_iendsWith(candidate, ".yml") || !pg_isProcessFile(search->ctx, candidate)) {
            return false;
        }
        free(pg_readYamlFile(pg_detectorFileAccess(search->ctx), candidate, pg_springYamlValue,
                             NULL, pg_springYamlDocument, &scan));
    }

    /* The leading name stands unless a profile is active and a later document has named the
       application. */
    const char* name = scan.leadingName;
    if (scan.activeProfile[0] != '\0' && scan.latestName != NULL) {
        name = scan.latestName;
        /* The last document has no marker behind it, so its profile is compared here. */
        scan.matched = scan.matched || pg_springProfilesEqual(&scan);
    }
    /* A file that has just a leading name is no success: the name is kept below, but the search
       goes on and a later candidate may replace it. */
    const bool success = scan.matched && name != NULL;
    const char* active = scan.activeProfile[0] != '\0' ? scan.activeProfile : NULL;
    if (success) {
        /* A match needs a non-empty active profile, so active is not null here. */
        if (search->givenProfile == NULL || strcmp(search->givenProfile, active) == 0) {
            pg_springSetResult(&search->profile, active);
        }
    } else if (search->givenProfile == NULL) {
        /* Even without a match the file's own active profile is worth keeping, provided none was
           given. */
        pg_springSetResult(&search->profile, active);
    }
    pg_springSetResult(&search->name, name);
    free(scan.leadingName);
    free(scan.latestName);
    return success;
}

static bool pg_springTryProperties(PgSpringSearch* search, const char* candidate, bool entry)
{
    char* name = NULL;
    if (entry) {
        name = pg_readArchiveProperty("spring.application.name", candidate, search->archive);
    } else if (zq_str_endsWith(candidate, ".properties") &&
               pg_isProcessFile(search->ctx, candidate)) {
        name = pg_readPropertyFile(pg_detectorFileAccess(search->ctx), "spring.application.name",
                                   candidate);
    }
    /* Having the key is enough for success. An empty value therefore ends the search too, but
       leaves a name found earlier in place. */
    const bool found = name != NULL;
    pg_springSetResult(&search->name, name);
    free(name);
    return found;
}

/* A candidate path: a directory (trailing '/') gets the base name, tried as YAML, then as
 * properties; a file is tried by its extension. */
static bool pg_springTryCandidate(PgSpringSearch* search, const char* location,
                                  const char* baseName, bool entry)
{
    char candidate[ZQ_PATH_MAX];
    const size_t length = strlen(location);
    /* A backslash at the end marks a directory as well. */
    const bool directory = length > 0 && (location[length - 1] == '/' || location[length - 1] == '\\');
    if (!directory) {
        /* The location names a file, so the base name plays no part and the extension selects the
           reader. */
        return (zq_str_endsWith(location, ".yml") && pg_springTryYaml(search, location, entry)) ||
               (zq_str_endsWith(location, ".properties") &&
                pg_springTryProperties(search, location, entry));
    }
    if (snprintf(candidate, sizeof candidate, "%s%s.yml", location, baseName) >=
        (int)sizeof candidate) {
        return false;
    }
    /* Properties are read when the YAML file gave no full match. If application.yml has just a
       leading name a and application.properties has b, a is stored first, then b replaces it and
       ends the search. */
    if (pg_springTryYaml(search, candidate, entry)) {
        return true;
    }
    snprintf(candidate, sizeof candidate, "%s%s.properties", location, baseName);
    return pg_springTryProperties(search, candidate, entry);
}

/* An archive entry's name: without leading "./" and "/". */
static const char* pg_springEntryName(const char* path)
{
    /* Archive entries are stored without such a lead, so it is removed in any mixture:
       "/./config/" becomes "config/", while ".hidden" stays. */
    for (;;) {
        if (path[0] == '/') {
            ++path;
        } else if (path[0] == '.' && path[1] == '/') {
            path += 2;
        } else {
            return path;
        }
    }
}

static bool pg_springTryLocation(PgSpringSearch* search, const char* location,
                                 const char* baseName, char* const* classPath)
{
    char path[ZQ_PATH_MAX];
    /* The 10 characters of the prefix are cut off and the rest is appended to each class path
       entry: /srv/app with classpath:/config/ gives /srv/app/config/. Without a class path nothing
       is tried. */
    if (strncasecmp(location, "classpath:", 10) == 0) {
        for (char* const* entry = classPath; entry != NULL && *entry != NULL; ++entry) {
            if (snprintf(path, sizeof path, "%s%s", *entry, location + 10) >= (int)sizeof path) {
                continue;
            }
            /* A relative entry is looked up inside the open archive, an absolute one among the
               process's files. With the entry "." the path "./config/" becomes the archive
               directory config/. */
            const bool inArchive = search->archive != NULL && !zq_paths_isAbsolute(path);
            if (pg_springTryCandidate(search, inArchive ? pg_springEntryName(path) : path,
                                      baseName, inArchive)) {
                return true;
            }
        }
        return false;
    }
    const char* file = location;
    if (strncasecmp(file, "file://", 7) == 0) {
        file += 7;
    } else if (strncasecmp(file, "file:", 5) == 0) {
        file += 5;
    }
    const char* workDir = pg_detectorFileAccess(search->ctx)->workDir;
    /* Relative paths are taken from the process's working directory; when that is unknown the path
       is used as it stands. */
    if (zq_paths_isAbsolute(file) || workDir == NULL) {
        zq_strlcpy(path, file, sizeof path);
    } else if (snprintf(path, sizeof path, "%s/%s", workDir, file) >= (int)sizeof path) {
        return false;
    }
    return pg_springTryCandidate(search, path, baseName, false);
}

/* Appends the comma-separated locations to the list (count entries, at most capacity). */
static size_t pg_springAddLocations(char** list, size_t count, size_t capacity, char** pieces)
{
    /* The list borrows the pieces, so their array must live until the search is over. Empty pieces
       are dropped, as are those beyond the capacity. */
    for (char** piece = pieces; piece != NULL && *piece != NULL && count < capacity; ++piece) {
        if ((*piece)[0] != '\0') {
            list[count++] = *piece;
        }
    }
    return count;
}

#define PG_SPRING_LOCATIONS_MAX 64

/* The first candidate that succeeds ends the search, so the order of locations and base names is
   the order of precedence. Results are left in search. */
static void pg_springSearch(PgSpringSearch* search, const JavaCommandLine* commandLine,
                            char* const* classPath)
{
    const char* locationText =
        pg_springSetting(commandLine, "--spring.config.location=", "spring.config.location");
    const char* additionalText = pg_springSetting(
        commandLine, "--spring.config.additional-location=", "spring.config.additional-location");
    char** locations =
        locationText != NULL ? zq_str_split(locationText, strlen(locationText), ',') : NULL;
    char** additional =
        additionalText != NULL ? zq_str_split(additionalText, strlen(additionalText), ',') : NULL;
    /* The config directory comes before its parent, and files before the class path. */
    static char* const defaults[] = {"file:./config/", "file:./", "classpath:/config/",
                                     "classpath:/", NULL};
    char* list[PG_SPRING_LOCATIONS_MAX];
    /* Additional locations come first. The defaults are added only if the configured location
       contributed nothing: one additional location and no configured one make a list of 1 + 4
       entries. */
    size_t count = pg_springAddLocations(list, 0, PG_SPRING_LOCATIONS_MAX, additional);
    const size_t located = pg_springAddLocations(list, count, PG_SPRING_LOCATIONS_MAX, locations);
    count = located > count
                ? located
                : pg_springAddLocations(list, count, PG_SPRING_LOCATIONS_MAX, (char**)defaults);

    /* The environment's base name wins over the argument. */
    const char* configName = pg_processEnv(search->ctx, "SPRING_CONFIG_NAME");
    if (configName == NULL) {
        configName = pg_springAppArgument(commandLine, "--spring.config.name=");
    }
    const char* profile = search->givenProfile;
    /* Four is the most that can arise. With configuration name orders and profile prod they are
       orders-prod, orders, application-prod and application, the specific ones first. */
    char baseNames[4][ZQ_PATH_MAX];
    size_t baseCount = 0;
    if (configName != NULL && profile != NULL) {
        snprintf(baseNames[baseCount++], ZQ_PATH_MAX, "%s-%s", configName, profile);
    }
    if (configName != NULL) {
        zq_strlcpy(baseNames[baseCount++], configName, ZQ_PATH_MAX);
    }
    if (profile != NULL) {
        snprintf(baseNames[baseCount++], ZQ_PATH_MAX, "application-%s", profile);
    }
    zq_strlcpy(baseNames[baseCount++], "application", ZQ_PATH_MAX);

    bool found = false;
    /* Locations form the outer loop, so a plain application file in an earlier location beats a
       profile's file in a later one. */
    for (size_t l = 0; l < count && !found; ++l) {
        for (size_t b = 0; b < baseCount && !found; ++b) {
            found = pg_springTryLocation(search, list[l], baseNames[b], classPath);
        }
    }
    const char* workDir = pg_detectorFileAccess(search->ctx)->workDir;
    if (!found && workDir != NULL) {
        /* The application's own classes: inside the jar, or unpacked below the working
         * directory. */
        char* classes = search->archive != NULL
                            ? pg_readArchiveManifestValue("Spring-Boot-Classes", PG_SPRING_MANIFEST,
                                                          search->archive)
                            : NULL;
        char base[ZQ_PATH_MAX];
        /* Without an archive or the manifest value, the usual directory of a Spring Boot jar is
           assumed. */
        zq_strlcpy(base, classes != NULL ? classes : "BOOT-INF/classes", sizeof base);
        free(classes);
        /* One slash is put back below, which makes pg_springTryCandidate treat the path as a
           directory: with or without a slash in the manifest, the result ends in exactly one. */
        zq_paths_stripTrailingSlash(base);
        char directory[ZQ_PATH_MAX];
        const int written =
            search->archive != NULL
                ? snprintf(directory, sizeof directory, "%s/", pg_springEntryName(base))
                : snprintf(directory, sizeof directory, "%s/%s/", workDir, base);
        /* A directory path that did not fit the buffer is not tried. */
        for (size_t b = 0; b < baseCount && !found && written < (int)sizeof directory; ++b) {
            found = pg_springTryCandidate(search, directory, baseNames[b], search->archive != NULL);
        }
    }
    /* Released only now, since list points into both arrays. */
    free(locations);
    free(additional);
}

/* The start class: loader.main for the properties launcher, else the manifest's Start-Class. */
static char* pg_springStartClass(PgIdContext* ctx, const JavaCommandLine* commandLine,
                                 void* archive)
{
    /* With -jar the command line has no main class, so the manifest's is read to learn which
       launcher runs. */
    const char* mainClass = commandLine->mainClass;
    char* manifestMain = NULL;
    if (mainClass == NULL && archive != NULL) {
        manifestMain = pg_readArchiveManifestValue("Main-Class", PG_SPRING_MANIFEST, archive);
        mainClass = manifestMain;
    }
    char* startClass = NULL;
    const char* loaderMain = pg_isPropertiesLauncherClass(mainClass)
                                 ? pg_getJvmProperty(commandLine->jvmOptions, "loader.main")
                                 : NULL;
    if (loaderMain != NULL) {
        startClass = zq_note_alloc(strdup(loaderMain));
    } else if (archive != NULL) {
        startClass = pg_readArchiveManifestValue("Start-Class", PG_SPRING_MANIFEST, archive);
    } else {
        startClass = pg_readManifestFile(pg_detectorFileAccess(ctx), "Start-Class",
                                         PG_SPRING_MANIFEST);
    }
    /* mainClass may point at this string, so it is freed after the last use. */
    free(manifestMain);
    return startClass;
}

/* Returns false before changing the context when no Spring Boot launcher is in use; otherwise
   true, even if nothing more is found out. Name parts are added in a fixed order, for example
   SpringBoot, orders, com.example.Orders, (prod). */
bool pg_detectSpringBoot(PgIdContext* ctx, const JavaCommandLine* commandLine)
{
    if (!pg_isSpringBootLauncher(ctx, commandLine)) {
        return false;
    }
    pg_appendGroupName(ctx, false, "SpringBoot");
    /* Cloud Foundry sets this variable for its applications. There the jars on the class path are
       not used to choose an archive. */
    const bool cloudFoundry = pg_processEnv(ctx, "VCAP_APPLICATION") != NULL;
    char** classPath = pg_springClassPath(commandLine);
    size_t jars = 0;
    const char* firstJar = NULL;
    for (char** entry = classPath; entry != NULL && *entry != NULL; ++entry) {
        if (pg_isJarName(*entry)) {
            firstJar = firstJar != NULL ? firstJar : *entry;
            ++jars;
        }
    }
    /* With several jars and no -jar, none can be singled out as the application, so a fixed item
       is added and the search is skipped. */
    if (!cloudFoundry && commandLine->jarPath == NULL && jars >= 2) {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_DUMMY, "no-springboot-properties");
        free(classPath);
        return true;
    }

    const char* archivePath = commandLine->jarPath;
    /* At most one jar is left on the class path at this point, so firstJar is unambiguous or null. */
    if (archivePath == NULL && !cloudFoundry) {
        archivePath = firstJar;
    }
    void* archive =
        archivePath != NULL ? pg_openArchive(pg_detectorFileAccess(ctx), archivePath) : NULL;
    char* startClass = pg_springStartClass(ctx, commandLine, archive);
    char* name = pg_springCommandLineName(ctx, commandLine);
    char* profile = pg_springCommandLineProfile(ctx, commandLine);

    PgSpringSearch search = {ctx, archive, profile, NULL, NULL};
    /* Files are read only if the command line and environment left the name or the profile open. */
    if (name == NULL || profile == NULL) {
        pg_springSearch(&search, commandLine, classPath);
    }
    const bool searched = search.profile != NULL || search.name != NULL;
    /* A name from the command line or environment wins over one found in a file. */
    const char* shownName = name != NULL ? name : search.name;
    const char* shownProfile = searched ? search.profile : profile;
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_SPRINGBOOT_APP_NAME, shownName);
    pg_appendGroupName(ctx, false, shownName);
    if (startClass != NULL && startClass[0] != '\0') {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_SPRINGBOOT_STARTUP_CLASS, startClass);
        pg_appendGroupName(ctx, false, startClass);
    }
    /* An empty profile, such as a list ending in a comma yields, adds neither a name part nor an
       item. */
    if (shownProfile != NULL && shownProfile[0] != '\0') {
        char part[PG_NAME_SIZE];
        zq_strlcpy(part, "(", sizeof part);
        zq_strlcat(part, sizeof part, shownProfile);
        zq_strlcat(part, sizeof part, ")");
        pg_appendGroupName(ctx, false, part);
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_SPRINGBOOT_PROFILE_NAME, shownProfile);
    }
    /* Nothing at all was found, so the same fixed item as for several jars marks the process. */
    if (!searched && shownName == NULL && (startClass == NULL || startClass[0] == '\0') &&
        profile == NULL) {
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_DUMMY, "no-springboot-properties");
    }
    /* shownName and shownProfile point into these strings, so they are freed after the last item
       has been added. */
    free(search.profile);
    free(search.name);
    free(name);
    free(profile);
    free(startClass);
    pg_closeArchive(archive);
    free(classPath);
    return true;
}
