#pragma once

// CBOR documents built with libcbor for the tests of declarative grouping. Each builder returns
// a new item that the enclosing container takes over.

#include <cbor.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace cbortest {

inline cbor_item_t* text(const std::string& value)
{
    return cbor_build_stringn(value.data(), value.size());
}

inline cbor_item_t* boolean(bool value)
{
    return cbor_build_bool(value);
}

inline cbor_item_t* map(std::vector<std::pair<std::string, cbor_item_t*>> entries)
{
    cbor_item_t* result = cbor_new_definite_map(entries.size());
    for (auto& [key, value] : entries) {
        cbor_map_add(result, cbor_pair{cbor_move(text(key)), cbor_move(value)});
    }
    return result;
}

inline cbor_item_t* array(std::vector<cbor_item_t*> items)
{
    cbor_item_t* result = cbor_new_definite_array(items.size());
    for (cbor_item_t* item : items) {
        cbor_array_push(result, cbor_move(item));
    }
    return result;
}

inline std::vector<uint8_t> encode(cbor_item_t* item)
{
    unsigned char* buffer = nullptr;
    size_t size = 0;
    const size_t length = cbor_serialize_alloc(item, &buffer, &size);
    std::vector<uint8_t> bytes(buffer, buffer + length);
    std::free(buffer);
    cbor_decref(&item);
    return bytes;
}

// A matcher or id source: a one-entry map from the selector to its settings.
inline cbor_item_t* selector(const std::string& name,
                             std::vector<std::pair<std::string, cbor_item_t*>> value)
{
    return map({{name, map(std::move(value))}});
}

} // namespace cbortest
