/*
 * Turns a Java process's argument vector into a record of its JVM options, class path, module,
 * main class or jar, and application arguments. Argument files are expanded first, then one scan
 * finds where the JVM options end, then known launcher classes are peeled off until the real main
 * class or jar shows. Memory made on the way hangs on one list of owned blocks, which the record
 * takes over and releases as a whole. Strings that were not expanded or extracted still point into
 * the caller's command line, so that must outlive the record.
 */
#include "JavaCommandLine.h"

#include "PgLog.h"

#include <zq/alloc.h>
#include <zq/str.h>
#include <zq/strarray.h>

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Rounds of launcher unwrapping at most: a class-worlds file may name the launcher again. */
#define PG_JAVA_UNWRAP_MAX 16
/* Size limit handed to the file reader for a class-worlds configuration: 1 << 20 is 1,048,576
   bytes. */
#define PG_CLASSWORLDS_FILE_MAX ((size_t)1 << 20)

/* Allocates size bytes behind a list header and pushes the block onto *owned. The caller gets the
   address after the header, so the result must not be passed to free or realloc; it lives until
   the whole list is released. On failure the list is unchanged. */
static void* pg_ownAlloc(PgOwnedBlock** owned, size_t size)
{
    PgOwnedBlock* block = zq_note_alloc(malloc(sizeof *block + size));
    if (block == NULL) {
        return NULL;
    }
    block->next = *owned;
    *owned = block;
    return block + 1;
}

/* Copies length bytes and adds the terminator, so text may be a slice of a larger buffer with no
   terminator of its own. */
static char* pg_ownText(PgOwnedBlock** owned, const char* text, size_t length)
{
    char* copy = pg_ownAlloc(owned, length + 1);
    if (copy != NULL) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

/* The next pointer sits inside the block being released, so it is read before the free. */
static void pg_freeOwned(PgOwnedBlock* owned)
{
    while (owned != NULL) {
        PgOwnedBlock* next = owned->next;
        free(owned);
        owned = next;
    }
}

/* A NULL-terminated owned copy of count pointers. */
static char** pg_ownArray(PgOwnedBlock** owned, char* const* items, size_t count)
{
    char** array = pg_ownAlloc(owned, (count + 1) * sizeof *array);
    if (array != NULL) {
        /* An empty list may come with a null items pointer, which must not reach memcpy even for
           zero bytes. */
        if (count > 0) {
            memcpy(array, items, count * sizeof *array);
        }
        array[count] = NULL;
    }
    return array;
}

/* Returns a pointer into path, not a copy: "/opt/app/a.jar" gives "a.jar", a name without a slash
   is returned whole, and a path ending in a slash gives an empty string. */
static const char* pg_lastComponent(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

/* Decides by file name alone, after symbolic links are resolved: a link called "run" that leads to
   a file called "java" counts, and one called "java" that leads elsewhere is judged by its target.
   If the path can't be resolved, the name as given is tested. The "jsvc." prefix also accepts
   names such as "jsvc.exec". */
bool pg_isJavaLauncherExe(const char* path)
{
    if (path == NULL) {
        return false;
    }
    char* resolved = realpath(path, NULL);
    const char* name = pg_lastComponent(resolved != NULL ? resolved : path);
    const bool launcher = strcmp(name, "java") == 0 || strcmp(name, "jsvc") == 0 ||
                          strcmp(name, "gij") == 0 || strcmp(name, "javaljs") == 0 ||
                          zq_str_istartsWith(name, "jsvc.");
    free(resolved);
    return launcher;
}

/* Finds the first "-Dname=value" in a NULL-terminated list and returns its value as a pointer into
   that option. An option without "=" is passed over, while "-Dname=" gives an empty string, so
   null means not found. */
const char* pg_getJvmPropertyCase(char* const* options, const char* name, bool caseSensitive)
{
    if (options == NULL || name == NULL) {
        return NULL;
    }
    const size_t length = strlen(name);
    for (; *options != NULL; ++options) {
        const char* option = *options;
        if (option[0] != '-' || option[1] != 'D') {
            continue;
        }
        const bool same = caseSensitive ? strncmp(option + 2, name, length) == 0
                                        : strncasecmp(option + 2, name, length) == 0;
        /* The match proves that the option holds at least 2 + length characters, so this index
           stays inside the string. For "-Dclassworlds.conf=/a" the name has 16 characters, the "="
           is at index 18 and the value starts at 19. */
        if (same && option[2 + length] == '=') {
            return option + 3 + length;
        }
    }
    return NULL;
}

const char* pg_getJvmProperty(char* const* options, const char* name)
{
    return pg_getJvmPropertyCase(options, name, true);
}

char** pg_copyJvmOptions(char* const* options)
{
    /* A null list is copied as an empty one, so the duplicating call gets a real array either way. */
    char* const none[] = {NULL};
    return zq_strarray_dup(options != NULL ? options : none);
}

/* Argument-file tokens. */

static bool pg_isArgFileDelimiter(char c)
{
    return c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r';
}

/* Growing array of token pointers. The array itself is plain heap memory that pg_readArgFile
   frees, while the token texts belong to the owned list. Once failed is set it stays set, and the
   whole result is given up rather than returned with a token lacking. */
typedef struct PgTokenList {
    char** items;
    size_t count;
    size_t capacity;
    bool failed;
} PgTokenList;

static void pg_addToken(PgTokenList* list, PgOwnedBlock** owned, const char* text, size_t length)
{
    if (list->failed) {
        return;
    }
    /* One slot is kept spare: the capacity starts at 16 and becomes 32 when the sixteenth token is
       added. */
    if (list->count + 1 >= list->capacity) {
        const size_t capacity = list->capacity == 0 ? 16 : list->capacity * 2;
        char** grown = zq_note_alloc(realloc(list->items, capacity * sizeof *grown));
        /* A failed realloc leaves the old array valid, so list->items keeps it for the later free. */
        if (grown == NULL) {
            list->failed = true;
            return;
        }
        list->items = grown;
        list->capacity = capacity;
    }
    char* token = pg_ownText(owned, text, length);
    if (token == NULL) {
        list->failed = true;
        return;
    }
    list->items[list->count++] = token;
}

/* Maps the character after a backslash inside quotes; outside quotes the tokenizer keeps a
   backslash as an ordinary character. */
static char pg_escaped(char c)
{
    switch (c) {
    case 'n':
        return '\n';
    case 't':
        return '\t';
    case 'r':
        return '\r';
    case 'f':
        return '\f';
    default:
        return c; /* a backslash, blank or quote, and anything else, stands for itself */
    }
}

/* Splits the text into tokens; the token buffer holds at most the text's length. */
static void pg_tokenize(const char* text, size_t length, char* buffer, PgTokenList* list,
                        PgOwnedBlock** owned)
{
    size_t at = 0;
    while (at < length && !list->failed) {
        while (at < length && pg_isArgFileDelimiter(text[at])) {
            ++at;
        }
        if (at == length) {
            break;
        }
        if (text[at] == '#') {
            while (at < length && text[at] != '\n' && text[at] != '\r') {
                ++at;
            }
            continue;
        }
        /* Quotes may open and close in the middle of a token: a"b c"d becomes the one token "ab
           cd". Each character stored uses up at least one input character, which is why a buffer
           of the text's length is enough. */
        size_t used = 0;
        char quote = 0;
        bool quoted = false;
        bool dropped = false;
        while (at < length) {
            const char c = text[at];
            if (quote != 0) {
                if (c == '\n' || c == '\r') {
                    break; /* a line end ends a token even inside quotes */
                }
                ++at;
                if (c == quote) {
                    quote = 0;
                } else if (c != '\\') {
                    buffer[used++] = c;
                } else if (at < length && (text[at] == '\n' || text[at] == '\r')) {
                    /* A continued line: its leading white space is skipped. */
                    while (at < length && pg_isArgFileDelimiter(text[at])) {
                        ++at;
                    }
                } else if (at < length) {
                    /* Both characters of the escape are consumed and one is stored, so "C:\\temp"
                       in quotes gives C:\temp. A backslash that is the last character of the text
                       adds nothing. */
                    buffer[used++] = pg_escaped(text[at++]);
                }
                continue;
            }
            if (pg_isArgFileDelimiter(c)) {
                break;
            }
            if (c == '#') {
                /* A comment inside a token drops what was collected and the rest of the line. */
                while (at < length && text[at] != '\n' && text[at] != '\r') {
                    ++at;
                }
                dropped = true;
                break;
            }
            ++at;
            if (c == '"' || c == '\'') {
                quote = c;
                quoted = true;
            } else {
                buffer[used++] = c;
            }
        }
        /* The quoted flag lets "" through as an empty argument, which the used count alone would
           lose. */
        if (!dropped && (used > 0 || quoted)) {
            pg_addToken(list, owned, buffer, used);
        }
    }
}

/* Returns the file's tokens as a NULL-terminated array on the owned list, or null when reading or
   an allocation fails. An empty file gives an empty array, not null, so the caller can tell the
   two apart. Tokens made before a failure stay on the list and are released with it. */
char** pg_readArgFile(const PgIdFileAccess* access, const char* path, PgOwnedBlock** owned)
{
    if (owned == NULL) {
        return NULL;
    }
    size_t length = 0;
    char* content = pg_readWholeFile(access, path, PG_JAVA_ARG_FILE_MAX, &length);
    if (content == NULL) {
        return NULL;
    }
    /* The extra byte keeps the request above zero for an empty file. */
    char* buffer = zq_note_alloc(malloc(length + 1));
    PgTokenList list = {0};
    if (buffer != NULL) {
        pg_tokenize(content, length, buffer, &list, owned);
    }
    char** tokens = NULL;
    if (buffer != NULL && !list.failed) {
        tokens = pg_ownArray(owned, list.items, list.count);
    }
    free(list.items);
    free(buffer);
    free(content);
    return tokens;
}

/* Argument files: each "@name" (not "@@") is replaced by the file's tokens, files inside files
 * too, until an argument turns the handling off. */
static char** pg_expandArgFiles(const PgIdFileAccess* access, char** args, size_t* count,
                                bool expand, PgOwnedBlock** owned)
{
    /* Starts at index 1 because the first entry is the program name. The caller's array is never
       written to: each expansion builds a new one, and with no expansion the original pointer is
       returned. */
    bool enabled = true;
    unsigned expanded = 0;
    for (size_t i = 1; i < *count;) {
        const char* argument = args[i];
        if (strcmp(argument, "-disable-@files") == 0 || strcmp(argument, "--disable-@files") == 0 ||
            strcmp(argument, "-Xdisable-@files") == 0) {
            enabled = false;
        }
        if (!enabled || argument[0] != '@' || argument[1] == '@') {
            ++i;
            continue;
        }
        if (!expand) {
            PGID_LOG(ZQ_LOG_INFO, "Java command line contains an \"@file\" argument, but \"@file\" "
                                  "handling is disabled");
            ++i;
            continue;
        }
        char** tokens = NULL;
        /* This counts expansions over the whole command line, nested ones included, so a file that
           names itself can't loop forever. Arguments beyond the limit stay in place as "@name". */
        if (expanded < PG_JAVA_ARG_FILES_MAX) {
            tokens = pg_readArgFile(access, argument + 1, owned);
        }
        if (tokens == NULL) {
            PGID_LOG(ZQ_LOG_WARNING, "Could not read @file \"%s\"", argument + 1);
            ++i;
            continue;
        }
        ++expanded;
        size_t tokenCount = 0;
        while (tokens[tokenCount] != NULL) {
            ++tokenCount;
        }
        /* The "@name" entry goes and its tokens come in. With 4 arguments, the file at index 1 and
           3 tokens, the total is 6: 1 entry before, 3 tokens, 2 after. An empty file just removes
           the entry. */
        const size_t total = *count - 1 + tokenCount;
        char** grown = pg_ownAlloc(owned, (total + 1) * sizeof *grown);
        if (grown == NULL) {
            ++i;
            continue;
        }
        memcpy(grown, args, i * sizeof *grown);
        memcpy(grown + i, tokens, tokenCount * sizeof *grown);
        memcpy(grown + i + tokenCount, args + i + 1, (*count - i - 1) * sizeof *grown);
        grown[total] = NULL;
        /* The index is not advanced, so the first inserted token is looked at next; this is how
           files inside files, and a disabling option inside a file, take effect. */
        args = grown;
        *count = total;
    }
    return args;
}

static bool pg_isOneOf(const char* argument, const char* const* names)
{
    for (; *names != NULL; ++names) {
        if (strcmp(argument, *names) == 0) {
            return true;
        }
    }
    return false;
}

/* These jsvc options take their value from the next argument. Without the list, the "/srv" in
   "-home /srv" would be taken for the main class. */
static const char* const pg_jsvcValueOptions[] = {
    "-jvm",      "-user",    "-java-home", "-home",    "-cwd", "-wait",
    "-procname", "-pidfile", "-errfile",   "-outfile", NULL,
};
/* Module options whose value is the next argument and is not recorded. The "--add-opens=..."
   spelling holds its value itself, matches nothing here and so skips nothing. */
static const char* const pg_moduleSkipOptions[] = {
    "--upgrade-module-path", "--add-modules",  "--add-opens",     "--add-exports",
    "--add-reads",           "--patch-module", "--limit-modules", NULL,
};

/* Splits "app.mod/com.x.Main" at the first slash and takes "com.x.Main" as the main class. A
   module name without a slash leaves mainClass null, so a record can have a module but no main
   class. */
static void pg_mainClassFromModule(JavaCommandLine* record)
{
    const char* slash = strchr(record->module, '/');
    if (record->mainClass == NULL && slash != NULL) {
        record->mainClass = slash + 1;
    }
}

/* The option scan; false when no main class, jar or module is found. */
static bool pg_scanOptions(JavaCommandLine* record, char** args, size_t count, bool jsvc)
{
    /* What the next argument is, when the current option takes a separate value. */
    enum { NONE, SKIP, CLASS_PATH, MODULE_PATH } pending = NONE;
    bool moduleNext = false;
    bool jarForm = false;
    for (size_t i = 1; i < count; ++i) {
        char* argument = args[i];
        /* Tested before the "@" and "-" checks, so the value of an option is consumed even when it
           begins with one of those characters. */
        if (pending != NONE) {
            if (pending == CLASS_PATH) {
                record->classPath = argument;
            } else if (pending == MODULE_PATH) {
                record->modulePath = argument;
            }
            pending = NONE;
            continue;
        }
        /* An argument file left unexpanded is passed over, as it can't be the main class or jar. */
        if (argument[0] == '@') {
            continue;
        }
        if (argument[0] == '-') {
            if (moduleNext) {
                return false; /* a module name was expected */
            }
            if (strncmp(argument, "--module=", 9) == 0) {
                if (argument[9] == '\0') {
                    return false;
                }
                record->module = argument + 9;
                pg_mainClassFromModule(record);
                record->jvmOptions = args + 1;
                /* The options run up to and include the "--module=" argument. For "java -Xmx1g
                   --module=m/a.Main x", i is 2, so there are 2 options, and 1 application argument
                   follows. */
                record->jvmOptionCount = (int)i;
                record->appArgs = args + i + 1;
                record->appArgCount = (int)(count - i - 1);
                return true;
            }
            if (jsvc && pg_isOneOf(argument, pg_jsvcValueOptions)) {
                pending = SKIP;
            } else if (strcmp(argument, "-classpath") == 0 || strcmp(argument, "-cp") == 0 ||
                       strcmp(argument, "--class-path") == 0) {
                pending = CLASS_PATH;
            } else if (strncmp(argument, "--class-path=", 13) == 0) {
                if (argument[13] != '\0') {
                    record->classPath = argument + 13;
                }
            } else if (strcmp(argument, "-jar") == 0) {
                /* Only notes the form. Further options may stand between "-jar" and the jar, which
                   is the first argument that is neither an option nor an option's value. */
                jarForm = true;
            } else if (strcmp(argument, "--module") == 0 || strcmp(argument, "-m") == 0) {
                moduleNext = true;
            } else if (strcmp(argument, "--module-path") == 0 || strcmp(argument, "-p") == 0) {
                pending = MODULE_PATH;
            } else if (pg_isOneOf(argument, pg_moduleSkipOptions)) {
                pending = SKIP;
            }
            continue;
        }
        record->jvmOptions = args + 1;
        /* The current argument is the main class, jar or module name and is left out, but a
           preceding "-jar" or "-m" stays among the options. For "java -Xmx1g -m m/a.Main x", i is
           3, giving 2 options and 1 application argument. */
        record->jvmOptionCount = (int)(i - 1);
        if (jarForm) {
            record->jarPath = argument;
            record->jarName = pg_lastComponent(argument);
        } else if (moduleNext) {
            record->module = argument;
            pg_mainClassFromModule(record);
        } else {
            record->mainClass = argument;
        }
        record->appArgs = args + i + 1;
        record->appArgCount = (int)(count - i - 1);
        return true;
    }
    return false;
}

/* "main is <class> from <realm>" of a class-worlds configuration, or null. */
static const char* pg_classWorldsMainClass(const PgIdFileAccess* access, const char* path,
                                           PgOwnedBlock** owned)
{
    size_t length = 0;
    char* content = pg_readWholeFile(access, path, PG_CLASSWORLDS_FILE_MAX, &length);
    if (content == NULL) {
        return NULL;
    }
    const char* mainClass = NULL;
    /* Lines are taken in pieces of at most 99 characters. */
    for (size_t at = 0; at < length && mainClass == NULL;) {
        size_t end = at;
        while (end < length && end - at < 99 && content[end] != '\n') {
            ++end;
        }
        /* Steps over the newline when the piece ended at one; a piece cut at 99 characters
           continues with the very next character. */
        const size_t next = end < length && content[end] == '\n' ? end + 1 : end;
        const char* start = content + at;
        const char* stop = content + end;
        while (start < stop && (unsigned char)*start <= ' ') {
            ++start;
        }
        while (stop > start && (unsigned char)stop[-1] <= ' ') {
            --stop;
        }
        /* "main is" has 7 characters, and something must follow it. From the line "main is
           org.a.Main from app" the text between "main is" and "from" is trimmed to "org.a.Main". */
        if (stop - start > 7 && strncmp(start, "main is", 7) == 0) {
            const char* from = zq_memmem(start + 7, (size_t)(stop - start - 7), "from", 4);
            if (from != NULL) {
                const char* classStart = start + 7;
                const char* classEnd = from;
                while (classStart < classEnd && (unsigned char)*classStart <= ' ') {
                    ++classStart;
                }
                while (classEnd > classStart && (unsigned char)classEnd[-1] <= ' ') {
                    --classEnd;
                }
                mainClass = pg_ownText(owned, classStart, (size_t)(classEnd - classStart));
            }
        }
        at = next;
    }
    free(content);
    return mainClass;
}

/* Accepts plain decimal digits up to INT_MAX. The first-character test is needed because strtol
   would also take leading blanks and a sign, so "-1", " 3" and an empty string are refused. On
   failure *value is left alone. */
static bool pg_parseCount(const char* text, int* value)
{
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    /* strtol sets errno only on an error, so an old value has to be cleared to recognise an
       overflow. */
    errno = 0;
    char* end = NULL;
    const long parsed = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed > INT_MAX) {
        return false;
    }
    *value = (int)parsed;
    return true;
}

/* One round of unwrapping; false when no rule applies. */
static bool pg_unwrapOnce(const PgIdFileAccess* access, JavaCommandLine* record)
{
    const char* mainClass = record->mainClass;
    if (strcmp(mainClass, "org.tanukisoftware.wrapper.WrapperSimpleApp") == 0 &&
        record->appArgCount >= 1) {
        /* The first application argument is the wrapped class, and the rest are its own arguments.
           Moving appArgs forward is harmless to cleanup, because memory is released through the
           owned list and not through this pointer. */
        record->mainClass = record->appArgs[0];
        ++record->appArgs;
        --record->appArgCount;
        return true;
    }
    if (strcmp(mainClass, "org.tanukisoftware.wrapper.WrapperStartStopApp") == 0 &&
        record->appArgCount >= 2) {
        int n = 0;
        /* The arguments are the class, a count n, n arguments, and then at least one more. With 5
           arguments and n = 2, 3 remain after the count and the rule applies; with 4 only 2 remain
           and the record is left unchanged. */
        if (!pg_parseCount(record->appArgs[1], &n) || n >= record->appArgCount - 2) {
            return false;
        }
        /* A copy is needed so that the array ends after the n arguments instead of running on into
           what follows them. */
        char** args = pg_ownArray(&record->owned, record->appArgs + 2, (size_t)n);
        if (args == NULL) {
            return false;
        }
        record->mainClass = record->appArgs[0];
        record->appArgs = args;
        record->appArgCount = n;
        return true;
    }
    if (strcmp(mainClass, "org.tanukisoftware.wrapper.WrapperJarApp") == 0 &&
        record->appArgCount >= 1) {
        record->mainClass = NULL;
        record->jarPath = record->appArgs[0];
        record->jarName = pg_lastComponent(record->jarPath);
        ++record->appArgs;
        --record->appArgCount;
        /* The record has changed, yet false is returned to end the unwrapping: mainClass is now
           null, and the comparisons above need a string. */
        return false;
    }
    if (strcmp(mainClass, "org.codehaus.plexus.classworlds.launcher.Launcher") == 0 ||
        strcmp(mainClass, "org.codehaus.classworlds.Launcher") == 0) {
        const char* conf = pg_getJvmProperty(record->jvmOptions, "classworlds.conf");
        /* Read through the process's file access: the name (relative ones against its working
         * directory) stays inside the process's root. */
        const char* found = conf != NULL && conf[0] != '\0'
                                ? pg_classWorldsMainClass(access, conf, &record->owned)
                                : NULL;
        if (found == NULL) {
            return false;
        }
        record->mainClass = found;
        return true;
    }
    return false;
}

/* Returns null for an empty command line, an executable that isn't a Java launcher, a scan that
   finds nothing to run, or a failed allocation of the record or its arrays. A failed argument file
   or unwrapping step does not discard the record; it keeps what was found so far. */
JavaCommandLine* pg_parseJavaCommandLine(const PgIdFileAccess* access, int pid, const char* exePath,
                                         char* const* commandLine, bool unwrap, bool expandArgFiles)
{
    (void)pid; /* the file access already names the process's root */
    if (commandLine == NULL || commandLine[0] == NULL || !pg_isJavaLauncherExe(exePath)) {
        return NULL;
    }
    const bool jsvc = zq_str_istartsWith(pg_lastComponent(exePath), "jsvc");
    PgOwnedBlock* owned = NULL;
    size_t count = 0;
    while (commandLine[count] != NULL) {
        ++count;
    }
    char** args = pg_expandArgFiles(access, (char**)commandLine, &count, expandArgFiles, &owned);
    JavaCommandLine* record = zq_note_alloc(calloc(1, sizeof *record));
    if (record == NULL) {
        pg_freeOwned(owned);
        return NULL;
    }
    /* Handing over the list before the scan lets one call to pg_freeJavaCommandLine clean up on
       each later failure. */
    record->owned = owned;
    if (!pg_scanOptions(record, args, count, jsvc)) {
        pg_freeJavaCommandLine(record);
        return NULL;
    }
    /* Terminated copies: the scan pointed into the whole argument array. */
    record->jvmOptions =
        pg_ownArray(&record->owned, record->jvmOptions, (size_t)record->jvmOptionCount);
    record->appArgs = pg_ownArray(&record->owned, record->appArgs, (size_t)record->appArgCount);
    if (record->jvmOptions == NULL || record->appArgs == NULL) {
        pg_freeJavaCommandLine(record);
        return NULL;
    }
    /* Runs after the arrays were copied, since the property lookup relies on the NULL at the end
       of jvmOptions. With a jar, or a module without a class, mainClass is null and no round runs. */
    for (int round = 0; unwrap && record->mainClass != NULL && round < PG_JAVA_UNWRAP_MAX;
         ++round) {
        if (!pg_unwrapOnce(access, record)) {
            break;
        }
    }
    return record;
}

/* Accepts null. Texts and arrays on the owned list go with the record, so pointers taken from its
   fields must not be used afterwards unless they lead into the caller's own command line. */
void pg_freeJavaCommandLine(JavaCommandLine* record)
{
    if (record != NULL) {
        pg_freeOwned(record->owned);
        free(record);
    }
}

#undef PG_JAVA_UNWRAP_MAX
#undef PG_CLASSWORLDS_FILE_MAX
