#include "DetectorReaders.h"

#include "PgLog.h"

#include <zq/alloc.h>
#include <zq/file.h>
#include <zq/str.h>

#include <yaml.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

char* pg_parseYamlKeys(const char* text, size_t length, PgYamlOnValue onValue, PgYamlOnKey onKey,
                       PgYamlOnDocument onDocument, void* user)
{
    if (text == NULL) {
        return NULL;
    }
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) {
        PGID_LOG(ZQ_LOG_WARNING, "Failed to initialize parser");
        return NULL;
    }
    yaml_parser_set_input_string(&parser, (const unsigned char*)text, length);
    PgYamlKeyPath path;
    memset(&path, 0, sizeof path);
    int depth = 0;
    yaml_token_type_t previous = YAML_NO_TOKEN;
    char* result = NULL;
    for (bool done = false; !done;) {
        yaml_token_t token;
        if (!yaml_parser_scan(&parser, &token)) {
            PGID_LOG(ZQ_LOG_WARNING, "Unexpected token in config file: %i", (int)YAML_NO_TOKEN);
            break;
        }
        switch (token.type) {
        case YAML_NO_TOKEN:
            PGID_LOG(ZQ_LOG_WARNING, "Unexpected token in config file: %i", (int)token.type);
            done = true;
            break;
        case YAML_STREAM_END_TOKEN:
            done = true;
            break;
        case YAML_DOCUMENT_START_TOKEN:
            done = onDocument != NULL && onDocument(user);
            break;
        case YAML_BLOCK_MAPPING_START_TOKEN:
        case YAML_FLOW_MAPPING_START_TOKEN:
            if (previous == YAML_VALUE_TOKEN) {
                ++depth;
            }
            break;
        case YAML_BLOCK_END_TOKEN:
        case YAML_FLOW_MAPPING_END_TOKEN:
            if (depth > 0) {
                --depth;
            }
            if (depth < PG_YAML_DEPTH_MAX) {
                path.keys[depth][0] = '\0';
            }
            break;
        case YAML_SCALAR_TOKEN:
            if (depth >= PG_YAML_DEPTH_MAX) {
                break;
            }
            path.depth = depth;
            if (previous == YAML_KEY_TOKEN) {
                const size_t size = token.data.scalar.length < PG_YAML_KEY_MAX
                                        ? token.data.scalar.length
                                        : PG_YAML_KEY_MAX;
                memcpy(path.keys[depth], token.data.scalar.value, size);
                path.keys[depth][size] = '\0';
                if (onKey != NULL) {
                    onKey(user, &path, depth);
                }
            } else if (previous == YAML_VALUE_TOKEN && onValue != NULL &&
                       onValue(user, &path, depth, (const char*)token.data.scalar.value)) {
                result = zq_note_alloc(
                    strndup((const char*)token.data.scalar.value, token.data.scalar.length));
                done = true;
            }
            break;
        default:
            break;
        }
        previous = token.type;
        yaml_token_delete(&token);
    }
    yaml_parser_delete(&parser);
    return result;
}

char* pg_readYamlFile(const PgIdFileAccess* access, const char* path, PgYamlOnValue onValue,
                      PgYamlOnKey onKey, PgYamlOnDocument onDocument, void* user)
{
    if (access == NULL || path == NULL) {
        return NULL;
    }
    const int64_t size = access->getFileSize != NULL ? access->getFileSize(access, path) : -1;
    if (size < 0 || (uint64_t)size > PG_CONFIG_FILE_MAX) {
        PGID_LOG(ZQ_LOG_WARNING, "Failed to get size of config file %s", path);
        return NULL;
    }
    char* text = zq_note_alloc(malloc((size_t)size + 1));
    if (text == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "Failed to alloc to read config file %s", path);
        return NULL;
    }
    int error = 0;
    const int fd = access->open(access, path, O_RDONLY | O_NONBLOCK, 0, &error);
    if (fd < 0) {
        PGID_LOG(ZQ_LOG_WARNING, "Failed to open config file %s: %i", path, error);
        free(text);
        return NULL;
    }
    struct stat info;
    const ssize_t read = fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
                             ? zq_file_readFully(fd, text, (size_t)size)
                             : -1;
    close(fd);
    char* result = NULL;
    if (read != (ssize_t)size) {
        PGID_LOG(ZQ_LOG_WARNING, "Failed to read config file %s", path);
    } else {
        text[size] = '\0';
        result = pg_parseYamlKeys(text, (size_t)size, onValue, onKey, onDocument, user);
    }
    free(text);
    return result;
}
