/*
 * Turns a CBOR file of grouping rules into a DpgConfig tree of technologies, detections, matchers
 * and id sources. pg_loadDeclarativeConfig builds the path, pg_loadDeclarativeConfigFile reads a
 * bounded number of bytes, and dpg_parseConfig checks the shape of the data, lets libcbor build
 * its tree and walks that tree from dpg_parseRoot downwards. Texts are copied on the way, so the
 * libcbor tree is released before the config is returned; the caller frees the config with
 * dpg_freeConfig. The parse functions fill zeroed memory and leave a failed entry half filled,
 * relying on counts raised beforehand so that the free functions reach it.
 */
#include "DeclarativeGrouping.h"

#include "AgentPaths.h"
#include "PgLog.h"

#include <zq/alloc.h>
#include <zq/file.h>
#include <zq/str.h>

#include <cbor.h>

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/*
 * The configuration is decoded with libcbor into a tree and then walked. Decoding errors are
 * reported as "[DPG] Declarative Grouping (file:line) error: text" with texts of our own for
 * libcbor's error codes (libcbor has no texts; they differ from those of other CBOR decoders).
 * A value of the wrong CBOR type is reported by the "[DPG] Failed ..." message of its key alone,
 * not by that error line.
 */
#define DPG_CBOR_ERROR(text)                                                                       \
    PGID_LOG(ZQ_LOG_WARNING, "[DPG] Declarative Grouping (%s:%u) error: %s", __FILE__,             \
             (unsigned)__LINE__, (text))

/* Deeper than any valid configuration (about ten levels); libcbor frees trees recursively. */
#define DPG_MAX_NESTING 64

/* Has no default branch in the switch; a code that is not listed falls out of it to the last
   return. */
static const char* dpg_cborErrorText(cbor_error_code code)
{
    switch (code) {
    case CBOR_ERR_NONE:
        return "no error";
    case CBOR_ERR_NOTENOUGHDATA:
        return "unexpected end of data";
    case CBOR_ERR_NODATA:
        return "no data";
    case CBOR_ERR_MALFORMATED:
        return "malformed data";
    case CBOR_ERR_MEMERROR:
        return "out of memory";
    case CBOR_ERR_SYNTAXERROR:
        return "syntax error";
    }
    return "unknown error";
}

/*
 * A pass over the item heads before libcbor builds its tree: libcbor allocates a definite array
 * or map for the count its head claims, and frees nested items recursively, so a few bytes of
 * hostile input could ask for gigabytes or a stack overflow. Collections that claim more items
 * than bytes remain, and nesting deeper than DPG_MAX_NESTING, are refused here.
 */
typedef struct DpgShapeCheck {
    /* Counted from the head that is being decoded, and set by dpg_checkShape before each decode
       step. */
    size_t remainingBytes;
    /* Number of open collections; left[depth - 1] belongs to the innermost one. */
    size_t depth;
    uint64_t left[DPG_MAX_NESTING]; /* items left per level; UINT64_MAX: indefinite */
    bool failed;
    bool rootDone;
} DpgShapeCheck;

/* Closes the levels whose last item has just ended. For [[1]] the levels hold 0 and 1 when the
   number arrives; it lowers the inner one to 0, and both levels close in one go. An indefinite
   level never holds 0, so it stays open until its break. At depth 0 the first item is complete and
   the loop in dpg_checkShape ends. */
static void dpg_shapeFinish(DpgShapeCheck* check)
{
    while (check->depth > 0 && check->left[check->depth - 1] == 0) {
        --check->depth;
    }
    if (check->depth == 0) {
        check->rootDone = true;
    }
}

/* Counts one item and opens a level if it has children. The item takes its place in the parent
   when its head is seen, not when it ends, so closing a level needs no further bookkeeping in the
   parent. */
static void dpg_shapeItem(DpgShapeCheck* check, uint64_t children)
{
    if (check->depth > 0 && check->left[check->depth - 1] != UINT64_MAX) {
        --check->left[check->depth - 1];
    }
    /* Scalars and empty collections end at once and may complete their parents too. */
    if (children == 0) {
        dpg_shapeFinish(check);
        return;
    }
    if (children != UINT64_MAX && children > check->remainingBytes) {
        check->failed = true;
        return;
    }
    /* left has DPG_MAX_NESTING entries, so this test also keeps the write below inside the array.
       Tags and indefinite strings take up a level like arrays and maps do. */
    if (check->depth == DPG_MAX_NESTING) {
        check->failed = true;
        return;
    }
    check->left[check->depth++] = children;
}

/* The value of a scalar has no influence on the shape, so the typed callbacks drop it and end up
   here. */
static void dpg_shapeScalar(void* context)
{
    dpg_shapeItem(context, 0);
}
static void dpg_shapeU8(void* context, uint8_t value)
{
    (void)value;
    dpg_shapeScalar(context);
}
static void dpg_shapeU16(void* context, uint16_t value)
{
    (void)value;
    dpg_shapeScalar(context);
}
static void dpg_shapeU32(void* context, uint32_t value)
{
    (void)value;
    dpg_shapeScalar(context);
}
static void dpg_shapeU64(void* context, uint64_t value)
{
    (void)value;
    dpg_shapeScalar(context);
}
/* Reports a complete string as one item; its bytes were already skipped by the decoder and are not
   looked at. */
static void dpg_shapeString(void* context, cbor_data data, size_t length)
{
    (void)data;
    (void)length;
    dpg_shapeScalar(context);
}
static void dpg_shapeFloat(void* context, float value)
{
    (void)value;
    dpg_shapeScalar(context);
}
static void dpg_shapeDouble(void* context, double value)
{
    (void)value;
    dpg_shapeScalar(context);
}
static void dpg_shapeBool(void* context, bool value)
{
    (void)value;
    dpg_shapeScalar(context);
}
/* Serves arrays, maps and strings of unknown length alike, since each just collects items until a
   break. */
static void dpg_shapeIndefinite(void* context)
{
    dpg_shapeItem(context, UINT64_MAX);
}
static void dpg_shapeArray(void* context, size_t count)
{
    dpg_shapeItem(context, count);
}
static void dpg_shapeMap(void* context, size_t count)
{
    DpgShapeCheck* check = context;
    /* A pair is two items and takes at least two bytes. Comparing with half of the remaining bytes
       also keeps count * 2 from overflowing. */
    if (count > check->remainingBytes / 2) {
        check->failed = true;
        return;
    }
    dpg_shapeItem(context, (uint64_t)count * 2);
}
/* A tag wraps the one item behind it. */
static void dpg_shapeTag(void* context, uint64_t tag)
{
    (void)tag;
    dpg_shapeItem(context, 1);
}
static void dpg_shapeBreak(void* context)
{
    DpgShapeCheck* check = context;
    /* A break is valid only directly inside an indefinite collection; at the top level or in a
       counted one it is an error. */
    if (check->depth == 0 || check->left[check->depth - 1] != UINT64_MAX) {
        check->failed = true;
        return;
    }
    /* The level is removed by hand because UINT64_MAX never counts down to 0. dpg_shapeFinish then
       closes counted parents for which this was the last item. */
    --check->depth;
    dpg_shapeFinish(check);
}

/* The decoder calls through these pointers without a null test, so a member left out here would
   crash on its item type. Negative integers share the unsigned callbacks because only their number
   counts. */
static const struct cbor_callbacks dpg_shapeCallbacks = {
    .uint8 = dpg_shapeU8,
    .uint16 = dpg_shapeU16,
    .uint32 = dpg_shapeU32,
    .uint64 = dpg_shapeU64,
    .negint8 = dpg_shapeU8,
    .negint16 = dpg_shapeU16,
    .negint32 = dpg_shapeU32,
    .negint64 = dpg_shapeU64,
    .byte_string_start = dpg_shapeIndefinite,
    .byte_string = dpg_shapeString,
    .string = dpg_shapeString,
    .string_start = dpg_shapeIndefinite,
    .indef_array_start = dpg_shapeIndefinite,
    .array_start = dpg_shapeArray,
    .indef_map_start = dpg_shapeIndefinite,
    .map_start = dpg_shapeMap,
    .tag = dpg_shapeTag,
    .float2 = dpg_shapeFloat,
    .float4 = dpg_shapeFloat,
    .float8 = dpg_shapeDouble,
    .undefined = dpg_shapeScalar,
    .null = dpg_shapeScalar,
    .boolean = dpg_shapeBool,
    .indef_break = dpg_shapeBreak,
};

/* Whether the first item of the bytes has a shape libcbor can build safely; errors go to the
 * error line. */
static bool dpg_checkShape(const uint8_t* bytes, size_t length)
{
    DpgShapeCheck check = {0};
    size_t offset = 0;
    /* Ends with the first complete item; bytes behind it are not examined. Each finished step
       consumes at least the head byte, and running out of bytes returns NEDATA, so the loop cannot
       spin. */
    while (!check.rootDone) {
        /* Must be set before the decode call, because the callbacks compare their counts with it
           while that call runs. */
        check.remainingBytes = length - offset;
        const struct cbor_decoder_result result =
            cbor_stream_decode(bytes + offset, length - offset, &dpg_shapeCallbacks, &check);
        if (result.status == CBOR_DECODER_NEDATA) {
            DPG_CBOR_ERROR(dpg_cborErrorText(CBOR_ERR_NOTENOUGHDATA));
            return false;
        }
        if (result.status != CBOR_DECODER_FINISHED) {
            DPG_CBOR_ERROR(dpg_cborErrorText(CBOR_ERR_MALFORMATED));
            return false;
        }
        /* Callbacks cannot return an error, so the flag is read after each step, before the next
           head is decoded. */
        if (check.failed) {
            DPG_CBOR_ERROR("collection too large or nested too deeply");
            return false;
        }
        offset += result.read;
    }
    return true;
}

/* The value of a text key of a map, or null. */
static cbor_item_t* dpg_mapGet(const cbor_item_t* map, const char* key)
{
    /* Gives null for a null or non-map argument, so callers can look a key up in whatever an
       earlier lookup returned and handle "missing" and "wrong type" in one place. */
    if (map == NULL || !cbor_isa_map(map)) {
        return NULL;
    }
    const size_t keyLength = strlen(key);
    const size_t count = cbor_map_size(map);
    struct cbor_pair* pairs = cbor_map_handle(map);
    for (size_t i = 0; i < count; ++i) {
        /* Keys sent in chunks are skipped. With duplicate keys the first one wins. The length is
           compared before the bytes, so "eq" does not match a longer key that starts with it. */
        const cbor_item_t* k = pairs[i].key;
        if (cbor_isa_string(k) && cbor_string_is_definite(k) &&
            cbor_string_length(k) == keyLength &&
            memcmp(cbor_string_handle(k), key, keyLength) == 0) {
            /* The value still belongs to the tree: callers must not release it or keep it beyond
               cbor_decref of the root. */
            return pairs[i].value;
        }
    }
    return NULL;
}

/* A copy of a text item (definite or in chunks), or null for another item. */
static char* dpg_copyText(const cbor_item_t* item)
{
    if (item == NULL || !cbor_isa_string(item)) {
        return NULL;
    }
    /* The first pass adds up the chunk lengths and the second copies them: "jav" and "a" give 3 +
       1 = 4 and an allocation of 5 bytes. */
    size_t length = 0;
    if (cbor_string_is_definite(item)) {
        length = cbor_string_length(item);
    } else {
        for (size_t i = 0; i < cbor_string_chunk_count(item); ++i) {
            length += cbor_string_length(cbor_string_chunks_handle(item)[i]);
        }
    }
    char* text = zq_note_alloc(malloc(length + 1));
    if (text == NULL) {
        return NULL;
    }
    if (cbor_string_is_definite(item)) {
        memcpy(text, cbor_string_handle(item), length);
    } else {
        size_t at = 0;
        for (size_t i = 0; i < cbor_string_chunk_count(item); ++i) {
            const cbor_item_t* chunk = cbor_string_chunks_handle(item)[i];
            memcpy(text + at, cbor_string_handle(chunk), cbor_string_length(chunk));
            at += cbor_string_length(chunk);
        }
    }
    /* libcbor strings carry a length and no terminator. A zero byte inside the text is copied too,
       so callers using strcmp or strlen see just the part before it. */
    text[length] = '\0';
    return text;
}

/* Leaves *out untouched when the item is missing or no boolean, so callers store their default
   first and can ignore the result. */
static bool dpg_getBool(const cbor_item_t* item, uint8_t* out)
{
    /* libcbor asserts that a control value has no float width before it reads it. */
    if (item == NULL || !cbor_isa_float_ctrl(item) || cbor_float_get_width(item) != CBOR_FLOAT_0 ||
        !cbor_is_bool(item)) {
        return false;
    }
    *out = cbor_get_bool(item) ? 1 : 0;
    return true;
}

static size_t dpg_arraySize(const cbor_item_t* item)
{
    return cbor_array_size(item);
}

/* The position is the process type number used by dpg_processGroupTypeOf: JAVA is 10 and POSTGRES
   is 20. An entry inserted in the middle would shift the numbers behind it and break that mapping. */
static const char* const dpg_processTypeNames[] = {
    "UNKNOWN",
    "LINUX_SYSTEM",
    "ORACLE_DB",
    "APACHE_HTTPD",
    "WINDOWS_SYSTEM",
    "WINDOWS_SERVICE",
    "MSSQL",
    "DB2",
    "IIS",
    "MYSQL",
    "JAVA",
    "DOTNET",
    "TOMCAT",
    "WEBSPHERE",
    "ROROD",
    "ALLOTHER",
    "JBOSS",
    "WEBLOGIC",
    "GLASSFISH",
    "IIS_APP_POOL",
    "POSTGRES",
    "MONGODB",
    "CASSANDRA",
    "MEMCACHED",
    "COUCHDB",
    "REDIS",
    "RUBY",
    "PERL",
    "NODE_JS",
    "PYTHON",
    "NGINX",
    "VARNISH_CACHE",
    "HAPROXY",
    "PHP",
    "AWS_RDS",
    "ERLANG",
    "DOCKERDEAMON",
    "MONGODB_ROUTER",
    "GO",
    "SAP",
    "AIX_SYSTEM",
    "IBM_INTEGRATION_BUS",
    "IBM_CICS_TOR",
    "IBM_CICS_AOR",
    "IBM_IMS_CONTROL",
    "IBM_IMS_MPR",
    "IBM_IMS_CONNECT",
    "IBM_CICS_REGION",
    "ENVOY",
};

/* The process-group type a process type selects (index: process type number). */
static int dpg_processGroupTypeOf(size_t processType)
{
    static const struct {
        uint8_t processType;
        uint8_t groupType;
    } map[] = {
        {3, 8},   {8, 9},   {19, 9},  {10, 1},  {11, 16}, {12, 3},  {13, 4},
        {14, 2},  {16, 7},  {17, 6},  {18, 5},  {26, 11}, {28, 10}, {29, 30},
        {30, 15}, {31, 14}, {33, 13}, {38, 18}, {44, 23}, {45, 24}, {47, 28},
    };
    /* Types without an entry give 0, which callers accept. 10 (JAVA) gives 1; 8 (IIS) and 19
       (IIS_APP_POOL) share 9; 20 (POSTGRES) is not listed and gives 0. */
    for (size_t i = 0; i < sizeof map / sizeof map[0]; ++i) {
        if (map[i].processType == processType) {
            return map[i].groupType;
        }
    }
    return 0;
}

/* The process-group type of a "PROCESS_TYPE_<X>" name (case-insensitive), or -1 for another
 * name. */
static int dpg_processTypeByName(const char* name)
{
    static const char prefix[] = "PROCESS_TYPE_";
    if (!zq_str_istartsWith(name, prefix)) {
        return -1;
    }
    for (size_t i = 0; i < sizeof dpg_processTypeNames / sizeof dpg_processTypeNames[0]; ++i) {
        /* sizeof prefix counts the terminating zero, hence the - 1: the comparison starts at
           character 13. "process_type_java" compares "java" with the names and returns 1, the
           group type of number 10. */
        if (zq_str_iequals(name + sizeof prefix - 1, dpg_processTypeNames[i])) {
            return dpg_processGroupTypeOf(i);
        }
    }
    return -1;
}

/* Translates a selector text into an item key and, for custom entries, the kind of source. The
   fixed names are compared with exact case and come first; other texts go to the general key name
   lookup. */
static bool dpg_parseSelector(const char* text, DpgPropertySelector* selector)
{
    if (text[0] == '\0') {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Empty property selector");
        return false;
    }
    static const struct {
        const char* name;
        uint32_t key;
        int32_t kind;
    } named[] = {
        {"executable", PG_ID_CALC_INPUT_KEY_EXE_NAME, DPG_CUSTOM_NONE},
        {"executablePath", PG_ID_CALC_INPUT_KEY_EXE_PATH, DPG_CUSTOM_NONE},
        {"commandLine", PG_ID_CALC_INPUT_KEY_CUSTOM_ENTRY, DPG_CUSTOM_COMMAND_LINE},
        {"JAVA_SYS_PROP", PG_ID_CALC_INPUT_KEY_CUSTOM_ENTRY, DPG_CUSTOM_JAVA_SYS_PROP},
        {"ENVIRONMENT_VARIABLE", PG_ID_CALC_INPUT_KEY_CUSTOM_ENTRY,
         DPG_CUSTOM_ENVIRONMENT_VARIABLE},
    };
    for (size_t i = 0; i < sizeof named / sizeof named[0]; ++i) {
        if (strcmp(text, named[i].name) == 0) {
            selector->key = named[i].key;
            selector->customKind = named[i].kind;
            return true;
        }
    }
    const int key = pg_getGroupIdItemKeyByName(text);
    /* The lookup also knows the custom entry by name, but that name does not say where the value
       comes from, so it is refused here. */
    if (key == PG_ID_CALC_INPUT_KEY_CUSTOM_ENTRY) {
        /* A custom entry needs one of the kinds named above. */
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Unknown custom property selector: %s", text);
        return false;
    }
    if (key < 0) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to parse property selector %s", text);
        return false;
    }
    selector->key = (uint32_t)key;
    selector->customKind = DPG_CUSTOM_NONE;
    return true;
}

/* The selector text of a one-entry map, and its value map. */
static bool dpg_selectorEntry(const cbor_item_t* item, DpgPropertySelector* selector,
                              const cbor_item_t** value)
{
    /* The caller must have checked that item is a map. A selector looks like {"executable": {"eq":
       "java"}}: the key names the property and the value holds its options. */
    if (cbor_map_size(item) == 0) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Empty property selector");
        return false;
    }
    /* Only the first pair is read; further pairs in the same map are ignored. */
    const struct cbor_pair* first = cbor_map_handle(item);
    char* text = dpg_copyText(first->key);
    if (text == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Empty property selector %s", "(not a text)");
        return false;
    }
    const bool parsed = dpg_parseSelector(text, selector);
    /* The selector keeps numbers and no pointer into the text, so the copy can go here on success
       and failure alike. */
    free(text);
    *value = first->value;
    return parsed;
}

/* Works on half-parsed entries: the array comes from calloc, so texts that were not reached are
   null, which free accepts. Null sources with a count of 0 are fine too. */
static void dpg_freeSources(DpgIdSource* sources, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        free(sources[i].name);
        free(sources[i].from);
        free(sources[i].to);
    }
    free(sources);
}

/* Fills one rule from a selector map. On failure the matcher may already own data; the caller has
   counted it, so dpg_freeDetection releases it. */
static bool dpg_parseMatcher(const cbor_item_t* item, DpgMatcher* matcher)
{
    if (!cbor_isa_map(item)) {
        PGID_LOG(ZQ_LOG_WARNING,
                 "[DPG] Failed to get \" detection rules object\", detection rules are not a map");
        return false;
    }
    const cbor_item_t* value = NULL;
    if (!dpg_selectorEntry(item, &matcher->selector, &value)) {
        return false;
    }
    /* An absent or non-boolean "caseSensitive" leaves the zero from calloc, so matching ignores
       case by default. */
    dpg_getBool(dpg_mapGet(value, "caseSensitive"), &matcher->caseSensitive);
    static const struct {
        const char* key;
        int32_t type;
    } types[] = {{"eq", DPG_MATCH_EQ},
                 {"contains", DPG_MATCH_CONTAINS},
                 {"prefix", DPG_MATCH_PREFIX},
                 {"suffix", DPG_MATCH_SUFFIX}};
    /* Tried in table order, and the first key with a text value wins. {"eq": 5, "prefix": "ja"}
       passes over "eq", because a number gives no text, and becomes a prefix match. A rule
       therefore has a single pattern even if it lists several. */
    for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i) {
        const cbor_item_t* pattern = dpg_mapGet(value, types[i].key);
        if (pattern != NULL) {
            matcher->pattern = dpg_copyText(pattern);
            matcher->matchType = types[i].type;
            if (matcher->pattern != NULL) {
                return true;
            }
        }
    }
    PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to find eq, contains, prefix or suffix element");
    return false;
}

static bool dpg_parseIdSource(const cbor_item_t* item, DpgIdSource* source)
{
    /* Numbers are ignored by default; this has to come before the "ignoreNumbers" lookup, which
       writes only when it finds a boolean. */
    source->ignoreNumbers = 1;
    if (!cbor_isa_map(item)) {
        PGID_LOG(ZQ_LOG_WARNING,
                 "[DPG] Failed to get \" id source object\", id source is not a map");
        return false;
    }
    const cbor_item_t* value = NULL;
    if (!dpg_selectorEntry(item, &source->selector, &value)) {
        return false;
    }
    const int32_t kind = source->selector.customKind;
    if (kind == DPG_CUSTOM_COMMAND_LINE) {
        PGID_LOG(ZQ_LOG_WARNING,
                 "[DPG] invalid id source - command_line_single_argument is not supported");
        return false;
    }
    source->name = dpg_copyText(dpg_mapGet(value, "name"));
    /* System properties and environment variables are looked up by name, so an id source of these
       kinds is useless without one. For other selectors the name may stay null. */
    if ((kind == DPG_CUSTOM_JAVA_SYS_PROP || kind == DPG_CUSTOM_ENVIRONMENT_VARIABLE) &&
        (source->name == NULL || source->name[0] == '\0')) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] invalid id source - failed to get name");
        return false;
    }
    /* Both are optional; a missing or non-text value stays null and does not fail the source. */
    source->from = dpg_copyText(dpg_mapGet(value, "from"));
    source->to = dpg_copyText(dpg_mapGet(value, "to"));
    dpg_getBool(dpg_mapGet(value, "ignoreNumbers"), &source->ignoreNumbers);
    return true;
}

/* An absent key leaves no sources; an array that does not parse fails. */
static bool dpg_parseIdSources(const cbor_item_t* array, DpgIdSource** sources, uint32_t* count)
{
    if (!cbor_isa_array(array)) {
        return false;
    }
    const size_t size = dpg_arraySize(array);
    /* An empty array succeeds with null sources and count 0, the same state as an absent key. */
    if (size == 0) {
        PGID_LOG(ZQ_LOG_DEBUG, "[DPG] Id source rules array is empty");
        return true;
    }
    *sources = zq_note_alloc(calloc(size, sizeof **sources));
    if (*sources == NULL) {
        return false;
    }
    cbor_item_t** items = cbor_array_handle(array);
    for (size_t i = 0; i < size; ++i) {
        /* Raised before parsing, so that dpg_freeSources also reaches the entry that fails
           halfway. */
        ++*count;
        if (!dpg_parseIdSource(items[i], &(*sources)[i])) {
            PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to parse id source number %zu", i);
            return false;
        }
    }
    return true;
}

/* Clearing the struct at the end leaves null pointers and zero counts, so a second call would free
   nothing twice. */
static void dpg_freeDetection(DpgDetection* detection)
{
    free(detection->id);
    for (uint32_t i = 0; i < detection->matcherCount; ++i) {
        free(detection->matchers[i].pattern);
    }
    free(detection->matchers);
    dpg_freeSources(detection->groupIdSources, detection->groupIdSourceCount);
    dpg_freeSources(detection->instanceIdSources, detection->instanceIdSourceCount);
    memset(detection, 0, sizeof *detection);
}

/* The key is required: an absent item yields no text and fails like a wrong type. Values are
   compared with exact case, and "auto" and "highResourceUsage" mean the same. */
static bool dpg_parseReport(const cbor_item_t* item, int32_t* report)
{
    char* text = dpg_copyText(item);
    if (text == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to get \"report\" element in detection map");
        return false;
    }
    bool known = true;
    if (strcmp(text, "always") == 0) {
        *report = DPG_REPORT_ALWAYS;
    } else if (strcmp(text, "never") == 0) {
        *report = DPG_REPORT_NEVER;
    } else if (strcmp(text, "auto") == 0 || strcmp(text, "highResourceUsage") == 0) {
        *report = DPG_REPORT_AUTO;
    } else {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to get convert \"report\" string to an enum");
        known = false;
    }
    free(text);
    return known;
}

static bool dpg_parseIdSourcesOf(const cbor_item_t* detectionMap, const char* key, const char* what,
                                 DpgIdSource** sources, uint32_t* count)
{
    const cbor_item_t* array = dpg_mapGet(detectionMap, key);
    /* The key is optional. Success leaves the count at 0, and dpg_parseDetection decides whether
       that is acceptable. */
    if (array == NULL) {
        PGID_LOG(ZQ_LOG_DEBUG, "[DPG] Failed to get \"%s\" element in detection map", key);
        return true;
    }
    PGID_LOG(ZQ_LOG_DEBUG, "[DPG] Parsing \"%s\" element", key);
    if (!dpg_parseIdSources(array, sources, count)) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to parse %s sources", what);
        return false;
    }
    return true;
}

static bool dpg_parseMatchers(const cbor_item_t* map, DpgDetection* detection)
{
    const cbor_item_t* rules = dpg_mapGet(map, "rules");
    if (rules == NULL || !cbor_isa_array(rules)) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to get \"sources\" element in detection map");
        return false;
    }
    const size_t size = dpg_arraySize(rules);
    /* Unlike the id sources, rules must be present and not empty: a detection without a condition
       is refused. */
    if (size == 0) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Detection rules array is empty");
        return false;
    }
    detection->matchers = zq_note_alloc(calloc(size, sizeof *detection->matchers));
    if (detection->matchers == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to allocate detection \"rules\" array");
        return false;
    }
    cbor_item_t** items = cbor_array_handle(rules);
    for (size_t i = 0; i < size; ++i) {
        /* Counted before the parse for the same reason as the id sources: a failed matcher can
           hold a pattern that must be freed. */
        ++detection->matcherCount;
        if (!dpg_parseMatcher(items[i], &detection->matchers[i])) {
            PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to parse detection rule number %u", (unsigned)i);
            return false;
        }
    }
    return true;
}

/* Reads one detection. It frees nothing itself on failure; the enclosing technology owns the
   struct and releases it. "pgname", "report" and "rules" are required, while "id", "processType",
   "standaloneRule" and the source lists may be absent. */
static bool dpg_parseDetection(const cbor_item_t* map, DpgDetection* detection)
{
    /* Set before the lookup, so a detection that says nothing about it is a standalone rule. */
    detection->standaloneRule = 1;
    if (!cbor_isa_map(map)) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to get \"pgname\" element in detection map");
        return false;
    }
    const cbor_item_t* id = dpg_mapGet(map, "id");
    if (id != NULL) {
        detection->id = dpg_copyText(id);
        if (detection->id == NULL) {
            PGID_LOG(ZQ_LOG_DEBUG, "[DPG] Failed to get \"id\" string");
        } else if (detection->id[0] == '\0') {
            /* An empty id is turned into null, so the later check for "id or group sources" treats
               it like an absent one. */
            free(detection->id);
            detection->id = NULL;
        }
    }
    char* pgName = dpg_copyText(dpg_mapGet(map, "pgname"));
    /* A name that does not fit with its terminating zero is refused instead of cut, so two long
       names cannot collapse into one. */
    if (pgName == NULL || strlen(pgName) >= PG_NAME_SIZE) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to get \"pgname\" element in detection map");
        free(pgName);
        return false;
    }
    zq_strlcpy(detection->pgName, pgName, sizeof detection->pgName);
    free(pgName);
    if (!dpg_parseReport(dpg_mapGet(map, "report"), &detection->report)) {
        return false;
    }
    const cbor_item_t* processType = dpg_mapGet(map, "processType");
    char* typeName = dpg_copyText(processType);
    if (typeName == NULL) {
        PGID_LOG(ZQ_LOG_DEBUG, "[DPG] Failed to get \"processType\" element in detection map");
        /* An absent process type is fine and leaves processGroupType at 0. A value that is present
           but unreadable fails the detection. */
        if (processType != NULL) {
            return false; /* present, but not a text */
        }
    } else {
        const int type = dpg_processTypeByName(typeName);
        free(typeName);
        if (type < 0) {
            PGID_LOG(ZQ_LOG_WARNING,
                     "[DPG] Failed to get \"processType\" element in detection map");
            return false;
        }
        detection->processGroupType = type;
    }
    dpg_getBool(dpg_mapGet(map, "standaloneRule"), &detection->standaloneRule);
    if (!dpg_parseIdSourcesOf(map, "groupId", "group id", &detection->groupIdSources,
                              &detection->groupIdSourceCount)) {
        return false;
    }
    /* Needs the group sources parsed first, as their count decides. A group must be identifiable
       by a fixed id or by at least one source; an empty "groupId" array does not count. */
    if (detection->id == NULL && detection->groupIdSourceCount == 0) {
        PGID_LOG(ZQ_LOG_WARNING,
                 "[DPG] Invalid group definition - both id and groupIdSources are empty");
        return false;
    }
    if (!dpg_parseIdSourcesOf(map, "instanceId", "instance id", &detection->instanceIdSources,
                              &detection->instanceIdSourceCount)) {
        return false;
    }
    return dpg_parseMatchers(map, detection);
}

/* Frees the counted detections, including a last one that failed to parse, and then clears the
   struct. */
static void dpg_freeTechnology(DpgTechnology* technology)
{
    free(technology->name);
    free(technology->objectId);
    for (uint32_t i = 0; i < technology->detectionCount; ++i) {
        dpg_freeDetection(&technology->detections[i]);
    }
    free(technology->detections);
    memset(technology, 0, sizeof *technology);
}

/* Reads the "technology" map of one rule. Any detection that fails makes the whole technology
   fail, including its detections that parsed before. */
static bool dpg_parseTechnology(const cbor_item_t* rule, DpgTechnology* technology)
{
    const cbor_item_t* map = dpg_mapGet(rule, "technology");
    if (map == NULL || !cbor_isa_map(map)) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to get \"technology\" element in rule map");
        return false;
    }
    const cbor_item_t* name = dpg_mapGet(map, "name");
    if (name == NULL || !cbor_isa_string(name)) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to get \"name\" element in technology map");
        return false;
    }
    technology->name = dpg_copyText(name);
    if (technology->name == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to copy \"name\" string");
        return false;
    }
    const cbor_item_t* objectId = dpg_mapGet(map, "objectId");
    if (objectId != NULL) {
        /* The object id is optional, so a wrong type or a failed copy is logged and leaves it
           null. An empty text is logged but kept. */
        if (!cbor_isa_string(objectId)) {
            PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to get \"objectId\" element in technology map");
        } else if ((technology->objectId = dpg_copyText(objectId)) == NULL) {
            PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to copy \"objectId\" string");
        } else if (technology->objectId[0] == '\0') {
            PGID_LOG(ZQ_LOG_WARNING, "[DPG] \"objectId\" is empty string");
        }
    }
    const cbor_item_t* detections = dpg_mapGet(map, "detection");
    if (detections == NULL || !cbor_isa_array(detections)) {
        PGID_LOG(ZQ_LOG_WARNING,
                 "[DPG] Failed to get \"detection\" element in technology map, technology %s",
                 technology->name);
        return false;
    }
    const size_t size = dpg_arraySize(detections);
    /* A technology without detections is valid and keeps a null array with count 0. */
    if (size == 0) {
        PGID_LOG(ZQ_LOG_DEBUG, "[DPG] Detection map is empty, technology %s", technology->name);
        return true;
    }
    technology->detections = zq_note_alloc(calloc(size, sizeof *technology->detections));
    if (technology->detections == NULL) {
        return false;
    }
    cbor_item_t** items = cbor_array_handle(detections);
    for (size_t i = 0; i < size; ++i) {
        /* Counted first, because dpg_freeTechnology must also release what a failing detection has
           allocated. */
        ++technology->detectionCount;
        if (!dpg_parseDetection(items[i], &technology->detections[i])) {
            PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to parse detection number %u, technology %s",
                     (unsigned)i, technology->name);
            return false;
        }
    }
    return true;
}

static bool dpg_parseRevision(const cbor_item_t* item, uint64_t* revision)
{
    /* Accepts an unsigned integer of any width, or a 64-bit float. Half and single precision
       values are refused. */
    if (item != NULL && cbor_isa_uint(item)) {
        *revision = cbor_get_int(item);
        return true;
    }
    if (item != NULL && cbor_isa_float_ctrl(item) && cbor_float_get_width(item) == CBOR_FLOAT_64) {
        /* Conversion to uint64_t drops the fraction, so 3.7 becomes 3. Converting a negative or
           too large double would be undefined in C, hence the range test first. */
        const double value = cbor_float_get_float8(item);
        /* 2^64 is exact as a double; NaN fails both comparisons. */
        if (value >= 0.0 && value < 18446744073709551616.0) {
            *revision = (uint64_t)value;
            return true;
        }
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Revision double value is out of uint64_t range");
    }
    PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed reading revision");
    return false;
}

static DpgConfig* dpg_parseRoot(const cbor_item_t* root)
{
    if (!cbor_isa_map(root)) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Declarative Grouping parser - invalid config");
        return NULL;
    }
    uint64_t revision = 0;
    /* Revision and rules are checked before anything is allocated, so these early returns have
       nothing to release. */
    if (!dpg_parseRevision(dpg_mapGet(root, "revision"), &revision)) {
        return NULL;
    }
    const cbor_item_t* rules = dpg_mapGet(root, "rules");
    if (rules == NULL || !cbor_isa_array(rules)) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed reading declarative rules");
        return NULL;
    }
    DpgConfig* config = zq_note_alloc(calloc(1, sizeof *config));
    if (config == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to allocated zq_dpg_config");
        return NULL;
    }
    config->revision = revision;
    const size_t size = dpg_arraySize(rules);
    /* An empty rule list is a valid config with zero technologies, in contrast to a list whose
       first rule fails, which yields null at the end. */
    if (size == 0) {
        PGID_LOG(ZQ_LOG_DEBUG, "[DPG] Declarative config has no rules");
        return config;
    }
    config->technologies = zq_note_alloc(calloc(size, sizeof *config->technologies));
    if (config->technologies == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to allocate \"rules\" array");
        free(config);
        return NULL;
    }
    cbor_item_t** items = cbor_array_handle(rules);
    /* Stops at the first bad rule but keeps the ones before it. With three rules and an error in
       the second, the config holds one technology and the third rule is never read. */
    for (size_t i = 0; i < size; ++i) {
        DpgTechnology* technology = &config->technologies[i];
        if (!dpg_parseTechnology(items[i], technology)) {
            PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to parse technology number %u", (unsigned)i);
            /* Here the count is raised only after success, so dpg_freeConfig would not see this
               entry and it must be released on the spot. */
            dpg_freeTechnology(technology);
            break;
        }
        ++config->technologyCount;
    }
    if (config->technologyCount == 0) {
        dpg_freeConfig(config);
        return NULL;
    }
    return config;
}

/* Returns a config owned by the caller, or null after logging. The size limit is tested first,
   before a single byte is read. */
DpgConfig* dpg_parseConfig(const uint8_t* bytes, size_t length)
{
    if (length > DPG_CONFIG_MAX_SIZE) {
        PGID_LOG(ZQ_LOG_WARNING,
                 "[DPG] Config size: %zu bytes exceeds maximal size: %zu, it will not be parsed",
                 length, DPG_CONFIG_MAX_SIZE);
        return NULL;
    }
    if (bytes == NULL || length == 0) {
        DPG_CBOR_ERROR(dpg_cborErrorText(CBOR_ERR_NODATA));
        return NULL;
    }
    /* Has to run before cbor_load, which allocates by the counts that the heads claim. */
    if (!dpg_checkShape(bytes, length)) {
        return NULL;
    }
    struct cbor_load_result result;
    cbor_item_t* root = cbor_load(bytes, length, &result);
    if (root == NULL || result.error.code != CBOR_ERR_NONE) {
        DPG_CBOR_ERROR(dpg_cborErrorText(result.error.code));
        if (root != NULL) {
            cbor_decref(&root);
        }
        return NULL;
    }
    DpgConfig* config = dpg_parseRoot(root);
    /* The config holds copies and numbers and no pointer into the tree, so the tree can be dropped
       whether or not parsing succeeded. */
    cbor_decref(&root);
    return config;
}

/* Releases the counted technologies with their contents, the array and the config itself; null is
   accepted, so callers can pass on a failed load. */
void dpg_freeConfig(DpgConfig* config)
{
    if (config == NULL) {
        return;
    }
    for (uint32_t i = 0; i < config->technologyCount; ++i) {
        dpg_freeTechnology(&config->technologies[i]);
    }
    free(config->technologies);
    free(config);
}

DpgConfig* pg_loadDeclarativeConfigFile(const char* path)
{
    const int64_t size = path != NULL ? zq_file_size(path) : -1;
    /* A null path or a file whose size cannot be read ends here without a log entry. */
    if (size < 0) {
        return NULL;
    }
    if ((uint64_t)size > DPG_CONFIG_MAX_SIZE) {
        PGID_LOG(ZQ_LOG_WARNING, "Dpg config file \"%s\" exceeds size limit", path);
        return NULL;
    }
    /* O_NONBLOCK keeps the open from hanging when the path names a FIFO, and O_NOFOLLOW makes it
       fail if the last component is a symbolic link. */
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    /* fstat looks at the opened descriptor, so type and size belong to the very file that is read
       below, even if the path was replaced after the first size check. */
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        /* A descriptor that opened but is no regular file is reported as EINVAL. A file that
           vanished (ENOENT) is logged at debug level, other errors as warnings. */
        const int error = fd < 0 ? errno : EINVAL;
        if (fd >= 0) {
            zq_file_close(fd);
        }
        PGID_LOG(error == ENOENT ? ZQ_LOG_DEBUG : ZQ_LOG_WARNING, "Could not open \"%s\", error %i",
                 path, error);
        return NULL;
    }
    /* What the file holds now, no more than the limit (it may have changed since the size was
     * read). */
    const size_t capacity =
        (uint64_t)st.st_size > DPG_CONFIG_MAX_SIZE ? DPG_CONFIG_MAX_SIZE : (size_t)st.st_size;
    /* The extra byte keeps the request above zero for an empty file, so a null result means that
       memory ran out. The empty file itself is then reported by dpg_parseConfig as "no data". */
    uint8_t* bytes = zq_note_alloc(malloc(capacity + 1));
    if (bytes == NULL) {
        zq_file_close(fd);
        return NULL;
    }
    const ssize_t length = zq_file_readFully(fd, bytes, capacity);
    /* Saved at once, because closing the file may change errno before the message below uses it. */
    const int error = errno;
    zq_file_close(fd);
    DpgConfig* config = NULL;
    if (length < 0) {
        PGID_LOG(ZQ_LOG_WARNING, "Failed to read dpg config file\"%s\", error %i", path, error);
    } else {
        /* Passes the number of bytes really read, which can be below capacity if the file shrank
           meanwhile. */
        config = dpg_parseConfig(bytes, (size_t)length);
    }
    free(bytes);
    return config;
}

DpgConfig* pg_loadDeclarativeConfig(void)
{
    const char* confPath = pg_getAgentProcConfPath();
    if (confPath == NULL) {
        return NULL;
    }
    const char* slash = strrchr(confPath, '/');
    /* Keeps the slash: "/a/b/x.conf" gives 5 characters, "/a/b/", to which the file name is
       appended. Without a slash the length is 0 and the name is resolved in the working directory. */
    const size_t dirLength = slash != NULL ? (size_t)(slash - confPath + 1) : 0;
    char path[ZQ_PATH_MAX];
    /* sizeof counts the terminating zero of the file name, so this test covers the whole result,
       and the second memcpy below terminates the path. */
    if (dirLength + sizeof DPG_CONFIG_FILE_NAME > sizeof path) {
        return NULL;
    }
    memcpy(path, confPath, dirLength);
    memcpy(path + dirLength, DPG_CONFIG_FILE_NAME, sizeof DPG_CONFIG_FILE_NAME);
    return pg_loadDeclarativeConfigFile(path);
}

#undef DPG_CBOR_ERROR
#undef DPG_MAX_NESTING
