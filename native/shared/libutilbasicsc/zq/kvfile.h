/*
 * Reader of line-oriented key/value files ("key = value", optionally under "[section]" lines)
 * that fills only the values the caller asks for, streaming the file line by line instead of
 * building a table of it. Values are copied as they stand (quotes and escapes kept); the
 * zq_msv_ functions unquote and unescape them.
 *
 * The reader logs the path and size of a file it reads, never its content: configuration
 * files can hold credentials. It holds no locks; a caller that shares an external line buffer
 * between threads serialises the reads.
 */
#ifndef ZQ_KVFILE_H
#define ZQ_KVFILE_H

#include <zq/MutableStringView.h>
#include <zq/cdefs.h>

#include <stdbool.h>
#include <stddef.h>

ZQ_BEGIN_DECLS

/* Size of a line buffer that the reader allocates itself. */
#define ZQ_KV_LINE_BUFFER_SIZE 262144

/* A growable byte buffer. An external one belongs to the caller: it never grows and is never
 * freed here; otherwise data comes from realloc and zq_kv_destroy frees it. */
typedef struct zq_kv_Buffer {
    char* data;
    size_t size; /* capacity in bytes */
    bool external;
} zq_kv_Buffer;

/* One wanted key. */
typedef struct zq_kv_Entry {
    zq_MutableStringView section; /* the section line with its brackets, e.g. "[general]"; the
                                     null or an empty view for keys before any section */
    zq_MutableStringView key;
    zq_MutableStringView value; /* null until found, then a terminated copy in valueBuffer */
    zq_kv_Buffer valueBuffer;
} zq_kv_Entry;

typedef struct zq_kv_Reader {
    bool sections;  /* lines that begin with '[' are section lines */
    char delimiter; /* between key and value; NUL or whitespace: the key ends at whitespace */
    bool firstWins; /* the first occurrence counts and reading stops once all are found;
                       otherwise later occurrences overwrite earlier ones */
    zq_kv_Entry* entries;
    size_t entryCount;
    size_t found; /* entries that received a value */
    zq_kv_Buffer lineBuffer;
    zq_kv_Buffer sectionBuffer;
    zq_MutableStringView currentSection;
} zq_kv_Reader;

/* A parsed line: a section line sets section only, a key line key and value only, an empty or
 * comment line nothing. */
typedef struct zq_kv_Line {
    zq_MutableStringView section;
    zq_MutableStringView key;
    zq_MutableStringView value;
} zq_kv_Line;

/* 0, EINVAL for a null path, the errno of a failed open, EISDIR or EINVAL for a path that is
 * not a regular file (a FIFO is refused without waiting on it), or the result of
 * zq_kv_readFd. */
int zq_kv_readFile(const char* path, zq_kv_Reader* reader);
/*
 * Reads the descriptor to its end (or, with firstWins, until every entry has a value). 0 on
 * success, ENOMEM when a buffer could not grow or an external one is too small, or the errno
 * of a failed read. Keys before the first section line belong to the empty section, in every
 * read. A line that does not fit into the line buffer is skipped whole, so that no part of it
 * is taken for a key or a section.
 */
int zq_kv_readFd(int fd, zq_kv_Reader* reader);

/* Frees what the reader allocated (value, section and line buffers), clears every value, the
 * current section and the found count. External buffers stay as they are. */
void zq_kv_destroy(zq_kv_Reader* reader);
/* The per-entry part of zq_kv_destroy. */
void zq_kv_freeEntry(zq_kv_Entry* entry);

/* The steps of a read. Comments are lines whose first non-blank byte is '#'. */
zq_kv_Line zq_kv_parseLine(zq_MutableStringView line, const zq_kv_Reader* reader);
/* The first entry of the current section (sections on) whose key equals the line's, both
 * compared ignoring ASCII case; with firstWins only entries without value. Null if none. */
zq_kv_Entry* zq_kv_findEntry(const zq_kv_Reader* reader, const zq_kv_Line* line);
/* -1 when a copy failed, 1 when reading can stop (firstWins and all found), else 0. */
int zq_kv_handleLine(zq_kv_Reader* reader, zq_MutableStringView line);

/* True when the buffer holds size bytes, growing a non-external one if need be. */
bool zq_kv_bufferGrow(zq_kv_Buffer* buffer, size_t size);
/* Copies [begin, end) into the buffer, terminates it, and points view at the copy. */
bool zq_kv_bufferAssign(zq_kv_Buffer* buffer, zq_MutableStringView* view, const char* begin,
                        const char* end);

ZQ_END_DECLS

#endif
