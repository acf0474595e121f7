#define _GNU_SOURCE
#include <zq/paths.h>

#include <zq/alloc.h>
#include <zq/proc.h>
#include <zq/str.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define DIRECTORY_BIT 040000

const char* zq_paths_basename(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

static bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool zq_paths_isAbsolute(const char* path)
{
    if (path == NULL || path[0] == '\0') {
        return false;
    }
    if (path[0] == '/') {
        return true;
    }
    return isAsciiLetter(path[0]) && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

char* zq_paths_join(const char* path, const char* directory, char* output, size_t size)
{
    if (zq_paths_isAbsolute(path)) {
        return zq_strlcpy(output, path, size);
    }
    zq_strlcpy(output, directory, size);
    zq_strlcat(output, size, "/");
    return zq_strlcat(output, size, path);
}

char* zq_paths_join3(const char* root, const char* directory, const char* name, char* output,
                     size_t size)
{
    if (name == NULL || output == NULL) {
        return NULL;
    }
    if (size == 0) {
        return output;
    }
    output[0] = '\0';
    if (root != NULL && root[0] != '\0') {
        zq_strlcat(output, size, root);
    }
    if (directory != NULL && directory[0] != '\0' && !zq_paths_isAbsolute(name)) {
        zq_strlcat(output, size, directory);
        zq_strlcat(output, size, "/");
    }
    return zq_strlcat(output, size, name);
}

mode_t zq_paths_mode(const char* root, const char* directory, const char* name, bool followLinks)
{
    if (name == NULL) {
        return 0;
    }
    const size_t size = (root != NULL ? strlen(root) : 0) +
                        (directory != NULL ? strlen(directory) : 0) + strlen(name) + 3;
    char* joined = (char*)zq_malloc(size);
    if (joined == NULL) {
        return 0;
    }
    zq_paths_join3(root, directory, name, joined, size);
    struct stat st;
    const int rc = followLinks ? stat(joined, &st) : lstat(joined, &st);
    free(joined);
    return rc == 0 ? st.st_mode : 0;
}

bool zq_paths_isNonDirectory(const char* root, const char* directory, const char* name,
                             bool followLinks)
{
    const mode_t mode = zq_paths_mode(root, directory, name, followLinks);
    return mode != 0 && (mode & DIRECTORY_BIT) == 0;
}

bool zq_paths_isNonDirectory1(const char* name, bool followLinks)
{
    return zq_paths_isNonDirectory("", "", name, followLinks);
}

bool zq_paths_stripTrailingSlash(char* path)
{
    const size_t length = strlen(path);
    if (length >= 2 && path[length - 1] == '/') {
        path[length - 1] = '\0';
        return true;
    }
    return false;
}

bool zq_paths_cut_last_component(char* path)
{
    char* slash = strrchr(path, '/');
    if (slash == NULL) {
        return false;
    }
    *slash = '\0';
    return true;
}

void zq_paths_adjust(char* path)
{
    (void)path;
}

/* Normalises an absolute path in place. Each component is written as "/name" at or before
 * the place it was read from, so reading stays ahead of writing. */
static void normalizeInPlace(char* path)
{
    const size_t length = strlen(path);
    size_t out = 0;
    size_t i = 0;
    while (i < length) {
        while (i < length && path[i] == '/') {
            ++i;
        }
        const size_t start = i;
        while (i < length && path[i] != '/') {
            ++i;
        }
        const size_t componentLength = i - start;
        if (componentLength == 0 || (componentLength == 1 && path[start] == '.')) {
            continue;
        }
        if (componentLength == 2 && path[start] == '.' && path[start + 1] == '.') {
            while (out > 0 && path[out - 1] != '/') {
                --out;
            }
            if (out > 0) {
                --out;
            }
            continue;
        }
        path[out++] = '/';
        memmove(path + out, path + start, componentLength);
        out += componentLength;
    }
    path[out] = '\0';
}

bool zq_paths_normalize(const char* root, const char* base, const char* path, char* output,
                        size_t size, bool resolve)
{
    if (path == NULL || output == NULL || size == 0) {
        return false;
    }
    if (resolve) {
        char resolved[ZQ_PATH_MAX];
        if (zq_paths_resolve_in_root(root, base, path, resolved) != NULL) {
            zq_strlcpy(output, resolved, size);
            return true;
        }
        zq_paths_normalize_cwd(path, output, size, false);
        return false;
    }
    if (path[0] == '/') {
        zq_strlcpy(output, path, size);
    } else {
        /* The leading '/' makes the path absolute below the base (or the top). */
        zq_strlcpy(output, base != NULL ? base : "", size);
        zq_strlcat(output, size, "/");
        zq_strlcat(output, size, path);
    }
    normalizeInPlace(output);
    return true;
}

bool zq_paths_normalize_cwd(const char* path, char* output, size_t size, bool resolve)
{
    return zq_paths_normalize("/", zq_paths_get_workdir(), path, output, size, resolve);
}

/* ---- resolution inside a root ---------------------------------------------------------- */

typedef struct Resolver {
    const char* root;
    char* result;    /* resolved so far, relative to the root */
    char* remainder; /* still to resolve */
    char* full;      /* root "/" result, for the system calls */
    char* scratch;   /* link targets and the remainder behind them */
    int links;
} Resolver;

/* Copies at most ZQ_PATH_MAX - 1 bytes and a terminator; the source's full length. */
static size_t copyBounded(char* dest, const char* src)
{
    const size_t length = strlen(src);
    zq_strlcpy(dest, src, ZQ_PATH_MAX);
    return length;
}

/* Appends what fits into a ZQ_PATH_MAX buffer; the length the result would have had. */
static size_t appendBounded(char* dest, const char* src)
{
    const size_t length = strnlen(dest, ZQ_PATH_MAX - 1);
    zq_strlcpy(dest + length, src, ZQ_PATH_MAX - length);
    return length + strlen(src);
}

/* root "/" result into full; false with ENAMETOOLONG when it does not fit. */
static bool buildFull(Resolver* r)
{
    r->full[0] = '\0';
    if (appendBounded(r->full, r->root) >= ZQ_PATH_MAX ||
        appendBounded(r->full, "/") >= ZQ_PATH_MAX ||
        appendBounded(r->full, r->result) >= ZQ_PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

/* Drops the last component of the result, never above "/". */
static void dropLastComponent(char* result)
{
    size_t length = strlen(result);
    if (length > 1 && result[length - 1] == '/') {
        --length;
    }
    while (length > 0 && result[length - 1] != '/') {
        --length;
    }
    /* length now points behind the slash before the component. */
    if (length > 1) {
        --length;
    }
    result[length == 0 ? 1 : length] = '\0';
    if (length == 0) {
        result[0] = '/';
    }
}

/* Follows the link that the result ends in; false with errno on failure. */
static bool followLink(Resolver* r)
{
    if (r->links >= ZQ_PATHS_MAX_LINKS) {
        errno = ELOOP;
        return false;
    }
    const ssize_t n = zq_file_readLink(r->full, r->scratch);
    if (n < 0) {
        return false;
    }
    if (n == 0) {
        errno = ENOENT;
        return false;
    }
    r->scratch[n] = '\0';
    ++r->links;

    const char* target = r->scratch;
    if (target[0] == '/') {
        strcpy(r->result, "/");
        while (*target == '/') {
            ++target;
        }
    } else {
        dropLastComponent(r->result);
    }
    /* The new remainder: the target, then what was left behind the link. */
    const size_t targetLength = strlen(target);
    const size_t restLength = strlen(r->remainder);
    if (targetLength + 1 + restLength >= ZQ_PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (restLength > 0) {
        memmove(r->remainder + targetLength + 1, r->remainder, restLength + 1);
        r->remainder[targetLength] = '/';
        memcpy(r->remainder, target, targetLength);
    } else {
        memcpy(r->remainder, target, targetLength + 1);
    }
    return true;
}

static bool resolveRemainder(Resolver* r)
{
    while (r->remainder[0] != '\0') {
        /* Split off the next component. */
        char* slash = strchr(r->remainder, '/');
        const size_t componentLength =
            slash != NULL ? (size_t)(slash - r->remainder) : strlen(r->remainder);
        char component[ZQ_PATH_MAX];
        if (componentLength >= ZQ_PATH_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(component, r->remainder, componentLength);
        component[componentLength] = '\0';
        const size_t skip = slash != NULL ? componentLength + 1 : componentLength;
        memmove(r->remainder, r->remainder + skip, strlen(r->remainder + skip) + 1);

        if (!zq_str_endsWith(r->result, "/") && appendBounded(r->result, "/") >= ZQ_PATH_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }

        if (componentLength == 0) {
            struct stat st;
            if (!buildFull(r) || lstat(r->full, &st) != 0) {
                return false;
            }
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
        } else if (strcmp(component, ".") == 0) {
            /* nothing */
        } else if (strcmp(component, "..") == 0) {
            dropLastComponent(r->result);
        } else {
            if (appendBounded(r->result, component) >= ZQ_PATH_MAX) {
                errno = ENAMETOOLONG;
                return false;
            }
            struct stat st;
            if (!buildFull(r) || lstat(r->full, &st) != 0) {
                return false;
            }
            if (S_ISLNK(st.st_mode) && !followLink(r)) {
                return false;
            }
        }
    }
    zq_paths_stripTrailingSlash(r->result);
    return true;
}

char* zq_paths_resolve_in_root(const char* root, const char* base, const char* path, char* output)
{
    if (path == NULL) {
        errno = EINVAL;
        return NULL;
    }
    if (path[0] == '\0') {
        errno = ENOENT;
        return NULL;
    }
    if (path[0] != '/' && base == NULL) {
        if (output != NULL) {
            strcpy(output, ".");
        }
        errno = EINVAL;
        return NULL;
    }

    char* allocated = NULL;
    if (output == NULL) {
        allocated = output = (char*)zq_malloc(ZQ_PATH_MAX);
    }
    char* scratch = (char*)zq_malloc(4 * ZQ_PATH_MAX);
    if (output == NULL || scratch == NULL) {
        free(allocated);
        free(scratch);
        errno = ENOMEM;
        return NULL;
    }
    Resolver r = {root != NULL ? root : "",  scratch,
                  scratch + ZQ_PATH_MAX,     scratch + 2 * ZQ_PATH_MAX,
                  scratch + 3 * ZQ_PATH_MAX, 0};

    bool ok = true;
    strcpy(r.result, "/");
    if (path[0] == '/') {
        if (copyBounded(r.remainder, path + 1) >= ZQ_PATH_MAX) {
            errno = ENAMETOOLONG;
            ok = false;
        }
    } else {
        /* The base is resolved along with the path, so that neither a ".." nor a link in it
         * leads out of the root. */
        r.remainder[0] = '\0';
        if (appendBounded(r.remainder, base) >= ZQ_PATH_MAX ||
            appendBounded(r.remainder, "/") >= ZQ_PATH_MAX ||
            appendBounded(r.remainder, path) >= ZQ_PATH_MAX) {
            errno = ENAMETOOLONG;
            ok = false;
        }
    }

    if (ok && resolveRemainder(&r)) {
        zq_strlcpy(output, r.result, ZQ_PATH_MAX);
        free(scratch);
        return output;
    }
    const int error = errno;
    free(scratch);
    free(allocated);
    errno = error;
    return NULL;
}
