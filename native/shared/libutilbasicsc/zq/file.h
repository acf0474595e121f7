/*
 * Reading files with raw system calls: no buffered streams, close-on-exec descriptors, errno
 * left by the failing call. Only zq_readFileContent logs (through zq_log).
 */
#ifndef ZQ_FILE_H
#define ZQ_FILE_H

#include <zq/cdefs.h>

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

ZQ_BEGIN_DECLS

/* Path buffers of this layer hold this many bytes, terminator included. */
#define ZQ_PATH_MAX 4096

/* State of zq_file_readLine, kept by the caller between calls; zeroed before the first. */
typedef struct zq_LineReader {
    size_t filled;   /* bytes of data in the caller's buffer */
    size_t consumed; /* bytes of it already handed out as lines */
    char saved;      /* the byte that the terminator behind the last line overwrote */
    int done;        /* end of file or error: nothing more is returned */
    int error;       /* errno of the failing read */
    int partial;     /* the text just returned is a piece of a line longer than the buffer */
    int continued;   /* the text just returned continues a line returned in pieces before */
    int skipping;    /* the rest of the current line holds a zero byte and is dropped */
} zq_LineReader;

void zq_file_close(int fd);
/* The new offset, or -1. */
off_t zq_file_seek(int fd, off_t offset);
/* Reads until count bytes or end of file, repeating interrupted reads. The count read, or -1
 * on any other error (also after partial data). */
ssize_t zq_file_readFully(int fd, void* buffer, size_t count);
/* The longest file zq_readFileContent reads (16 MiB): /proc-style files of size 0 are read to
 * their end, and one that never ends must not exhaust the memory. */
#define ZQ_FILE_CONTENT_MAX ((size_t)16 * 1024 * 1024)

/* Reads up to size bytes of the regular file into buffer (no terminator). -1 for a null path, a
 * failed open, or anything but a regular file (errno EISDIR or EINVAL); like
 * zq_readFileContent it never waits on a FIFO. */
ssize_t zq_file_readInto(const char* path, void* buffer, size_t size);
/* The whole regular file, terminated, in a new allocation the caller frees; null on failure:
 * anything but a regular file is refused at once (errno EISDIR or EINVAL), and a file of
 * ZQ_FILE_CONTENT_MAX bytes or more after reading that much (errno EFBIG). Logs the path and size
 * it read, never the content (configuration files can hold credentials). */
char* zq_readFileContent(const char* path);
/* The file's size, or -1 for a null path or a failed stat. */
int64_t zq_file_size(const char* path);
/* One line (its line feed kept) read byte by byte, at most size - 1 bytes, terminated; null
 * when nothing was read. */
char* zq_file_readLineUnbuffered(char* buffer, size_t size, int fd);
/* The next line of the descriptor, terminated inside the caller's buffer (its line feed kept),
 * or null at the end or after an error (see reader->error). A line is handed out only once its
 * line feed or the end of the file has arrived (a pipe may deliver it in several reads); a
 * line longer than the buffer comes in pieces (reader->partial, reader->continued). A line
 * holding a zero byte is skipped whole (of a line in pieces, from the piece with the zero byte
 * on), so that every line returned is a plain C string; reading goes on behind it. */
char* zq_file_readLine(char* buffer, size_t size, int fd, zq_LineReader* reader);
/* The link text's length (at most ZQ_PATH_MAX - 1, not terminated), or -1. The buffer holds
 * ZQ_PATH_MAX bytes. */
ssize_t zq_file_readLink(const char* path, char* buffer);

ZQ_END_DECLS

#endif
