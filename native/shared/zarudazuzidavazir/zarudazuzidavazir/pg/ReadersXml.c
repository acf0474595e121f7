#include "DetectorReaders.h"

#include <expat.h>

#include <limits.h>
#include <stdlib.h>

void pg_parseXmlFile(const PgIdFileAccess* access, const char* path, PgXmlStartElement onStart,
                     PgXmlEndElement onEnd, PgXmlText onText, void* user)
{
    size_t length = 0;
    char* content = pg_readWholeFile(access, path, PG_CONFIG_FILE_MAX, &length);
    if (content == NULL) {
        return;
    }
    XML_Parser parser = length <= INT_MAX ? XML_ParserCreate(NULL) : NULL;
    if (parser != NULL) {
        XML_SetUserData(parser, user);
        XML_SetElementHandler(parser, (XML_StartElementHandler)onStart,
                              (XML_EndElementHandler)onEnd);
        XML_SetCharacterDataHandler(parser, (XML_CharacterDataHandler)onText);
        (void)XML_Parse(parser, content, (int)length, 1);
        XML_ParserFree(parser);
    }
    free(content);
}
