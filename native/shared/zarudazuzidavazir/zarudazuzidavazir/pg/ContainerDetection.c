/*
 * Recognises a container by searching cgroup lines for the patterns of a table, whose parsers cut
 * an id out of the text around the match. In pg_detectContainer the cgroup pass proposes a type
 * and id, the mountinfo pass can confirm or refine them, and a bare cgroup path is the last
 * resort. Ids travel as spans into the caller's cgroup text until pg_setInfo copies them.
 * pg_detectContainerInfo supplies the files and falls back to container.conf;
 * pg_getCachedContainerInfo publishes one result to all threads through an atomic state. The
 * yes-or-no answer for callers builds on that cache and is remembered per thread.
 */
#include "ContainerDetection.h"

#include "AgentPaths.h"
#include "ConfValues.h"
#include "PgLog.h"

#include <zq/file.h>
#include <zq/str.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

/* A stretch of text: where an id starts and how long it is. */
typedef struct PgSpan {
    /* Points into the parsed text and is not null-terminated, so a span must not outlive that
       text. */
    const char* start;
    size_t length;
} PgSpan;

/* The last line may lack a newline: the result is then the terminating zero, and callers look at
   *end to tell whether another line follows. */
static const char* pg_lineEnd(const char* text)
{
    const char* end = strchr(text, '\n');
    return end != NULL ? end : text + strlen(text);
}

/* The end of the line without a trailing ".scope". */
static const char* pg_idLineEnd(const char* text)
{
    const char* end = pg_lineEnd(text);
    /* The length test keeps end - 6 from reaching before text. For "<64 hex>.scope" the end moves
       back to just behind the 64th digit, which lets the parsers that count from the end find the
       id. */
    if (end - text >= 6 && strncasecmp(end - 6, ".scope", 6) == 0) {
        end -= 6;
    }
    return end;
}

static bool pg_isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/* True for a length of 0, so callers that need digits must check the length themselves. */
static bool pg_allHex(const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (!pg_isHexDigit(text[i])) {
            return false;
        }
    }
    return true;
}

/* Takes the first 64 characters and ignores what follows them: 64 digits followed by "/init" still
   give the id, while 63 digits fail. */
static bool pg_parseHex64(const char* text, PgSpan* id)
{
    const char* end = pg_idLineEnd(text);
    if (end - text < 64 || !pg_allHex(text, 64)) {
        return false;
    }
    *id = (PgSpan){text, 64};
    return true;
}

/* Looks for a line that ends in "/" and 64 hex digits. The search starts at text but continues
   over later lines, so the id may come from a line below the one that held the pattern. The slash
   must lie inside the searched text: behind "/ecs/", "task/<64 hex>" matches by its own slash,
   while a bare "<64 hex>" has only 64 characters and does not. */
static bool pg_parseTrailingHex64(const char* text, PgSpan* id)
{
    for (const char* line = text; *line != '\0';) {
        const char* end = pg_idLineEnd(line);
        if (end - line >= 65 && end[-65] == '/' && pg_allHex(end - 64, 64)) {
            *id = (PgSpan){end - 64, 64};
            return true;
        }
        const char* next = pg_lineEnd(line);
        if (*next == '\0') {
            break;
        }
        line = next + 1;
    }
    return false;
}

/* Accepts 8-4-4-4 hex groups, each followed by "-", and then a last group of 4 or 12 digits, which
   makes an id of 28 or 36 characters. */
static bool pg_parseGuid(const char* text, PgSpan* id)
{
    const size_t length = (size_t)(pg_idLineEnd(text) - text);
    static const size_t groups[] = {8, 4, 4, 4};
    /* 28 is the shortest accepted form; with it assured, the group loop and the test of the 4
       digits after it read inside the line. The loop leaves at on 24 (9 + 5 + 5 + 5). */
    if (length < 28) {
        return false;
    }
    size_t at = 0;
    for (size_t g = 0; g < 4; ++g) {
        if (!pg_allHex(text + at, groups[g]) || text[at + groups[g]] != '-') {
            return false;
        }
        at += groups[g] + 1;
    }
    /* The id fills the whole line: 24 + 4 = 28 or 24 + 12 = 36 characters. */
    if ((length == 28 || length == 36) && pg_allHex(text + at, length - at)) {
        *id = (PgSpan){text, length};
        return true;
    }
    /* Otherwise the id must be cut off by "-" or "/". Four digits and a separator give the short
       form, twelve give the long one; any other length of the last group is refused. */
    if (pg_allHex(text + at, 4) && (text[at + 4] == '-' || text[at + 4] == '/')) {
        *id = (PgSpan){text, 28};
        return true;
    }
    if (length > 36 && pg_allHex(text + at, 12) && (text[at + 12] == '-' || text[at + 12] == '/')) {
        *id = (PgSpan){text, 36};
        return true;
    }
    return false;
}

/* Picks the last path segment of exactly 64 hex digits behind the QoS class name. In
   "/kubepods/burstable/pod1/<64 hex>" the search starts behind "burstable", passes "pod1" and
   takes the digits. */
static bool pg_parseKubepods(const char* text, const char* pattern, PgSpan* id)
{
    const char* end = pg_idLineEnd(text);
    const char* from = NULL;
    static const char* const classes[] = {"burstable", "besteffort", "guaranteed"};
    for (size_t i = 0; i < 3 && from == NULL; ++i) {
        const char* found = zq_memmem(text, (size_t)(end - text), classes[i], strlen(classes[i]));
        from = found != NULL ? (const char*)found + strlen(classes[i]) : NULL;
    }
    if (from == NULL) {
        /* Without a class name the match counts only when "/kubepods" opens the cgroup path, that
           is, right behind the ":" of the line. Reading pattern[-1] is possible because a path is
           always preceded by that colon. */
        if (pattern[-1] != ':') {
            return false;
        }
        from = memchr(text, '/', (size_t)(end - text));
        if (from == NULL) {
            return false;
        }
    }
    bool found = false;
    for (const char* slash = memchr(from, '/', (size_t)(end - from)); slash != NULL;
         slash = memchr(slash + 1, '/', (size_t)(end - slash - 1))) {
        const char* segment = slash + 1;
        const char* segmentEnd = memchr(segment, '/', (size_t)(end - segment));
        if (segmentEnd == NULL) {
            segmentEnd = end;
        }
        /* The loop goes on after a hit, so with nested containers the innermost id replaces the
           outer one. */
        if (segmentEnd - segment == 64 && pg_allHex(segment, 64)) {
            *id = (PgSpan){segment, 64};
            found = true;
        }
    }
    return found;
}

/* Accepts a whole line of upper-case base32 and returns it with its padding. "-" is taken as
   padding as well as "=". */
static bool pg_parseBase32(const char* text, PgSpan* id)
{
    const size_t length = (size_t)(pg_idLineEnd(text) - text);
    if (length == 0 || length % 8 != 0) {
        return false;
    }
    size_t padding = 0;
    while (padding < length &&
           (text[length - 1 - padding] == '=' || text[length - 1 - padding] == '-')) {
        ++padding;
    }
    /* A final base32 group of 8 characters can carry 0, 1, 3, 4 or 6 padding characters.
       "MZXW6===" has length 8 and padding 3, so it passes and the remaining five characters are
       checked against A-Z and 2-7. */
    if (padding == 2 || padding == 5 || padding > 6) {
        return false;
    }
    for (size_t i = 0; i < length - padding; ++i) {
        const char c = text[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) {
            return false;
        }
    }
    *id = (PgSpan){text, length};
    return true;
}

enum {
    PG_PARSE_HEX64,
    PG_PARSE_EMPTY,
    PG_PARSE_TRAILING_HEX64,
    PG_PARSE_GUID,
    PG_PARSE_KUBEPODS,
    PG_PARSE_RUNC_BPM,
    PG_PARSE_BASE32,
    PG_PARSE_REST,
};

/* Several entries can match one line, for example "/" next to a longer pattern. pg_cgroupPass
   takes the id that starts furthest right, and at the same start the earlier entry, so the order
   here matters only for such ties. */
static const struct {
    const char* pattern;
    int32_t type;
    int parser;
    /* True where the match alone does not settle the result: pg_detectContainer then needs the
       mountinfo pass to agree, or goes on to its path fallback. */
    bool confirm;
} pg_cgroupPatterns[] = {
    {"/crio-", PG_CONTAINER_CRIO, PG_PARSE_HEX64, false},
    {"/crio-conmon-", PG_CONTAINER_OTHER, PG_PARSE_EMPTY, false},
    {"/docker-", PG_CONTAINER_DOCKER, PG_PARSE_HEX64, false},
    {"/docker/", PG_CONTAINER_DOCKER, PG_PARSE_HEX64, false},
    {"/docker.slice/", PG_CONTAINER_DOCKER, PG_PARSE_HEX64, false},
    {"/ecs/", PG_CONTAINER_DOCKER, PG_PARSE_TRAILING_HEX64, false},
    {"cri-containerd:", PG_CONTAINER_CONTAINERD, PG_PARSE_HEX64, false},
    {"cri-containerd-", PG_CONTAINER_CONTAINERD, PG_PARSE_HEX64, false},
    {"containerd.service/", PG_CONTAINER_CONTAINERD, PG_PARSE_TRAILING_HEX64, true},
    {"libpod-", PG_CONTAINER_PODMAN, PG_PARSE_HEX64, false},
    {"/garden/", PG_CONTAINER_GARDEN, PG_PARSE_GUID, false},
    {"/garden/good/", PG_CONTAINER_GARDEN, PG_PARSE_GUID, false},
    {"/garden/bad/", PG_CONTAINER_GARDEN, PG_PARSE_GUID, false},
    {"/garden.service/", PG_CONTAINER_GARDEN, PG_PARSE_GUID, false},
    {"/garden.service/good/", PG_CONTAINER_GARDEN, PG_PARSE_GUID, false},
    {"/garden.service/bad/", PG_CONTAINER_GARDEN, PG_PARSE_GUID, false},
    {"/kubepods", PG_CONTAINER_KUBERNETES_UNKNOWN, PG_PARSE_KUBEPODS, false},
    {"/runc-bpm-", PG_CONTAINER_BPM, PG_PARSE_RUNC_BPM, false},
    {"/runc-", PG_CONTAINER_BPM, PG_PARSE_BASE32, false},
    {"/", PG_CONTAINER_BPM, PG_PARSE_BASE32, false},
    {"-service-bpm-", PG_CONTAINER_BPM, PG_PARSE_REST, false},
};

/* Tried in this order for each mountinfo line. Only the type comes from here; the id is taken from
   the cgroup text. */
static const struct {
    const char* pattern;
    int32_t type;
} pg_mountinfoPatterns[] = {
    {"docker/containers", PG_CONTAINER_DOCKER},
    {"/var/lib/containerd", PG_CONTAINER_CONTAINERD},
    {"/run/containerd", PG_CONTAINER_CONTAINERD},
    {"/run/docker", PG_CONTAINER_DOCKER},
};

#define PG_ARRAY_COUNT(array) (sizeof(array) / sizeof((array)[0]))

/* text is the first character behind the matched pattern and pattern its first character inside
   the line, which lets a parser look back at the match itself. PG_PARSE_EMPTY succeeds with length
   0, so "/crio-conmon-" can win as OTHER without an id. */
static bool pg_runParser(int parser, const char* text, const char* pattern, size_t patternLength,
                         PgSpan* id)
{
    switch (parser) {
    case PG_PARSE_HEX64:
        return pg_parseHex64(text, id);
    case PG_PARSE_EMPTY:
        *id = (PgSpan){text, 0};
        return true;
    case PG_PARSE_TRAILING_HEX64:
        return pg_parseTrailingHex64(text, id);
    case PG_PARSE_GUID:
        return pg_parseGuid(text, id);
    case PG_PARSE_KUBEPODS:
        return pg_parseKubepods(text, pattern, id);
    case PG_PARSE_RUNC_BPM: {
        const char* start = pattern + 1; /* "runc-bpm-" and the rest */
        *id = (PgSpan){start, (size_t)(pg_idLineEnd(text) - start)};
        return true;
    }
    case PG_PARSE_BASE32:
        return pg_parseBase32(text, id);
    case PG_PARSE_REST: {
        const size_t length = (size_t)(pg_idLineEnd(text) - text);
        *id = (PgSpan){text, length};
        return length > 0;
    }
    default:
        (void)patternLength;
        return false;
    }
}

static void pg_setInfo(PgContainerInfo* info, int32_t type, const char* id, size_t length)
{
    info->type = type;
    /* Longer ids are cut to 127 bytes to leave room for the terminating zero. This matters for
       cgroup paths and container.conf values; spans from the pattern table are already refused at
       that length. */
    if (length >= PG_CONTAINER_ID_SIZE) {
        length = PG_CONTAINER_ID_SIZE - 1;
    }
    memcpy(info->id, id, length);
    info->id[length] = '\0';
}

/* The path of a cgroup line (after its second ":"), or null when it has no two ":". */
static const char* pg_cgroupPath(const char* line, const char* lineEnd)
{
    /* For "4:cpu,cpuacct:/docker/x" this gives "/docker/x". Further colons stay in the path, which
       "cri-containerd:" relies on. */
    const char* first = memchr(line, ':', (size_t)(lineEnd - line));
    const char* second =
        first != NULL ? memchr(first + 1, ':', (size_t)(lineEnd - first - 1)) : NULL;
    return second != NULL ? second + 1 : NULL;
}

/* The winning pattern of the first line that has one; -1 when none. */
static int pg_cgroupPass(const char* cgroup, PgSpan* winnerId)
{
    for (const char* line = cgroup; *line != '\0';) {
        const char* end = pg_lineEnd(line);
        const char* path = pg_cgroupPath(line, end);
        /* A line without two colons ends the pass at once; lines behind it are not tried. */
        if (path == NULL) {
            return -1;
        }
        int winner = -1;
        for (size_t p = 0; p < PG_ARRAY_COUNT(pg_cgroupPatterns); ++p) {
            const char* pattern = pg_cgroupPatterns[p].pattern;
            const size_t patternLength = strlen(pattern);
            const char* found = zq_memmem(path, (size_t)(end - path), pattern, patternLength);
            PgSpan id;
            if (found == NULL ||
                !pg_runParser(pg_cgroupPatterns[p].parser, found + patternLength, found,
                              patternLength, &id) ||
                id.length >= PG_CONTAINER_ID_SIZE) {
                continue;
            }
            /* The rightmost id belongs to the innermost container. For
               "/docker/<A>/kubepods/burstable/pod1/<B>" both patterns match, B starts later, and
               the Kubernetes entry wins. winnerId is written only together with winner. */
            if (winner < 0 || id.start > winnerId->start) {
                winner = (int)p;
                *winnerId = id;
            }
        }
        if (winner >= 0) {
            return winner;
        }
        line = *end != '\0' ? end + 1 : end;
    }
    return -1;
}

/* Whether the mountinfo confirms or names a container; info is set then. */
static bool pg_mountinfoPass(PgContainerInfo* info, const char* cgroup, int fd)
{
    char buffer[8192];
    zq_LineReader reader = {0};
    PgSpan id;
    /* The id is searched in the whole cgroup text, independent of which pattern won. Without such
       an id no mountinfo line can match. */
    const bool cgroupHasId = pg_parseTrailingHex64(cgroup, &id) && id.length < PG_CONTAINER_ID_SIZE;
    for (char* line; (line = zq_file_readLine(buffer, sizeof buffer, fd, &reader)) != NULL;) {
        if (strstr(line, "aquasec/audit/cont") != NULL || strstr(line, "overlay overlay") != NULL) {
            continue;
        }
        for (size_t p = 0; p < PG_ARRAY_COUNT(pg_mountinfoPatterns); ++p) {
            if (strstr(line, pg_mountinfoPatterns[p].pattern) == NULL || !cgroupHasId) {
                continue;
            }
            /* When the cgroup pass already found an id, a mount entry counts only if the trailing
               cgroup id is the same one; otherwise any listed mount pattern is enough to name the
               container. */
            const bool known = info->type != PG_CONTAINER_ERROR && info->id[0] != '\0';
            if (known &&
                (strlen(info->id) != id.length || strncmp(info->id, id.start, id.length) != 0)) {
                continue;
            }
            /* The type is replaced as well, which turns a KUBERNETES_UNKNOWN into DOCKER or
               CONTAINERD. */
            pg_setInfo(info, pg_mountinfoPatterns[p].type, id.start, id.length);
            return true;
        }
    }
    return false;
}

void pg_detectContainer(PgContainerInfo* info, const char* cgroup, int mountinfoFd)
{
    if (info == NULL) {
        return;
    }
    /* ERROR is the starting value, so it remains when the text is missing or its first line is
       malformed. */
    pg_setInfo(info, PG_CONTAINER_ERROR, "", 0);
    if (cgroup == NULL) {
        return;
    }
    PgSpan id = {NULL, 0};
    const int winner = pg_cgroupPass(cgroup, &id);
    if (winner >= 0) {
        pg_setInfo(info, pg_cgroupPatterns[winner].type, id.start, id.length);
    }
    const bool unconfirmed = winner >= 0 && pg_cgroupPatterns[winner].confirm;
    /* Most winners end here. Only a pattern marked confirm and KUBERNETES_UNKNOWN go on to read
       mountinfo. */
    if (winner >= 0 && !unconfirmed && info->type != PG_CONTAINER_KUBERNETES_UNKNOWN) {
        return;
    }
    if (mountinfoFd >= 0 && pg_mountinfoPass(info, cgroup, mountinfoFd)) {
        return;
    }
    if (winner >= 0 && !unconfirmed) {
        return; /* a KUBERNETES_UNKNOWN that mountinfo did not refine */
    }
    bool anyLine = false;
    /* Nothing recognised the process, so the first path longer than "/" is reported as OTHER.
       Lines with an empty path or just "/" are passed over. */
    for (const char* line = cgroup; *line != '\0';) {
        const char* end = pg_lineEnd(line);
        const char* path = pg_cgroupPath(line, end);
        if (path == NULL) {
            break;
        }
        anyLine = true;
        const size_t length = (size_t)(end - path);
        /* The id is the path without its leading slash: "0::/system.slice/a.service" gives
           "system.slice/a.service". */
        if (length >= 2) {
            const size_t skip = path[0] == '/' ? 1 : 0;
            pg_setInfo(info, PG_CONTAINER_OTHER, path + skip, length - skip);
            return;
        }
        if (length == 1 && path[0] != '/') {
            PGID_LOG(ZQ_LOG_DEBUG, "Did not detect container from cgroup and mountinfo");
            return;
        }
        line = *end != '\0' ? end + 1 : end;
    }
    /* Reached when at least one line was well formed and none named a group, which means the
       process sits in the root group: NONE instead of ERROR. */
    if (anyLine) {
        pg_setInfo(info, PG_CONTAINER_NONE, "", 0);
    }
}

void pg_detectContainerFromFiles(PgContainerInfo* info, const char* cgroupPath,
                                 const char* mountinfoPath)
{
    if (info == NULL) {
        return;
    }
    pg_setInfo(info, PG_CONTAINER_ERROR, "", 0);
    char* cgroup = cgroupPath != NULL ? zq_readFileContent(cgroupPath) : NULL;
    if (cgroup == NULL || cgroup[0] == '\0') {
        free(cgroup);
        return;
    }
    /* O_NOFOLLOW concerns only the last path component, so the "self" link in /proc/self still
       resolves. A failed open gives -1, and detection goes on without mountinfo. */
    const int fd = mountinfoPath != NULL
                       ? open(mountinfoPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)
                       : -1;
    pg_detectContainer(info, cgroup, fd);
    if (fd >= 0) {
        zq_file_close(fd);
    }
    free(cgroup);
}

/* The root that paths of the host are read below ("" for "/"). */
static char pg_containerRoot[4096];

char* pg_containerRootedPath(char* buffer, size_t size, const char* path)
{
    /* snprintf returns the length it needed, so a result of size or more means the path was cut
       and is reported as null. */
    const int written = snprintf(buffer, size, "%s%s", pg_containerRoot, path);
    return written >= 0 && (size_t)written < size ? buffer : NULL;
}

void pg_setContainerRootForTesting(const char* root)
{
    /* The root is plain shared memory without a lock, so it has to be set while no other thread
       detects. */
    zq_strlcpy(pg_containerRoot, root != NULL ? root : "", sizeof pg_containerRoot);
}

static bool pg_hasUsableId(int32_t type)
{
    /* UNKNOWN counts as usable, because container.conf can give an id without a runtime name. */
    return type != PG_CONTAINER_OTHER && type != PG_CONTAINER_NONE && type != PG_CONTAINER_ERROR;
}

void pg_detectContainerInfo(PgContainerInfo* info)
{
    if (info == NULL) {
        return;
    }
    char cgroupPath[4200];
    char mountinfoPath[4200];
    /* The results need no check: the root holds at most 4095 characters and the longer suffix has
       20, which fits into 4200. */
    pg_containerRootedPath(cgroupPath, sizeof cgroupPath, "/proc/self/cgroup");
    pg_containerRootedPath(mountinfoPath, sizeof mountinfoPath, "/proc/self/mountinfo");
    pg_detectContainerFromFiles(info, cgroupPath, mountinfoPath);
    /* OTHER, NONE and ERROR lead here. Reading container.conf overwrites info in either case, so
       without an id in it the type becomes NONE. */
    if (!pg_hasUsableId(info->type)) {
        char confPath[4096];
        if (pg_getContainerConfPath(confPath, sizeof confPath) != NULL) {
            pg_readContainerConf(info, confPath);
        }
    }
}

char* pg_getContainerConfPath(char* buffer, size_t size)
{
    const char* dir = pg_getAgentConfigDir();
    if (buffer == NULL || dir == NULL) {
        return NULL;
    }
    const int written = snprintf(buffer, size, "%s/container.conf", dir);
    return written >= 0 && (size_t)written < size ? buffer : NULL;
}

void pg_readContainerConf(PgContainerInfo* info, const char* path)
{
    if (info == NULL) {
        return;
    }
    pg_ConfQuery queries[] = {{"[container]", "containerId", NULL},
                              {"[container]", "containerRuntime", NULL}};
    (void)pg_readConfValues(path, queries, 2);
    /* A missing file, section or key shows up as a null value, which is why the return value above
       can be ignored. */
    if (queries[0].value != NULL && queries[0].value[0] != '\0') {
        /* Without a runtime name the id is kept under UNKNOWN. A name that is not recognised gives
           ERROR, and pg_getContainerId then returns the empty text although the id is stored. */
        const int32_t type = queries[1].value != NULL
                                 ? pg_getContainerRuntimeTypeByName(queries[1].value)
                                 : PG_CONTAINER_UNKNOWN;
        pg_setInfo(info, type, queries[0].value, strlen(queries[0].value));
    } else {
        pg_setInfo(info, PG_CONTAINER_NONE, "", 0);
    }
    pg_freeConfValues(queries, 2);
}

/* Indexed by the PG_CONTAINER_ numbers of the header, so both lists must keep the same order and
   length. */
static const char* const pg_runtimeNames[] = {
    "UNKNOWN",    "DOCKER", "KUBERNETES_UNKNOWN",
    "CRIO",       "GARDEN", "BPM",
    "CONTAINERD", "WINC",   "PODMAN",
    "OTHER",      "NONE",   "ERROR",
};

const char* pg_getContainerRuntimeTypeName(int type)
{
    return type >= 0 && type < (int)PG_ARRAY_COUNT(pg_runtimeNames) ? pg_runtimeNames[type] : NULL;
}

int32_t pg_getContainerRuntimeTypeByName(const char* name)
{
    for (int type = 0; name != NULL && type < (int)PG_ARRAY_COUNT(pg_runtimeNames); ++type) {
        if (strcmp(pg_runtimeNames[type], name) == 0) {
            return type;
        }
    }
    PGID_LOG(ZQ_LOG_WARNING, "invalid runtime type string \"%s\"", name != NULL ? name : "(null)");
    return PG_CONTAINER_ERROR;
}

/* Written once, between states 1 and 2, and read without a lock afterwards. */
static PgContainerInfo pg_cachedInfo;
static int pg_cachedInfoState; /* 0 none, 1 being published, 2 published */
/* Forced answer: 0 not read yet, 1 true, 2 false, 3 not forced. */
static int pg_forcedInContainer;
/* Bumped by a reset, so that per-thread answers of before are not used. */
static unsigned pg_cacheGeneration = 1;

const PgContainerInfo* pg_getCachedContainerInfo(void)
{
    /* The acquire load pairs with the release store of 2, so a reader that sees 2 also sees the
       complete struct. */
    if (__atomic_load_n(&pg_cachedInfoState, __ATOMIC_ACQUIRE) == 2) {
        return &pg_cachedInfo;
    }
    PgContainerInfo info;
    pg_detectContainerInfo(&info);
    int expected = 0;
    /* Threads that arrive together each detect on their own, and the exchange lets one of them
       publish. The others drop their result, so all callers get the same pointer and content. */
    if (__atomic_compare_exchange_n(&pg_cachedInfoState, &expected, 1, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        pg_cachedInfo = info;
        __atomic_store_n(&pg_cachedInfoState, 2, __ATOMIC_RELEASE);
    }
    /* Detection is finished before state 1 is entered, so the wait spans no file access. */
    while (__atomic_load_n(&pg_cachedInfoState, __ATOMIC_ACQUIRE) != 2) {
        /* another thread copies its result: a few stores */
    }
    return &pg_cachedInfo;
}

const char* pg_getContainerId(void)
{
    const PgContainerInfo* info = pg_getCachedContainerInfo();
    return pg_hasUsableId(info->type) ? info->id : "";
}

int32_t pg_getContainerType(void)
{
    return pg_getCachedContainerInfo()->type;
}

void pg_resetContainerCacheForTesting(void)
{
    /* Pointers handed out earlier refer to the struct that the next detection overwrites, so no
       other thread may use the cache meanwhile. */
    __atomic_store_n(&pg_cachedInfoState, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&pg_forcedInContainer, 0, __ATOMIC_RELEASE);
    __atomic_add_fetch(&pg_cacheGeneration, 1, __ATOMIC_ACQ_REL);
}

bool processgroupid_isHeroku(void)
{
    char path[4200];
    pg_containerRootedPath(path, sizeof path, "/app/.heroku");
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

static bool pg_hasGroupItem(const ProcessGroupIdResult* result, uint32_t key)
{
    for (uint64_t i = 0; i < result->groupItems.count && i < MAX_ITEM_ENTRIES; ++i) {
        if (result->groupItems.items[i].key == key) {
            return true;
        }
    }
    return false;
}

/* Evidence is asked in the order container type, items already collected in result, Heroku
   directory. OTHER counts as a container here although it has no usable id, while UNKNOWN does
   not. A null result skips the middle step. */
static bool pg_decideInContainer(const ProcessGroupIdResult* result)
{
    const int32_t type = pg_getContainerType();
    if (type != PG_CONTAINER_UNKNOWN && type != PG_CONTAINER_NONE && type != PG_CONTAINER_ERROR) {
        return true;
    }
    if (result != NULL &&
        (result->cgItems.count > 0 || result->cgiItems.count > 0 ||
         pg_hasGroupItem(result, PG_ID_CALC_INPUT_KEY_AWS_LAMBDA_FUNCTION_NAME) ||
         pg_hasGroupItem(result, PG_ID_CALC_INPUT_KEY_GAE_SERVICE) ||
         pg_hasGroupItem(result, PG_ID_CALC_INPUT_KEY_AWS_ECS_CONTAINERNAME) ||
         pg_hasGroupItem(result, PG_ID_CALC_INPUT_KEY_GOOGLE_CLOUD_RUN_SERVICE))) {
        return true;
    }
    return processgroupid_isHeroku();
}

bool processgroupid_isRunningInContainer(const ProcessGroupIdResult* result)
{
    int forced = __atomic_load_n(&pg_forcedInContainer, __ATOMIC_ACQUIRE);
    if (forced == 0) {
        /* "1" forces true, "2" forces false, and anything else stores 3. The variable is read once
           per process, so later changes have no effect until a reset. */
        const char* value = getenv("ZQ_FAKE_RUNNING_IN_CONTAINER");
        forced = value == NULL ? 3 : strcmp(value, "1") == 0 ? 1 : strcmp(value, "2") == 0 ? 2 : 3;
        __atomic_store_n(&pg_forcedInContainer, forced, __ATOMIC_RELEASE);
    }
    if (forced != 3) {
        PGID_LOG(
            ZQ_LOG_INFO,
            "processgroupid_isRunningInContainer = %s, forced via ZQ_FAKE_RUNNING_IN_CONTAINER",
            forced == 1 ? "true" : "false");
        return forced == 1;
    }
    /* Thread-local zero differs from the first generation, 1, so a new thread always decides once. */
    static __thread unsigned answeredGeneration;
    static __thread bool answer;
    const unsigned generation = __atomic_load_n(&pg_cacheGeneration, __ATOMIC_ACQUIRE);
    /* The result of a thread's first call settles the answer. Later calls return it even when they
       pass a result with other items. */
    if (answeredGeneration != generation) {
        answer = pg_decideInContainer(result);
        answeredGeneration = generation;
    }
    return answer;
}

void pg_applyHerokuNames(PgIdContext* ctx)
{
    if (ctx == NULL || ctx->input == NULL || !ctx->input->standalone || ctx->settings == NULL ||
        !(ctx->settings->enableCGForHeroku || ctx->settings->enableCGForAllContainers)) {
        return;
    }
    char* const* environment = ctx->input->environment;
    const char* dyno = pg_getEnv(environment, "DYNO");
    const char* domain = pg_getEnv(environment, "HEROKU_APP_DEFAULT_DOMAIN_NAME");
    const char* release = pg_getEnv(environment, "HEROKU_RELEASE_VERSION");
    /* The three variables work as a set: with none the process is not treated as Heroku, and with
       one or two it is logged and no item is added. */
    if (dyno == NULL && domain == NULL && release == NULL) {
        return;
    }
    if (dyno == NULL || domain == NULL || release == NULL) {
        PGID_LOG(ZQ_LOG_INFO,
                 "Heroku missing metadata HEROKU_APP_DEFAULT_DOMAIN_NAME: %s, "
                 "HEROKU_RELEASE_VERSION: %s, DYNO: %s",
                 domain != NULL ? domain : "NULL", release != NULL ? release : "NULL",
                 dyno != NULL ? dyno : "NULL");
        return;
    }
    ProcessGroupIdResult* result = ctx->result;
    /* Domain and release are the same for the dynos of one release, so they identify the group;
       the order of the calls is also the order in the name. */
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_HEROKU_APP_DEFAULT_DOMAIN_NAME, domain);
    pg_addGroupIdItem(ctx, PG_ID_CALC_INPUT_KEY_HEROKU_RELEASE_VERSION, release);
    pg_appendName(ctx->pendingGroupNamePart, false, false, domain);
    pg_appendName(ctx->pendingGroupNamePart, false, false, release);
    pg_addCgIdItem(ctx, PG_ID_CALC_INPUT_KEY_HEROKU_APP_DEFAULT_DOMAIN_NAME, domain);
    pg_addCgIdItem(ctx, PG_ID_CALC_INPUT_KEY_HEROKU_RELEASE_VERSION, release);
    pg_appendName(result->cgName, false, false, domain);
    pg_appendName(result->cgName, false, false, release);
    /* The dyno, such as "web.1", tells the instances of one group apart and therefore goes into
       the node and cgi parts only. */
    pg_addNodeIdItem(ctx, PG_ID_CALC_INPUT_KEY_HEROKU_DYNO, dyno);
    pg_appendName(ctx->pendingNodeNamePart, false, false, dyno);
    pg_addCgiIdItem(ctx, PG_ID_CALC_INPUT_KEY_HEROKU_DYNO, dyno);
    pg_appendName(result->cgiName, false, false, dyno);
}

#undef PG_ARRAY_COUNT
