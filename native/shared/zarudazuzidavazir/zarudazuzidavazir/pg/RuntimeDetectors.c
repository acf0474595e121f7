/*
 * Recognises Python, Ruby, .NET and Go processes by executable name, command line and, for Go, the
 * contents of the binary, and records what it finds in the PgIdContext. A detector settles whether
 * the process is its own before it writes a type, name or item, so a false return leaves those for
 * the next detector. After that it looks for what the runtime runs: a module, a script, an
 * application root or an assembly. As a rule the short name goes into the group id and the full
 * path into the node id, so copies of one program in different directories share the group text
 * and differ in the node text. Script and argument pointers are borrowed from the process's
 * argument array, and paths are built in local buffers of ZQ_PATH_MAX bytes.
 */
#include "RuntimeDetectors.h"

#include "Detection.h"
#include "DetectorSupport.h"
#include "GoTechDetector.h"
#include "PgLog.h"
#include "PlatformNaming.h"

#include <zq/alloc.h>
#include <zq/file.h>
#include <zq/paths.h>
#include <zq/str.h>
#include <zq/strarray.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

/* The .NET runtime's metadata interface: present only when the runtime is loaded here. */
extern void* MetaDataGetDispenser(void) __attribute__((weak));

/* Replaces a heap string that the context owns; a null text clears it. The target must hold null
   or a heap pointer. */
static void pg_setOwnedText(char** target, const char* text)
{
    /* The old string goes before the new one is copied, so text must not point into *target. */
    free(*target);
    *target = text != NULL ? zq_note_alloc(strdup(text)) : NULL;
}

/* ---- Python ---- */

static bool pg_isPythonName(const char* name)
{
    /* Compares prefixes, so versioned names such as python3.11 pass as well. */
    return strncmp(name, "python", 6) == 0 || strncmp(name, "platform-python", 15) == 0;
}

/* What the interpreter was asked to run. The parser sets at most one of the two and writes nothing
   when it finds neither, so the caller must zero the struct first. */
typedef struct PgPythonTarget {
    /* Points into the parsed argument array, which has to outlive it. */
    const char* script;
    char module[ZQ_PATH_MAX];
} PgPythonTarget;

/* The script or module of an interpreter's arguments (from the first after the program). */
static void pg_parsePythonArguments(char* const* arguments, PgPythonTarget* target)
{
    /* Set when an option takes the following argument as its value, so that this value is not
       mistaken for the script. */
    bool consumed = false;
    for (char* const* argument = arguments; *argument != NULL; ++argument) {
        const char* text = *argument;
        /* Tested before the empty check, so that an empty option value uses up its turn too: in -W
           "" app.py the empty string is the value and app.py the script. */
        if (consumed) {
            consumed = false;
            continue;
        }
        if (text[0] == '\0') {
            continue;
        }
        /* The first argument that is no option is the script; what follows belongs to the script
           and must not be read as interpreter options. */
        if (text[0] != '-') {
            target->script = text;
            return;
        }
        /* A lone "-" reads the program from standard input, and the version and help options run
           none, so there is no script to name. */
        if (strcmp(text, "-") == 0 || strcmp(text, "--version") == 0 ||
            strcmp(text, "--help") == 0 || strncmp(text, "--help-", 7) == 0) {
            return;
        }
        /* This long option has its value in the next argument; other long options fall through to
           the letter scan below. */
        if (strcmp(text, "--check-hash-based-pycs") == 0) {
            consumed = true;
            continue;
        }
        for (const char* option = text + 1; *option != '\0'; ++option) {
            /* These letters print something and exit, or carry the program text itself (c), so
               what follows is not a script. */
            if (strchr("?Vch", *option) != NULL) {
                return;
            }
            /* These letters take a value, either the rest of the word or the next argument:
               -Wignore consumes nothing more, while -W ignore sets consumed. In both cases the
               rest of the word is no option letter, hence the break. */
            if (strchr("QWX", *option) != NULL) {
                consumed = option[1] == '\0';
                break;
            }
            if (*option == 'm') {
                /* Both -mhttp.server and -m http.server are accepted. With a bare -m at the end,
                   argument[1] is the terminating null and the module stays empty. */
                const char* module = option[1] != '\0' ? option + 1 : argument[1];
                if (module != NULL) {
                    zq_strlcpy(target->module, module, sizeof target->module);
                }
                return;
            }
        }
    }
}

/* The file name of a script with runs of blanks made one and trimmed; an OpenStack service
 * named like nova-api becomes Nova-API. */
static void pg_pythonScriptName(const char* path, char* name, size_t size)
{
    /* Writes at most size bytes with the terminator; size must be at least 1. */
    const char* base = zq_paths_basename(path);
    size_t length = 0;
    bool blank = false;
    /* A blank is only remembered here and written in front of the next other character, which
       drops leading and trailing runs: "  my   app.py " becomes "my app.py". */
    for (const char* c = base; *c != '\0' && length + 1 < size; ++c) {
        if (*c == ' ') {
            blank = true;
            continue;
        }
        if (blank && length > 0) {
            name[length++] = ' ';
            /* The blank may have taken the last free byte, so the room is checked again before the
               character is written. */
            if (length + 1 >= size) {
                break;
            }
        }
        blank = false;
        name[length++] = *c;
    }
    name[length] = '\0';

    static const char* const services[] = {"glance-", "neutron-", "cinder-",     "ceilometer-",
                                           "nova-",   "swift-",   "heat-"};
    /* The rename works in place and keeps the length. For nova-api the length is 8, so "API" lands
       at offset 5 and gives Nova-API; nova-compute becomes Nova-compute, and nova-rootwrap stays
       as it is. */
    for (size_t i = 0; i < sizeof services / sizeof services[0]; ++i) {
        if (strncmp(name, services[i], strlen(services[i])) == 0 &&
            !zq_str_endsWith(name, "-rootwrap")) {
            name[0] = (char)toupper((unsigned char)name[0]);
            if (zq_str_endsWith(name, "-api")) {
                memcpy(name + length - 3, "API", 3);
            }
            break;
        }
    }
}

/* The executable name decides whether this is Python. The first argument then decides where the
   script is sought: in the arguments behind an interpreter name, in a title that holds the whole
   command line, or in the first argument itself when the process has renamed itself. */
bool pg_detectPython(PgIdContext* ctx)
{
    if (!pg_isPythonName(pg_exeFileName(ctx))) {
        return false;
    }
    PgPythonTarget target = {0};
    const char* program = pg_argument(ctx, 0);
    char** words = NULL;
    /* Implies that a first argument exists, so the + 1 below stays within the array or on its
       terminator. */
    if (program != NULL && pg_isPythonName(zq_paths_basename(program))) {
        pg_parsePythonArguments(pg_arguments(ctx) + 1, &target);
    } else if (program != NULL && strchr(program, ' ') != NULL) {
        /* A process title that holds the whole command line. */
        char first[ZQ_PATH_MAX];
        zq_strncpy_bounded(first, sizeof first, program, (size_t)(strchr(program, ' ') - program));
        /* For the title "/usr/bin/python3 /srv/app.py" the part before the first blank names the
           interpreter, and the rest is split and parsed like ordinary arguments. */
        if (strncmp(zq_paths_basename(first), "python", 6) == 0) {
            const char* rest = strchr(program, ' ') + 1;
            words = zq_str_split(rest, strlen(rest), ' ');
            if (words != NULL) {
                pg_parsePythonArguments(words, &target);
            }
        } else {
            /* A title that does not start with an interpreter is taken whole as the script name. */
            target.script = program;
        }
    } else {
        target.script = program;
    }

    pg_setProcessGroupType(ctx, PG_TYPE_PYTHON);
    /* A module has no path to tell instances apart, so its name serves the group and the node
       alike. */
    if (target.module[0] != '\0') {
        pg_appendGroupName(ctx, true, target.module);
        pg_setOwnedText(&ctx->osAgentGroupIdName, target.module);
        pg_setOwnedText(&ctx->osAgentInstanceIdName, target.module);
        pg_addGroupIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_PYTHON_MODULE, target.module, false, true);
        /* A script too long for the path buffer is treated like a missing one and takes the last
           branch. */
        pg_addNodeIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_PYTHON_MODULE, target.module, false, true);
    } else if (target.script != NULL && strlen(target.script) < ZQ_PATH_MAX) {
        char path[ZQ_PATH_MAX];
        if (!pg_resolveProcessPath(ctx, target.script, path)) {
            /* Not a file of the process (a process title, say): the plain joined path. */
            const char* workDir = pg_detectorFileAccess(ctx)->workDir;
            if (workDir != NULL) {
                zq_paths_join(target.script, workDir, path, sizeof path);
            } else {
                zq_strlcpy(path, target.script, sizeof path);
            }
        }
        char name[PG_NAME_SIZE];
        pg_pythonScriptName(path, name, sizeof name);
        pg_appendGroupName(ctx, true, name);
        pg_setOwnedText(&ctx->osAgentGroupIdName, name);
        /* The group gets the tidied file name, the node the whole path further down: /srv/a/app.py
           and /srv/b/app.py share the group item but not the node item. */
        pg_addGroupIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_PYTHON_SCRIPT, name, false, true);
        const char* trimmed = zq_str_trim(path);
        pg_setOwnedText(&ctx->osAgentInstanceIdName, trimmed);
        pg_addNodeIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_PYTHON_SCRIPT_PATH, trimmed, false, true);
    } else {
        /* No script and no module, as with an interactive interpreter or python -c. Just the
           agent-style names are set, from the executable path; this branch adds no id items. */
        const char* exePath = ctx->input->exePath != NULL ? ctx->input->exePath : "";
        /* The 8 extra bytes hold "Python " and the terminator. */
        char groupIdName[ZQ_PATH_MAX + 8];
        snprintf(groupIdName, sizeof groupIdName, "Python %s", exePath);
        pg_appendGroupName(ctx, false, "Python");
        pg_setOwnedText(&ctx->osAgentGroupIdName, groupIdName);
        pg_setOwnedText(&ctx->osAgentInstanceIdName, exePath);
    }
    /* target.script may point into words, so the array is released after the names and items have
       been set. */
    free(words);
    ctx->osAgentStyleIds = true;
    return true;
}

/* ---- Ruby ---- */

static bool pg_isRubyName(const char* name)
{
    /* The text behind "ruby" must consist of digits and dots: ruby2.7 passes, ruby-build does not. */
    return (strncmp(name, "ruby", 4) == 0 && pg_isDigitsAndDots(name + 4, SIZE_MAX)) ||
           strncmp(name, ".ruby.bin", 9) == 0;
}

/* The value behind the first argument equal to one of the two keys (the second may be null). */
static const char* pg_rubyValueAfter(char* const* arguments, const char* key, const char* other)
{
    /* The first key wins even when the other one stands earlier among the arguments. */
    const char* value = zq_strarray_valueAfter(arguments, key);
    if (value == NULL && other != NULL) {
        value = zq_strarray_valueAfter(arguments, other);
    }
    return value;
}

/* The application root of a Rack server among the arguments; false without a server. */
static bool pg_rubyServerRoot(const PgIdContext* ctx, char* const* arguments, char* root)
{
    /* Root must hold ZQ_PATH_MAX bytes. It is filled whenever the result is true, if need be with
       the working directory or an empty string. */
    const char* server = NULL;
    char* const* serverArgument = NULL;
    /* The loop ends as soon as a server is found, which leaves serverArgument on the matching
       argument so that the one behind it can be read. */
    for (char* const* argument = arguments; *argument != NULL && server == NULL; ++argument) {
        const char* name = zq_paths_basename(*argument);
        if (strcmp(name, "thin") == 0 || strcmp(name, "puma") == 0 ||
            strcmp(name, "unicorn") == 0) {
            server = name;
        } else if (strcmp(name, "rack-preloader.rb") == 0 ||
                   strcmp(name, "passenger-spawn-server") == 0 ||
                   strcmp(name, "rack-loader") == 0) {
            /* The three Passenger helpers share one name. It has no option of its own below, so
               the working directory becomes the root. */
            server = "passenger";
        }
        serverArgument = argument;
    }
    if (server == NULL) {
        return false;
    }
    /* serverArgument is not the terminator, so the slot behind it can be read; it may itself be
       the terminating null. */
    const char* next = serverArgument[1];
    const char* value = NULL;
    if (strcmp(server, "thin") == 0) {
        value = zq_strarray_valueAfter(arguments, "-c");
    } else if (strcmp(server, "unicorn") == 0) {
        /* An option value wins over the argument behind the server name, and that argument counts
           only when it is no option: unicorn app.ru yields app.ru, unicorn -D yields no value. */
        value = pg_rubyValueAfter(arguments, "-c", "--config-file");
        if (value == NULL && next != NULL && next[0] != '-') {
            value = next;
        }
    } else if (strcmp(server, "puma") == 0) {
        value = pg_rubyValueAfter(arguments, "-C", "--config");
        if (value == NULL && next != NULL && next[0] != '-') {
            value = next;
        }
    }
    if (value == NULL || !pg_normalizeProcessPath(ctx, value, root)) {
        zq_strlcpy(root, ctx->input->workDir != NULL ? ctx->input->workDir : "", ZQ_PATH_MAX);
    }
    return true;
}

/* Whether the first length characters of text begin word; text need not end there, which lets the
   caller pass just the part before an equals sign. */
static bool pg_isInitialPartOf(const char* text, size_t length, const char* word)
{
    return length <= strlen(word) && strncmp(text, word, length) == 0;
}

/* Accepts shortened forms of these options too: --com is an initial part of both --compat and
   --command. */
static bool pg_isInitialPartOfRubyCommand(const char* text, size_t length)
{
    return pg_isInitialPartOf(text, length, "--compat") ||
           pg_isInitialPartOf(text, length, "--dump") ||
           pg_isInitialPartOf(text, length, "--command") ||
           pg_isInitialPartOf(text, length, "--bin");
}

/* The script is borrowed from the arguments and null when there is none; search can be set even
   then. */
typedef struct PgRubyScript {
    const char* script;
    bool search;
} PgRubyScript;

/* A long option: false when it ends the scan without a script; *skipNext when it takes the
 * next argument. */
static bool pg_rubyLongOption(const char* text, bool* skipNext)
{
    static const char* const noScript[] = {"--help", "--version", "--copyright", "--dump",
                                           "--properties"};
    static const char* const withValue[] = {"--encoding",        "--external-encoding",
                                            "--internal-encoding", "--backtrace-limit",
                                            "--enable",            "--disable"};
    for (size_t i = 0; i < sizeof noScript / sizeof noScript[0]; ++i) {
        if (strcmp(text, noScript[i]) == 0) {
            return false;
        }
    }
    /* Must precede the prefix test below, which matches these two as well but would not skip their
       value. */
    if (strcmp(text, "--profile.out") == 0 || strcmp(text, "--profile.service") == 0) {
        *skipNext = true;
        return true;
    }
    if (strncmp(text, "--profile", 9) == 0) {
        return true;
    }
    /* With an equals sign the value is part of the word, so nothing is skipped. --encoding=UTF-8
       lets the scan go on, while --dump=syntax matches "--dump" over its 6 characters and ends it. */
    const char* equals = strchr(text, '=');
    if (equals != NULL) {
        return !pg_isInitialPartOfRubyCommand(text, (size_t)(equals - text));
    }
    /* Without an equals sign the value is the next argument, so --encoding UTF-8 skips one
       argument and the scan goes on. */
    for (size_t i = 0; i < sizeof withValue / sizeof withValue[0]; ++i) {
        *skipNext = *skipNext || strcmp(text, withValue[i]) == 0;
    }
    *skipNext = *skipNext || pg_isInitialPartOfRubyCommand(text, strlen(text));
    return true;
}

/* The script among the interpreter's arguments, and whether -S asks to search for it. */
static PgRubyScript pg_findRubyScript(char* const* arguments)
{
    PgRubyScript found = {NULL, false};
    for (char* const* argument = arguments; *argument != NULL; ++argument) {
        const char* text = *argument;
        bool skipNext = false;
        /* Ends the options: the next argument is the script even if it starts with a dash, or null
           when nothing follows. */
        if (strcmp(text, "--") == 0) {
            found.script = argument[1];
            return found;
        }
        /* A lone "-" counts as a script here. An empty argument does too, and the first test keeps
           its second character from being read. */
        if (text[0] != '-' || text[1] == '\0') {
            found.script = text;
            return found;
        }
        /* -J hands an option to the Java virtual machine in the same word; just the two class path
           forms have their value in the next argument. */
        if (strncmp(text, "-J", 2) == 0) {
            skipNext = strcmp(text, "-J-cp") == 0 || strcmp(text, "-J-classpath") == 0;
        } else if (text[1] == '-') {
            if (!pg_rubyLongOption(text, &skipNext)) {
                return found;
            }
        } else {
            /* Letters can be run together, so each is checked until one ends the scan or claims
               the rest of the word. */
            for (const char* option = text + 1; *option != '\0'; ++option) {
                if (strchr("cehv", *option) != NULL) {
                    return found;
                }
                /* What follows these is their own text, not further option letters. */
                if (*option == 'i' || (*option == 'W' && option[1] == ':')) {
                    break;
                }
                if (*option == 'S') {
                    found.search = true;
                } else if (strchr("CEFIKXrx", *option) != NULL) {
                    /* The value is the rest of the word or the next argument: -rset skips nothing,
                       -r set skips one. */
                    skipNext = option[1] == '\0';
                    break;
                }
            }
        }
        if (skipNext) {
            /* The option's value is missing. Stepping on would carry the loop past the terminating
               null. */
            if (argument[1] == NULL) {
                return found;
            }
            ++argument;
        }
    }
    return found;
}

/* The script along a search path variable of the process: the first directory that holds it. */
static bool pg_searchRubyScript(const PgIdContext* ctx, const char* variable, const char* script,
                                char* output)
{
    /* Output is overwritten by each candidate that can be normalised, so it is meaningful only
       when the result is true. */
    const char* value = pg_processEnv(ctx, variable);
    if (value == NULL) {
        return false;
    }
    char** directories = zq_str_split(value, strlen(value), ':');
    bool found = false;
    for (char** directory = directories; directory != NULL && *directory != NULL && !found;
         ++directory) {
        char candidate[ZQ_PATH_MAX];
        /* Empty entries and paths too long for the buffer are passed over; the search goes on with
           the next directory. */
        if ((*directory)[0] != '\0' &&
            snprintf(candidate, sizeof candidate, "%s/%s", *directory, script) <
                (int)sizeof candidate &&
            pg_normalizeProcessPath(ctx, candidate, output)) {
            found = pg_isProcessFile(ctx, output);
        }
    }
    free(directories);
    return found;
}

/* A Rack server is sought first and settles the matter with its root; otherwise the script is
   identified. Once the two pointers are present the process counts as Ruby, even when no script
   can be found. */
bool pg_addRubyIds(PgIdContext* ctx, char* const* arguments)
{
    if (arguments == NULL || ctx->input == NULL) {
        return false;
    }
    pg_setProcessGroupType(ctx, PG_TYPE_RUBY);
    char root[ZQ_PATH_MAX];
    if (pg_rubyServerRoot(ctx, arguments, root)) {
        pg_appendGroupName(ctx, true, root);
        pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_RUBY_APP_ROOT_PATH, root, false);
        return true;
    }

    const PgRubyScript found = pg_findRubyScript(arguments);
    char path[ZQ_PATH_MAX] = "";
    bool exists = false;
    if (found.script != NULL && strlen(found.script) < ZQ_PATH_MAX) {
        /* -S looks along RUBYPATH before PATH. When neither holds the script, or -S is absent, the
           script is tried as it was given. */
        exists = found.search && (pg_searchRubyScript(ctx, "RUBYPATH", found.script, path) ||
                                  pg_searchRubyScript(ctx, "PATH", found.script, path));
        if (!exists) {
            exists = pg_normalizeProcessPath(ctx, found.script, path) &&
                     pg_isProcessFile(ctx, path);
        }
    }
    char script[ZQ_PATH_MAX];
    if (exists) {
        pg_resolveProcessPath(ctx, path, script);
    }
    /* The order matters: script is filled in only when exists is true. Runs without a script file,
       such as ruby -e, all get the name "ruby" and share that item. */
    if (!exists || script[0] == '\0') {
        zq_strlcpy(script, "ruby", sizeof script);
    }
    pg_appendGroupName(ctx, true, zq_paths_basename(script));
    pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_RUBY_SCRIPT_PATH, script, false);
    return true;
}

bool pg_detectRuby(PgIdContext* ctx)
{
    /* The first argument must exist, or the + 1 below would step over the array's terminator. */
    if (!pg_isRubyName(pg_exeFileName(ctx)) || pg_argument(ctx, 0) == NULL) {
        return false;
    }
    return pg_addRubyIds(ctx, pg_arguments(ctx) + 1);
}

/* ---- .NET ---- */

bool pg_detectDotNet(PgIdContext* ctx)
{
    if (strcmp(pg_exeFileName(ctx), "dotnet") != 0) {
        /* The weak symbol is null unless something loaded into this process defines it. It
           therefore tells about this process alone, which is why the pid is compared first. */
        const bool ownProcess = ctx->input != NULL && ctx->input->pid == (int32_t)getpid();
        if (!ownProcess || MetaDataGetDispenser == NULL) {
            return false;
        }
        pg_addGenericExeItems(ctx, true);
        pg_setProcessGroupType(ctx, PG_TYPE_DOTNET);
        return true;
    }
    pg_setProcessGroupType(ctx, PG_TYPE_DOTNET);
    const char* application = NULL;
    /* Stops at the first argument that is neither exec nor an option: dotnet exec app.dll gives
       app.dll. */
    for (char* const* argument = pg_arguments(ctx) + (pg_argument(ctx, 0) != NULL ? 1 : 0);
         *argument != NULL; ++argument) {
        application = *argument;
        if (strcasecmp(application, "exec") != 0 && application[0] != '-') {
            break;
        }
    }
    /* Still null only when nothing follows the program, since the first pass through the loop sets
       it. */
    if (application == NULL) {
        pg_addGenericExeItems(ctx, true);
        return true;
    }
    char path[ZQ_PATH_MAX];
    pg_resolveProcessPath(ctx, application, path);
    const char* name = zq_paths_basename(application);
    pg_appendGroupName(ctx, true, name);
    /* The group gets the bare name and the node the resolved path, so one app.dll deployed in two
       directories shares the group item. */
    pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_DOTNET_COMMAND, name, false);
    pg_addNodeIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_DOTNET_COMMAND_PATH, path, false);
    return true;
}

/* ---- Go ---- */

/* The inspection of an executable of the process (below its root when that can be read). */
static GoTechDetectorResult pg_inspectProcessExecutable(const PgIdContext* ctx, const char* path)
{
    char executable[ZQ_PATH_MAX];
    if (!pg_pathBelowRoot(ctx, path, executable)) {
        /* A path that cannot be placed below the process's root gives an all-zero result, which
           reads as not Go and not statically linked. */
        const GoTechDetectorResult none = {0};
        return none;
    }
    return GoTechDetector(executable);
}

/* RKE2 runs as "rke2 agent" or "rke2 server": the role after the name in the first argument. */
static const char* pg_rke2Role(const PgIdContext* ctx)
{
    /* Searches behind the name, ignoring case: "/usr/local/bin/rke2 agent" leaves " agent" and
       gives agent. Agent is tested first and wins if both words occur. Null means that no role is
       known. */
    const char* program = pg_argument(ctx, 0);
    const char* name = program != NULL ? strstr(program, "rke2") : NULL;
    if (name == NULL) {
        return NULL;
    }
    if (zq_strcasestr(name + 4, "agent") != NULL) {
        return "agent";
    }
    return zq_strcasestr(name + 4, "server") != NULL ? "server" : NULL;
}

/* Needs Go evidence from the binary itself, except for the dynamizer, whose target is taken from
   its environment. */
bool pg_detectGoProcess(PgIdContext* ctx)
{
    const char* exePath = ctx->input != NULL ? ctx->input->exePath : NULL;
    if (exePath == NULL) {
        return false;
    }
    GoTechDetectorResult inspection = pg_inspectProcessExecutable(ctx, exePath);
    char path[ZQ_PATH_MAX];
    const bool dynamizer = strcmp(pg_exeFileName(ctx), "sorbanixdynamizer") == 0;
    if (dynamizer) {
        /* The dynamizer stands in for the program it starts: that program is grouped. */
        const char* target = pg_processPrefixedEnv(ctx, "DYNAMIZER_TARGET_EXE");
        if (target == NULL || target[0] == '\0' || !pg_normalizeProcessPath(ctx, target, path)) {
            return false;
        }
        /* Replaces the dynamizer's own inspection. The target is not required to be Go; just its
           linkage is used from here on. */
        inspection = pg_inspectProcessExecutable(ctx, path);
    } else if (inspection.isGo && inspection.goSectionFound) {
        if (!pg_normalizeProcessPath(ctx, exePath, path)) {
            return false;
        }
    } else {
        return false;
    }
    const char* name = zq_paths_basename(path);

    const char* sourceProcess = pg_getSourceProcessName(name);
    if (sourceProcess != NULL) {
        pg_appendGroupName(ctx, false, sourceProcess);
        pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_DATASOURCE_MONITORING_CONFIG_ID,
                          pg_getMonitoringConfigId(sourceProcess, pg_arguments(ctx)));
        pg_setProcessGroupType(ctx, PG_TYPE_ROROD);
    } else {
        pg_setProcessGroupType(ctx, PG_TYPE_GO);
        /* An rke2 without a recognisable role falls through to its plain file name and gets no
           role item. */
        const char* role = strcmp(name, "rke2") == 0 ? pg_rke2Role(ctx) : NULL;
        if (strcmp(name, "coredns") == 0) {
            pg_appendGroupName(ctx, false, "CoreDNS");
        } else if (role != NULL) {
            pg_appendGroupName(ctx, false, strcmp(role, "agent") == 0 ? "RKE2 agent"
                                                                      : "RKE2 server");
            /* Agent and server run the same executable name, so this item is what separates their
               groups. */
            pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_RKE2_TYPE, role);
        } else {
            pg_appendGroupName(ctx, true, name);
        }
    }
    pg_addGroupIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_EXE_NAME, name, false);
    pg_addNodeIdPathItem(ctx, PG_ID_CALC_INPUT_KEY_EXE_PATH, path, false);
    /* Makes the linkage part of the node id. An uninspected dynamizer target counts as dynamic. */
    pg_addNodeIdItemEx(ctx, PG_ID_CALC_INPUT_KEY_LINKAGE,
                       inspection.staticallyLinked ? "static" : "dynamic", false, true);
    return true;
}
