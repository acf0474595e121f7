/* The name text of an item key ("TENANT" for IPS2_KEY_TENANT), as the OS agent names it. */
#ifndef ZARUDAZUZIDAVAZIR_IPS2_KEYNAMES_H
#define ZARUDAZUZIDAVAZIR_IPS2_KEYNAMES_H

#include <zarudazuzidavazir/ips2/Keys.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Null for a number outside the enumeration; the markers END, EMPTY and LAST have names. */
const char* ips2_key_name(int key);

/* The kind of a key (enum ips2_key_kind): IPS2_KEY_KIND_INVALID above IPS2_KEY_LAST. */
enum ips2_key_kind ips2_key_type(int key);

#ifdef __cplusplus
}
#endif

#endif
