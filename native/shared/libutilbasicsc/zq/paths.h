/*
 * Building, normalising and resolving path names in fixed ZQ_PATH_MAX buffers, on terminated
 * strings. Failures leave errno set. zq_paths_resolve_in_root resolves a path like realpath,
 * but with every file system access made below a root directory and symbolic links
 * interpreted inside that root, so that a container's files are read without ever following
 * a link into the host's own tree.
 */
#ifndef ZQ_PATHS_H
#define ZQ_PATHS_H

#include <zq/cdefs.h>
#include <zq/file.h>

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

ZQ_BEGIN_DECLS

/* Links followed by one resolution; the next one fails with ELOOP. */
#define ZQ_PATHS_MAX_LINKS 41

/* Behind the last '/', or the path itself. */
const char* zq_paths_basename(const char* path);
/* "/..." and drive paths such as "C:\" or "c:/"; false for null or empty. */
bool zq_paths_isAbsolute(const char* path);
/* An absolute path unchanged, else directory "/" path; cut to size. Returns output. */
char* zq_paths_join(const char* path, const char* directory, char* output, size_t size);
/* root, then directory and "/" (when the directory is not empty and the name not absolute),
 * then name; cut to size. Null when the name or the output is null. A null root or directory
 * counts as empty. */
char* zq_paths_join3(const char* root, const char* directory, const char* name, char* output,
                     size_t size);
/* The mode of the joined path (stat when following links, else lstat), or 0 on failure. */
mode_t zq_paths_mode(const char* root, const char* directory, const char* name, bool followLinks);
/* Whether the joined path exists with a type that lacks the directory bit: block devices and
 * sockets, whose type codes contain that bit, count like directories. */
bool zq_paths_isNonDirectory(const char* root, const char* directory, const char* name,
                             bool followLinks);
bool zq_paths_isNonDirectory1(const char* name, bool followLinks);
/* Removes one trailing '/' from a path of at least two characters; true when it did. */
bool zq_paths_stripTrailingSlash(char* path);
/* Ends the string at its last '/'; true when there was one. */
bool zq_paths_cut_last_component(char* path);
/* Called on each path copy of the process-grouping code before use; changes nothing. */
void zq_paths_adjust(char* path);

/*
 * With resolve set: zq_paths_resolve_in_root into output, true; when that fails, the lexical
 * form of the path against the working directory, false.
 *
 * Without: the lexical form of the path, true. Dot components and empty ones are dropped and
 * a dot-dot takes the component before it along (at the top it goes alone); the result never
 * ends in '/', and the top itself becomes the empty string. A relative path is taken relative
 * to the base, or to the top when there is none. Nothing is looked up.
 */
bool zq_paths_normalize(const char* root, const char* base, const char* path, char* output,
                        size_t size, bool resolve);
/* zq_paths_normalize with root "/" and the working directory as base. */
bool zq_paths_normalize_cwd(const char* path, char* output, size_t size, bool resolve);

/*
 * The path with every symbolic link, "." and ".." resolved, looked up below root and returned
 * relative to it (beginning with '/'). Absolute link targets restart at the root, and ".."
 * never climbs above it. A relative path is resolved against base, which is itself resolved
 * inside the root; without a base the output (when given) is set to "." and null returned.
 *
 * output holds ZQ_PATH_MAX bytes, or is null for a new allocation the caller frees. Null on
 * failure with errno: EINVAL for a null path or a relative one without base, ENOENT for an
 * empty one, ENAMETOOLONG when a path would not fit, ELOOP after ZQ_PATHS_MAX_LINKS links,
 * ENOTDIR, or the error of a failing lstat or readlink.
 */
char* zq_paths_resolve_in_root(const char* root, const char* base, const char* path, char* output);

ZQ_END_DECLS

#endif
