/*
 * Evaluates declarative grouping rules against one process and builds the id texts of the rule
 * that wins. dpg_findMatch walks technologies and detections in configuration order; a detection
 * must pass its type filter and its matchers, and then also yield a non-empty group id text.
 * Matchers and id sources both read the process through dpg_getPropertyValue, which draws on the
 * calculation's input, its result items or its property reader and hands back a text the caller
 * frees. The returned match owns its four texts but only points into the configuration, so the
 * configuration must outlive it, and dpg_freeMatch must release it.
 */
#include "DeclarativeGrouping.h"

#include "PgIdRules.h"
#include "PgLog.h"

#include <zq/alloc.h>
#include <zq/env.h>
#include <zq/str.h>

#include <stdlib.h>
#include <string.h>

// Null passes through, so a property that was not found stays null instead of reaching strdup,
// which needs a real string.
static char* dpg_dup(const char* text)
{
    return text != NULL ? zq_note_alloc(strdup(text)) : NULL;
}

// Falls back to the last path component when no name was given: "/usr/bin/java" yields "java", and
// a path without a slash is returned whole. The result points into the input, so callers copy it
// before handing it out.
static const char* dpg_exeName(const PgIdInput* input)
{
    if (input->exeName != NULL) {
        return input->exeName;
    }
    if (input->exePath == NULL) {
        return NULL;
    }
    const char* slash = strrchr(input->exePath, '/');
    return slash != NULL ? slash + 1 : input->exePath;
}

static const char* dpg_firstItemText(const PgIdItemList* list, uint32_t key)
{
    // The scan stops at MAX_ITEM_ENTRIES even if count is larger. An entry with the right key but
    // a null value is passed over, so a later entry with the same key can still supply the text.
    for (uint64_t i = 0; i < list->count && i < MAX_ITEM_ENTRIES; ++i) {
        if (list->items[i].key == key && list->items[i].value != NULL) {
            return list->items[i].value;
        }
    }
    return NULL;
}

/* The first item with the key, group list first; null (logged) when there is none. */
static const char* dpg_resultItem(const PgIdContext* ctx, uint32_t key, bool logMissing)
{
    if (ctx->result == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Suspicious, result pointer not set");
        return NULL;
    }
    const char* value = dpg_firstItemText(&ctx->result->groupItems, key);
    // Only a null result leads to the node list. An empty text in the group list counts as found
    // and hides a node item with the same key.
    if (value == NULL) {
        value = dpg_firstItemText(&ctx->result->nodeItems, key);
    }
    if (value == NULL && logMissing) {
        PGID_LOG(ZQ_LOG_DEBUG, "[DPG] Couldn't find PG/PGI ID input entry of type: %i", (int)key);
    }
    return value;
}

static char* dpg_customValue(const PgIdContext* ctx, const DpgPropertySelector* selector,
                             const char* name, bool caseSensitive)
{
    const PgIdInput* input = ctx->input;
    // The whole command line as one joined text. Neither matchers nor id texts come this way:
    // dpg_matcherHolds tests the arguments one by one, and dpg_buildIdText skips this kind.
    if (selector->customKind == DPG_CUSTOM_COMMAND_LINE) {
        return input != NULL && input->commandLine != NULL ? pg_joinCommandLine(input->commandLine)
                                                           : NULL;
    }
    if (selector->customKind != DPG_CUSTOM_JAVA_SYS_PROP &&
        selector->customKind != DPG_CUSTOM_ENVIRONMENT_VARIABLE) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Unsupported custom input data used: %i",
                 (int)selector->customKind);
        return NULL;
    }
    // The remaining two kinds are lookups by name, so an empty name is turned away before either
    // source is asked.
    if (name == NULL || name[0] == '\0') {
        PGID_LOG(ZQ_LOG_WARNING,
                 "[DPG] Custom prop other than command line with empty name/content");
        return NULL;
    }
    if (selector->customKind == DPG_CUSTOM_ENVIRONMENT_VARIABLE) {
        return input != NULL ? dpg_dup(zq_env_find(input->environment, name, caseSensitive, false))
                             : NULL;
    }
    if (ctx->propertyReader == NULL) {
        PGID_LOG(ZQ_LOG_DEBUG, "[DPG] Cannot get java property, jvm args not set");
        return NULL;
    }
    // The reader's text is passed on without a copy and is later released with free, so a reader
    // must return a heap text of its own or null.
    return ctx->propertyReader(ctx->propertyReaderData, name);
}

char* dpg_getPropertyValue(const PgIdContext* ctx, const DpgPropertySelector* selector,
                           const char* name, bool caseSensitive)
{
    if (ctx == NULL || selector == NULL) {
        return NULL;
    }
    const PgIdInput* input = ctx->input;
    switch (selector->key) {
    case PG_ID_CALC_INPUT_KEY_EXE_NAME:
        return input != NULL ? dpg_dup(dpg_exeName(input)) : NULL;
    case PG_ID_CALC_INPUT_KEY_EXE_PATH:
        return input != NULL ? dpg_dup(input->exePath) : NULL;
    case PG_ID_CALC_INPUT_KEY_ZEMBO_CLUSTER_ID:
        return input != NULL ? dpg_dup(pg_getPrefixedEnv(input->environment, "CLUSTER_ID", true))
                             : NULL;
    case PG_ID_CALC_INPUT_KEY_ZEMBO_NODE_ID:
        return input != NULL ? dpg_dup(pg_getPrefixedEnv(input->environment, "NODE_ID", true))
                             : NULL;
    case PG_ID_CALC_INPUT_KEY_CUSTOM_ENTRY:
        return dpg_customValue(ctx, selector, name, caseSensitive);
    default:
        // Other keys are not read from the input but looked up among the items already collected
        // in the calculation's result.
        return dpg_dup(dpg_resultItem(ctx, selector->key, true));
    }
}

static bool dpg_textMatches(const char* value, int32_t type, const char* pattern,
                            bool caseSensitive)
{
    const size_t valueLength = strlen(value);
    const size_t patternLength = strlen(pattern);
    switch (type) {
    case DPG_MATCH_PREFIX:
        // A value shorter than the pattern fails here because its terminator differs from the
        // pattern's character. An empty pattern matches any value.
        return caseSensitive ? strncmp(value, pattern, patternLength) == 0
                             : zq_str_istartsWith(value, pattern);
    case DPG_MATCH_SUFFIX:
        // The length test must come first, as it keeps the start of the comparison inside the
        // value. For "app.jar" (7) and ".jar" (4) the comparison starts at index 3.
        return caseSensitive ? valueLength >= patternLength &&
                                   strcmp(value + valueLength - patternLength, pattern) == 0
                             : zq_str_iendsWith(value, pattern);
    case DPG_MATCH_CONTAINS:
        return caseSensitive ? strstr(value, pattern) != NULL
                             : zq_str_istrstr(value, pattern) != NULL;
    case DPG_MATCH_EQ:
        return caseSensitive ? strcmp(value, pattern) == 0 : zq_str_iequals(value, pattern);
    default:
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Unsupported matcher used: %i", (int)type);
        return true;
    }
}

static bool dpg_matcherHolds(const PgIdContext* ctx, const DpgMatcher* matcher)
{
    const int32_t kind = matcher->selector.key == PG_ID_CALC_INPUT_KEY_CUSTOM_ENTRY
                             ? matcher->selector.customKind
                             : DPG_CUSTOM_NONE;
    if (kind == DPG_CUSTOM_COMMAND_LINE) {
        char* const* arguments = ctx->input != NULL ? ctx->input->commandLine : NULL;
        // One matching argument is enough, and each is tested separately. A pattern that spans two
        // arguments therefore finds nothing, while DPG_MATCH_EQ can pick out a single option such
        // as "-jar".
        for (size_t i = 0; arguments != NULL && arguments[i] != NULL; ++i) {
            if (dpg_textMatches(arguments[i], matcher->matchType, matcher->pattern,
                                matcher->caseSensitive)) {
                return true;
            }
        }
        return false;
    }
    // matchType plays no part for these kinds, and a variable that is set but empty still counts
    // as present. caseSensitive affects the lookup of variable names only; the property reader is
    // not given it.
    if (kind == DPG_CUSTOM_JAVA_SYS_PROP || kind == DPG_CUSTOM_ENVIRONMENT_VARIABLE) {
        /* The pattern names the property or variable; only its presence counts. */
        char* value =
            dpg_getPropertyValue(ctx, &matcher->selector, matcher->pattern, matcher->caseSensitive);
        free(value);
        return value != NULL;
    }
    char* value = dpg_getPropertyValue(ctx, &matcher->selector, NULL, matcher->caseSensitive);
    // A missing property fails the matcher whatever its type or pattern.
    const bool holds = value != NULL && dpg_textMatches(value, matcher->matchType, matcher->pattern,
                                                        matcher->caseSensitive);
    free(value);
    return holds;
}

static bool dpg_detectionHolds(const PgIdContext* ctx, const DpgDetection* detection)
{
    // Without this check the loop below would pass with nothing tested, and a detection without
    // matchers would claim every process.
    if (detection->matcherCount == 0) {
        return false;
    }
    // With no result the type is taken as 0, so a detection that asks for a specific type cannot
    // hold.
    const int type = ctx->result != NULL ? (int)ctx->result->processGroupType : 0;
    if (detection->processGroupType != 0 && detection->processGroupType != type) {
        return false;
    }
    // Matchers are joined by AND, and the first failure spares the remaining lookups.
    for (uint32_t i = 0; i < detection->matcherCount; ++i) {
        if (!dpg_matcherHolds(ctx, &detection->matchers[i])) {
            return false;
        }
    }
    return true;
}

/* Appends " " (unless first) and the parts to a growing text; false when memory is short. */
static bool dpg_appendPiece(char** text, size_t* length, const char* name, const char* piece)
{
    // The extra character is for the "=" after the name. Appending name "X" and piece "b" to "a"
    // takes 1 + 1 + 2 + 1 + 1 = 6 bytes for "a X=b" and its terminator.
    const size_t nameLength = name != NULL ? strlen(name) + 1 : 0;
    const size_t pieceLength = strlen(piece);
    const size_t blank = *length > 0 ? 1 : 0;
    // A new buffer rather than realloc: on failure the text built so far is released here,
    // and no path reads a pointer that realloc may have freed.
    char* grown = zq_note_alloc(malloc(*length + blank + nameLength + pieceLength + 1));
    if (grown == NULL) {
        PGID_LOG(ZQ_LOG_WARNING, "[DPG] Failed to allocate memory for id in match result");
        free(*text);
        *text = NULL;
        *length = 0;
        return false;
    }
    // On the first piece the old text is still null, and memcpy must not be given a null source.
    if (*length > 0) {
        memcpy(grown, *text, *length);
    }
    free(*text);
    char* at = grown + *length;
    if (blank) {
        *at++ = ' ';
    }
    if (name != NULL) {
        memcpy(at, name, nameLength - 1);
        at[nameLength - 1] = '=';
        at += nameLength;
    }
    // The extra byte copies the piece's terminator, which ends the whole text; length does not
    // count it.
    memcpy(at, piece, pieceLength + 1);
    *text = grown;
    *length += blank + nameLength + pieceLength;
    return true;
}

char* dpg_buildIdText(const PgIdContext* ctx, const DpgIdSource* sources, uint32_t count,
                      bool withNames)
{
    char* text = NULL;
    size_t length = 0;
    for (uint32_t i = 0; i < count && sources != NULL; ++i) {
        const DpgIdSource* source = &sources[i];
        const int32_t kind = source->selector.key == PG_ID_CALC_INPUT_KEY_CUSTOM_ENTRY
                                 ? source->selector.customKind
                                 : DPG_CUSTOM_NONE;
        if (kind == DPG_CUSTOM_COMMAND_LINE) {
            PGID_LOG(ZQ_LOG_WARNING,
                     "[DPG] Command line single arg not supported for group id source. Should "
                     "never happen, parser should reject such config.");
            continue;
        }
        // Variable names are compared exactly here, as an id source carries no case setting of its
        // own.
        char* value = dpg_getPropertyValue(ctx, &source->selector, source->name, true);
        char* piece = pg_extractBetween(value, source->from, source->to, source->ignoreNumbers);
        free(value);
        // Sources that yield nothing are left out entirely, with no blank in their place, so the
        // pieces that remain stay separated by single blanks.
        if (piece != NULL && piece[0] != '\0') {
            // Names keep equal values from different variables apart: "A=x" and "B=x" differ,
            // while both display as "x".
            const bool named = withNames && kind != DPG_CUSTOM_NONE;
            if (!dpg_appendPiece(&text, &length, named ? source->name : NULL, piece)) {
                free(piece);
                // dpg_appendPiece has already released the text built so far, so only the current
                // piece is left to free. A shortened id is never returned.
                return NULL;
            }
        }
        free(piece);
    }
    return text;
}

bool dpg_isMatched(const DpgMatch* match)
{
    return match != NULL && match->technology != NULL && match->detection != NULL &&
           match->groupIdText != NULL && match->groupIdText[0] != '\0';
}

/* The group id texts (with names and for display) of a detection that holds. */
static void dpg_buildTexts(const PgIdContext* ctx, const DpgDetection* detection, DpgMatch* match)
{
    // A fixed id replaces the group id sources and serves as both texts. Each gets its own copy
    // because dpg_freeMatch frees them separately.
    if (detection->id != NULL && detection->id[0] != '\0') {
        match->groupIdText = dpg_dup(detection->id);
        match->groupIdDisplayText = dpg_dup(detection->id);
    } else {
        match->groupIdText =
            dpg_buildIdText(ctx, detection->groupIdSources, detection->groupIdSourceCount, true);
        match->groupIdDisplayText =
            dpg_buildIdText(ctx, detection->groupIdSources, detection->groupIdSourceCount, false);
    }
    // Instance texts are optional: they may stay null without affecting dpg_isMatched.
    match->instanceIdText =
        dpg_buildIdText(ctx, detection->instanceIdSources, detection->instanceIdSourceCount, true);
    match->instanceIdDisplayText =
        dpg_buildIdText(ctx, detection->instanceIdSources, detection->instanceIdSourceCount, false);
}

DpgMatch dpg_findMatch(const DpgConfig* config, const PgIdContext* ctx)
{
    DpgMatch match = {0};
    if (config == NULL || ctx == NULL) {
        return match;
    }
    for (uint32_t t = 0; t < config->technologyCount; ++t) {
        const DpgTechnology* technology = &config->technologies[t];
        for (uint32_t d = 0; d < technology->detectionCount; ++d) {
            const DpgDetection* detection = &technology->detections[d];
            if (!dpg_detectionHolds(ctx, detection)) {
                continue;
            }
            dpg_buildTexts(ctx, detection, &match);
            match.technology = technology;
            match.detection = detection;
            // Matchers that hold are not enough. If the group id sources gave no text, the search
            // goes on, so a later detection or technology can still win.
            if (dpg_isMatched(&match)) {
                return match;
            }
            // Frees any instance texts already built and clears the record, so the next attempt
            // overwrites no live pointers and a failed search returns all nulls.
            dpg_freeMatch(&match);
        }
    }
    return match;
}

void dpg_freeMatch(DpgMatch* match)
{
    if (match == NULL) {
        return;
    }
    free(match->groupIdText);
    free(match->groupIdDisplayText);
    free(match->instanceIdText);
    free(match->instanceIdDisplayText);
    // Technology and detection belong to the configuration and are only cleared. Zeroing also
    // makes a second call harmless, since free accepts null.
    memset(match, 0, sizeof *match);
}
