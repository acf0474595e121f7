#!/usr/bin/env python3
"""Generates the protocol writer's encoder headers from encoders.schema.

Usage: generate_encoders.py SCHEMA OUTPUT_DIR        writes the headers
       generate_encoders.py SCHEMA --list            prints the header paths, one a line

Every "file" section of the schema becomes OUTPUT_DIR/<file>.h. The format is described at
the top of the schema file.
"""

import os
import sys

# encoding -> (default C++ type, how the value is written; {n} field number, {v} value)
ENCODINGS = {
    "int32": ("apr_int32_t", "buffer().writeInt32Field({n}, static_cast<std::int32_t>({v}));"),
    "varint32": ("apr_uint32_t", "buffer().writeUInt32Field({n}, static_cast<std::uint32_t>({v}));"),
    "sint32": ("apr_int32_t", "buffer().writeSInt32Field({n}, static_cast<std::int32_t>({v}));"),
    "uint64": ("apr_uint64_t", "buffer().writeUInt64Field({n}, static_cast<std::uint64_t>({v}));"),
    "bool": ("bool", "buffer().writeBoolField({n}, {v});"),
    "fixed32": ("apr_uint32_t", "buffer().writeFixed32Field({n}, {bits32});"),
    "fixed64": ("apr_uint64_t", "buffer().writeFixed64Field({n}, {bits64});"),
    "bytes": ("std::string_view", "buffer().writeLengthDelimitedField({n}, {v}.size(), {v}.data());"),
    "limited": ("std::string_view",
                "buffer().writeLengthDelimitedFieldLimited({n}, {v}.size(), {v}.data());"),
    "hashable": ("util::HashableString", "writeHashableString({n}, {v});"),
    "message": (None, None),
}
PACKED = {
    "int32": "buffer().writePackedVarint32Field({n}, {v}.data(), {v}.size());",
    "varint32": "buffer().writePackedVarint32Field({n}, {v}.data(), {v}.size());",
    "fixed64": "buffer().writePackedFixed64Field({n}, {v}.data(), {v}.size());",
}
FLOATING = {"double", "float"}


class SchemaError(Exception):
    pass


class Field:
    def __init__(self, number, name, encoding, type_name, repeated, packed, where):
        self.number, self.name, self.encoding = number, name, encoding
        self.type_name, self.repeated, self.packed, self.where = type_name, repeated, packed, where


class Definition:
    """A message or an enum: its namespace, scope path (Outer.Inner) and file."""

    def __init__(self, kind, namespace, scoped, header, where):
        self.kind, self.namespace, self.header, self.where = kind, namespace, header, where
        parts = scoped.split(".")
        self.scopes, self.name = parts[:-1], parts[-1]
        self.fields = []  # messages
        self.values = []  # enums

    def cpp_scope(self):
        return "::".join([self.namespace] + self.scopes)

    def cpp_name(self):
        """Fully qualified name of the encoder class or enum."""
        suffix = "Encoder" if self.kind == "message" else ""
        return "::" + self.cpp_scope() + "::" + self.name + suffix

    def key(self):
        return "::".join([self.namespace] + self.scopes + [self.name])


def parse(path):
    files, definitions = [], {}
    header = namespace = current = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            where = f"{path}:{number}"
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            if words[0] == "file":
                header, namespace, current = words[1] + ".h", None, None
                files.append(header)
            elif words[0] == "namespace":
                namespace = words[1]
            elif words[0] in ("message", "enum"):
                if header is None or namespace is None:
                    raise SchemaError(f"{where}: {words[0]} before file and namespace")
                current = Definition(words[0], namespace, words[1], header, where)
                if current.key() in definitions:
                    raise SchemaError(f"{where}: {current.key()} defined twice")
                definitions[current.key()] = current
            elif current is None:
                raise SchemaError(f"{where}: line outside a message or enum")
            elif current.kind == "enum":
                if len(words) != 2:
                    raise SchemaError(f"{where}: expected <ENUMERATOR> <value>")
                current.values.append((words[0], int(words[1], 0)))
            else:
                if len(words) < 3 or words[2] not in ENCODINGS:
                    raise SchemaError(f"{where}: expected <number> <name> <encoding> ...")
                flags = [w for w in words[3:] if w in ("repeated", "packed")]
                types = [w for w in words[3:] if w not in ("repeated", "packed")]
                if len(types) > 1:
                    raise SchemaError(f"{where}: more than one type")
                field = Field(int(words[0]), words[1], words[2], types[0] if types else None,
                              "repeated" in flags or "packed" in flags, "packed" in flags, where)
                if field.encoding == "message" and field.type_name is None:
                    raise SchemaError(f"{where}: a message field needs its message type")
                if field.packed and field.encoding not in PACKED:
                    raise SchemaError(f"{where}: only int32, varint32 and fixed64 pack")
                if any(f.number == field.number or f.name == field.name for f in current.fields):
                    raise SchemaError(f"{where}: field number or name used twice")
                current.fields.append(field)
    return files, definitions


def resolve(name, definition, definitions):
    """The definition a type name refers to, looked up like C++ from the inside out."""
    name = name.replace(".", "::")
    scopes = definition.namespace.split("::") + definition.scopes
    for depth in range(len(scopes), -1, -1):
        candidate = "::".join(scopes[:depth] + [name])
        if candidate in definitions:
            return definitions[candidate]
    return None


def method_name(prefix, field):
    return prefix + field.name[0].upper() + field.name[1:]


def field_method(message, field, definitions, includes):
    """(declaration, definition) of one field's method."""
    cls = message.cpp_name()
    if field.encoding == "message":
        target = resolve(field.type_name, message, definitions)
        if target is None or target.kind != "message":
            raise SchemaError(f"{field.where}: unknown message {field.type_name}")
        includes.add(target.header)
        child = target.cpp_name()
        name = method_name("start", field)
        decl = f"{child} {name}();"
        body = (f"inline auto {cls}::{name}() -> {child}\n{{\n    PROTOSTREAM_REQUIRE_ACTIVE();\n"
                f"    return {child}(startChild({field.number}));\n}}\n")
        return decl, body

    default_type, writer = ENCODINGS[field.encoding]
    type_name = field.type_name or default_type
    enum = resolve(type_name, message, definitions) if field.type_name else None
    if enum is not None:
        if enum.kind != "enum":
            raise SchemaError(f"{field.where}: {type_name} is a message")
        includes.add(enum.header)
        type_name = enum.cpp_name()
    name = method_name("write", field)
    if field.packed:
        param = f"const std::vector<{type_name}>& value"
        writer = PACKED[field.encoding]
    elif field.encoding in ("bytes", "limited") or type_name in ("bool", "double", "float") or \
            type_name.startswith("apr_") or enum is not None:
        param = f"{type_name} value"
    else:
        param = f"const {type_name}& value"
    bits64 = ("std::bit_cast<std::uint64_t>(value)" if type_name in FLOATING
              else "static_cast<std::uint64_t>(value)")
    bits32 = ("std::bit_cast<std::uint32_t>(value)" if type_name in FLOATING
              else "static_cast<std::uint32_t>(value)")
    statement = writer.format(n=field.number, v="value", bits64=bits64, bits32=bits32)
    short = cls.rsplit("::", 1)[1]
    decl = f"{short}& {name}({param});"
    body = (f"inline auto {cls}::{name}({param}) -> {cls}&\n{{\n    PROTOSTREAM_REQUIRE_ACTIVE();\n"
            f"    {statement}\n    return *this;\n}}\n")
    return decl, body


def open_namespace(scope):
    return f"namespace {scope} {{\n"


def close_namespace(scope):
    return f"}} // namespace {scope}\n"


def generate(header, definitions, schema_name):
    mine = [d for d in definitions.values() if d.header == header]
    includes = set()
    methods = {}
    for d in mine:
        if d.kind == "message":
            methods[d.key()] = [field_method(d, f, definitions, includes) for f in d.fields]
    includes.discard(header)
    uses_hashable = any(f.encoding == "hashable" for d in mine if d.kind == "message"
                        for f in d.fields)

    out = [f"// Generated by generate_encoders.py from {schema_name}. Do not edit.\n",
           "#pragma once\n\n",
           "#include <protostream/ProtobufMessageEncoder.h>\n"]
    if uses_hashable:
        out.append("#include <util/HashableString.h>\n")
    for inc in sorted(includes):
        out.append(f"#include <{inc}>\n")
    out.append("\n#include <apr.h>\n\n#include <bit>\n#include <cstdint>\n"
               "#include <string_view>\n#include <vector>\n\n")

    # Enums and forward declarations first, then the classes, then the method bodies: a
    # method may return an encoder defined further down (or in a cycle).
    declared = {}
    for d in mine:
        if d.kind == "enum":
            values = "".join(f"    {n} = {v},\n" for n, v in d.values)
            text = f"enum class {d.name} : apr_int32_t {{\n{values}}};\n"
        else:
            text = f"class {d.name}Encoder;\n"
        declared.setdefault(d.cpp_scope(), []).append(text)
    for scope, texts in declared.items():
        out.append(open_namespace(scope) + "".join(texts) + close_namespace(scope) + "\n")
    for d in mine:
        if d.kind != "message":
            continue
        out.append(open_namespace(d.cpp_scope()))
        decls = "".join(f"    {decl}\n" for decl, _ in methods[d.key()])
        out.append(f"class {d.name}Encoder : public ::protostream::ProtobufMessageEncoder {{\n"
                   "public:\n    using ProtobufMessageEncoder::ProtobufMessageEncoder;\n\n"
                   f"{decls}}};\n")
        out.append(close_namespace(d.cpp_scope()) + "\n")
    for d in mine:
        if d.kind == "message" and methods[d.key()]:
            out.append("\n".join(body for _, body in methods[d.key()]) + "\n")
    return "".join(out)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    schema, target = argv[1], argv[2]
    try:
        files, definitions = parse(schema)
        if target == "--list":
            print("\n".join(files))
            return 0
        for header in files:
            text = generate(header, definitions, os.path.basename(schema))
            path = os.path.join(target, header)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
    except SchemaError as e:
        sys.stderr.write(f"generate_encoders.py: {e}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
