#!/usr/bin/env python3
"""Generates the attachment kinds' common code from one .kind file per kind.

Usage: generate_attachments.py KIND_DIR OUTPUT_DIR        writes the generated files
       generate_attachments.py KIND_DIR --list            prints their paths, one a line
       generate_attachments.py KIND_DIR --encoders        prints the encoder headers that the
                                                          encoder generator makes of the records

Written below OUTPUT_DIR:
  correlation/attachments/AttachmentKindTable.h   the type ids, the table of all kinds and its
                                                  lookup
  correlation/attachments/AttachmentFactory.cpp   constructAttachment: the kinds built so far
  correlation/attachments/generated/<Class>Fields.h
                                                  for each kind with "generate fields": a base
                                                  class with the kind's name, type and flags, its
                                                  field ids and names, members, the plain
                                                  setField dispatch and the after-write reset
  attachment_messages.schema                      the kinds' message records, in the format of
                                                  the protocol writer's encoder generator

The format of a .kind file is described in attachments/FORMAT.md.
"""

import glob
import os
import sys

BASES = {"Attachment", "CapturingAttachment", "AggregationAttachmentBase",
         "HostnameResolvableAttachment", "ZosTransactionAttachment", "RemoteCallAttachment"}

# value kind -> (C++ member type, default initial value, statement storing the value)
VALUES = {
    "text": ("util::HashableString", None,
             "setTextField(*this, correlation, field, {m}, value.getString());"),
    "bytes": ("util::HashableString", None, "{m} = value.getByteArray();"),
    "integer": ("std::int64_t", "0", "{m} = value.getInteger();"),
    "int32": ("std::int32_t", "0", "{m} = static_cast<std::int32_t>(value.getInteger());"),
    "flag": ("std::int64_t", "0", "{m} = value.getInteger() != 0 ? 1 : 0;"),
    "bool": ("bool", "false", "{m} = value.getInteger() != 0;"),
    "announce": ("std::int64_t", "0", "{m} = 1;"),
    "map": ("KeyValuesMap", None, "{m}.add(value.getMapKey(), value.getMapValue());"),
    "double": ("double", "0", "{m} = value.getDouble();"),
    "float": ("float", "0", "{m} = value.getFloat();"),
    "special": (None, None, None),
}
ENCODINGS = {"int32", "varint32", "sint32", "uint64", "bool", "fixed32", "fixed64", "bytes",
             "limited", "hashable"}
CONDITIONS = {"always", "set", "nonempty", "notnone", "unsent", "final"}
AFTER = {"keep", "clear", "none", "sent", "reset"}
YES_NO = {"yes": True, "no": False}


class KindError(Exception):
    pass


class Field:
    def __init__(self, where, words):
        if len(words) < 5:
            raise KindError(f"{where}: expected field <id> <Enum> <NAME|-> <value> [...]")
        self.where = where
        self.id = int(words[1])
        self.enum = words[2]
        self.name = None if words[3] == "-" else words[3]
        self.value = words[4]
        if self.value not in VALUES:
            raise KindError(f"{where}: unknown value kind {self.value}")
        self.member = None
        self.init = None
        self.wire = None
        # The host and port of a host-name-resolvable kind live in its C++ base.
        self.base_member = None
        for word in words[5:]:
            key, _, rest = word.partition("=")
            if key == "member":
                self.member = rest
            elif key == "init":
                self.init = rest
            elif key == "wire":
                parts = rest.split(":")
                if len(parts) != 4 or parts[1] not in ENCODINGS or parts[2] not in CONDITIONS \
                        or parts[3] not in AFTER:
                    raise KindError(f"{where}: wire=<number>:<encoding>:<condition>:<after>")
                self.wire = (int(parts[0]), parts[1], parts[2], parts[3])
            else:
                raise KindError(f"{where}: unknown field attribute {word}")
        if self.value != "special" and self.member is None:
            raise KindError(f"{where}: a plain field needs member=<name>")
        if self.value == "special" and self.init is not None:
            raise KindError(f"{where}: a special field keeps its member in the kind's class")

    def cpp_member(self):
        return self.base_member or "m_" + self.member

    def store(self):
        if self.base_member == "m_portNo":
            return "m_portNo = static_cast<std::int32_t>(value.getInteger());"
        return VALUES[self.value][2].format(m=self.cpp_member())

    def cpp_type(self):
        return VALUES[self.value][0]

    def initial(self):
        return self.init if self.init is not None else VALUES[self.value][1]


class Kind:
    def __init__(self, path):
        self.path = path
        self.file = os.path.basename(path)
        self.cls = self.type = self.constant = self.name = self.base = None
        self.entry_only = self.call = self.final_only = None
        self.uri_pending = False
        self.span_kind = None
        self.header = None
        self.generate = False
        self.cpp_base = "Attachment"
        self.cpp_base_header = "correlation/attachments/Attachment.h"
        self.hostname_fields = None
        self.to_string = False
        self.message = None  # (name, node field number or None, existing)
        self.records = []  # message records that are no field: (number, name, encoding)
        self.fields = []
        self.parse()

    def hostname_resolvable(self):
        """The kinds that keep a host name start with their resolution pending: the
        host-name-resolvable family and, of the remote-call family, the client (the side that
        names the remote host)."""
        return self.base == "HostnameResolvableAttachment" or \
            (self.base == "RemoteCallAttachment" and bool(self.call))

    def parse(self):
        with open(self.path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                where = f"{self.path}:{number}"
                line = raw.split("#", 1)[0].strip()
                if not line:
                    continue
                words = line.split()
                key, args = words[0], words[1:]
                if key == "field":
                    self.fields.append(Field(where, words))
                    continue
                if key == "record":
                    if len(args) != 3 or args[2] not in ENCODINGS:
                        raise KindError(f"{where}: expected record <number> <name> <encoding>")
                    self.records.append((int(args[0]), args[1], args[2]))
                    continue
                if key == "message":
                    if len(args) not in (1, 2, 3):
                        raise KindError(f"{where}: expected message <Name> [node=<n>] [existing]")
                    node = next((int(a[5:]) for a in args[1:] if a.startswith("node=")), None)
                    self.message = (args[0], node, "existing" in args[1:])
                    continue
                if len(args) < 1:
                    raise KindError(f"{where}: {key} needs a value")
                value = args[0]
                if key == "kind":
                    self.cls = value
                elif key == "type":
                    self.type = int(value)
                elif key == "constant":
                    self.constant = value
                elif key == "name":
                    self.name = value
                elif key == "base":
                    if value not in BASES:
                        raise KindError(f"{where}: unknown base {value}")
                    self.base = value
                elif key in ("entry-only", "call", "final-only", "uri-pending"):
                    if value not in YES_NO:
                        raise KindError(f"{where}: {key} is yes or no")
                    setattr(self, key.replace("-", "_"), YES_NO[value])
                elif key == "span-kind":
                    self.span_kind = value
                elif key == "header":
                    self.header = value
                elif key == "generate":
                    if value != "fields":
                        raise KindError(f"{where}: generate takes fields")
                    self.generate = True
                elif key == "cpp-base":
                    if len(args) != 2:
                        raise KindError(f"{where}: expected cpp-base <Class> <header>")
                    self.cpp_base, self.cpp_base_header = args
                elif key == "hostname-fields":
                    if len(args) != 2:
                        raise KindError(f"{where}: expected hostname-fields <host> <port>")
                    self.hostname_fields = (int(args[0]), int(args[1]))
                elif key == "tostring":
                    if value != "fields":
                        raise KindError(f"{where}: tostring takes fields")
                    self.to_string = True
                else:
                    raise KindError(f"{where}: unknown key {key}")
        for key in ("cls", "type", "constant", "name", "base", "entry_only", "call",
                    "final_only", "span_kind"):
            if getattr(self, key) is None:
                raise KindError(f"{self.path}: {key.replace('_', '-')} missing")
        if self.file != self.cls + ".kind":
            raise KindError(f"{self.path}: the file must be named {self.cls}.kind")
        if self.span_kind != "own" and not self.span_kind.isdigit():
            raise KindError(f"{self.path}: span-kind is a number or own")
        ids = [f.id for f in self.fields]
        if len(set(ids)) != len(ids):
            raise KindError(f"{self.path}: a field id is used twice")
        if self.generate and not self.fields:
            raise KindError(f"{self.path}: generate fields without fields")
        if self.generate and self.header is None:
            raise KindError(f"{self.path}: a generated base needs the kind's header")
        if self.base == "HostnameResolvableAttachment" and self.cpp_base == "Attachment":
            self.cpp_base = "HostnameResolvableAttachment"
            self.cpp_base_header = "correlation/attachments/HostnameResolvableAttachment.h"
        if self.base == "HostnameResolvableAttachment" and self.hostname_fields:
            for f in self.fields:
                if f.id == self.hostname_fields[0]:
                    if f.value == "special":
                        continue  # the kind keeps and resolves its hosts itself
                    if f.value != "text":
                        raise KindError(f"{self.path}: the host field is a text or special")
                    f.base_member = "m_hostname"
                elif f.id == self.hostname_fields[1]:
                    if f.value not in ("integer", "int32"):
                        raise KindError(f"{self.path}: the port field is an integer")
                    f.base_member = "m_portNo"
        wires = [f.wire[0] for f in self.fields if f.wire] + [r[0] for r in self.records]
        if len(set(wires)) != len(wires):
            raise KindError(f"{self.path}: a wire number is used twice")
        if wires and self.message is None:
            raise KindError(f"{self.path}: wire numbers without a message")


def load(directory):
    kinds = [Kind(p) for p in sorted(glob.glob(os.path.join(directory, "*.kind")))]
    seen_types, seen_constants = {}, {}
    for k in kinds:
        if k.type in seen_types:
            raise KindError(f"{k.path}: type {k.type} also in {seen_types[k.type]}")
        if k.constant in seen_constants:
            raise KindError(f"{k.path}: constant {k.constant} also in {seen_constants[k.constant]}")
        seen_types[k.type], seen_constants[k.constant] = k.path, k.path
    return sorted(kinds, key=lambda k: k.type)


HEADER = "// Generated by generate_attachments.py from the attachment kind files. Do not edit.\n"


def kind_table(kinds):
    out = [HEADER, "#pragma once\n\n#include <array>\n#include <cstdint>\n\n",
           "namespace correlation {\n\n/// The type ids of the attachment kinds.\n"
           "namespace attachmenttype {\n"]
    for k in kinds:
        out.append(f"inline constexpr std::int32_t {k.constant} = {k.type};\n")
    out.append("} // namespace attachmenttype\n\n")
    out.append(
        "/// One attachment kind: what the tracing core and the node writer know of it without\n"
        "/// an instance. spanKind -1: the kind proposes a span kind of its own per instance.\n"
        "/// hostnameResolvable and uriPending are the initial values of the attachment's flags.\n"
        "struct AttachmentKindInfo {\n"
        "    std::int32_t type;\n    const char* className;\n    const char* name;\n"
        "    const char* base;\n    bool entryOnly;\n    std::int32_t spanKind;\n"
        "    bool call;\n    bool finalOnly;\n    bool spanSupported;\n    bool built;\n"
        "    bool hostnameResolvable;\n    bool uriPending;\n};\n\n")
    out.append(f"inline constexpr std::array<AttachmentKindInfo, {len(kinds)}> ATTACHMENT_KINDS{{{{\n")
    for k in kinds:
        span = -1 if k.span_kind == "own" else int(k.span_kind)
        b = lambda v: "true" if v else "false"
        out.append(f"    {{{k.type}, \"{k.cls}\", \"{k.name}\", \"{k.base}\", {b(k.entry_only)}, "
                   f"{span}, {b(k.call)}, {b(k.final_only)}, {b(span_supported(k))}, "
                   f"{b(k.header is not None)}, {b(k.hostname_resolvable())}, "
                   f"{b(k.uri_pending)}}},\n")
    out.append("}};\n\n")
    out.append("/// The kind of a type id; null for a number that is no attachment type.\n"
               "constexpr const AttachmentKindInfo* findAttachmentKind(std::int32_t type) noexcept\n"
               "{\n    for (const AttachmentKindInfo& kind : ATTACHMENT_KINDS) {\n"
               "        if (kind.type == type) {\n            return &kind;\n        }\n    }\n"
               "    return nullptr;\n}\n\n} // namespace correlation\n")
    return "".join(out)


def factory(kinds):
    built = [k for k in kinds if k.header]
    out = [HEADER, "#include <correlation/attachments/AttachmentKinds.h>\n\n"]
    for h in sorted({k.header for k in built}):
        out.append(f"#include <{h}>\n")
    out.append("\n#include <cstddef>\n\nnamespace correlation {\n\n")
    # Attachment::operator new keeps 16-byte alignment only (the room ahead of each).
    for k in built:
        out.append(f"static_assert(alignof({k.cls}) <= alignof(std::max_align_t));\n")
    out.append("\nstd::unique_ptr<Attachment> constructAttachment(std::int32_t type)\n{\n"
               "    switch (type) {\n")
    for k in built:
        out.append(f"    case attachmenttype::{k.constant}:\n"
                   f"        return std::make_unique<{k.cls}>();\n")
    out.append("    default:\n        // No kind, or one whose sensors have not come yet.\n"
               "        return nullptr;\n    }\n}\n\n} // namespace correlation\n")
    return "".join(out)


def span_supported(k):
    """The kinds with a span kind are copied into span attributes, except the aggregation kind
    (whose nodes aggregate first); the exception kind is copied although it has none."""
    if k.constant == "AGGREGATION":
        return False
    return k.constant == "EXCEPTION" or k.span_kind == "own" or int(k.span_kind) != 0


def fields_base(k):
    cls = f"{k.cls}Fields"
    plain = [f for f in k.fields if f.value != "special"]
    special = [f for f in k.fields if f.value == "special"]
    width = max(f.id for f in k.fields) + 1
    b = lambda v: "true" if v else "false"
    out = [HEADER, "#pragma once\n\n",
           f"#include <{k.cpp_base_header}>\n",
           "#include <correlation/attachments/AttachmentFields.h>\n",
           "#include <correlation/AttachmentValue.h>\n"]
    if any(f.value == "map" for f in k.fields):
        out.append("#include <correlation/attachments/WebRequestAttachment.h>\n")
    out.append("\n#include <util/HashableString.h>\n\n#include <bitset>\n#include <cstdint>\n"
               "#include <memory>\n#include <string>\n\nnamespace correlation::generated {\n\n")
    out.append(f"/// The generated part of {k.cls} (type {k.type}).\n")
    out.append(f"class {cls} : public ::correlation::{k.cpp_base} {{\npublic:\n")
    out.append("    enum Field : ATTACHMENT_FIELD_ID {\n")
    for f in k.fields:
        out.append(f"        {f.enum} = {f.id},\n")
    out.append("    };\n\n")
    out.append(f"    const char* getName() const noexcept override {{ return \"{k.name}\"; }}\n")
    out.append(f"    std::int32_t getType() const noexcept override {{ return {k.type}; }}\n")
    out.append(f"    bool isFinalOnly() const noexcept override {{ return {b(k.final_only)}; }}\n")
    out.append(f"    bool isEntryOnly() const noexcept override {{ return {b(k.entry_only)}; }}\n")
    if k.span_kind != "own":
        out.append(f"    std::int32_t getSpanKind() const noexcept override "
                   f"{{ return {k.span_kind}; }}\n")
    if k.call:
        out.append("    bool isCallAttachment(Correlation&, const std::shared_ptr<Attachment>&,\n"
                   "                          std::int32_t) const override\n"
                   "    {\n        return true;\n    }\n")
    if span_supported(k):
        out.append("    bool isSpanProtocolSupported() const noexcept override { return true; }\n")
    # getFieldName
    out.append("\n    std::string getFieldName(ATTACHMENT_FIELD_ID field) const override\n"
               "    {\n        switch (field) {\n")
    for f in k.fields:
        if f.name:
            out.append(f"        case {f.id}:\n            return \"{f.name}\";\n")
    out.append("        default:\n            return Attachment::getFieldName(field);\n"
               "        }\n    }\n\n")
    # setField
    # Only the text and special fields need the correlation (for the rewrite line).
    uses_correlation = any(f.value in ("text", "special") for f in k.fields)
    param = "Correlation& correlation" if uses_correlation else "Correlation&"
    out.append(f"    void setField({param}, ATTACHMENT_FIELD_ID field,\n"
               "                  const AttachmentValue& value) override\n    {\n"
               "        switch (field) {\n")
    for f in k.fields:
        if f.value == "special":
            stmt = "setSpecialField(correlation, field, value);"
        else:
            stmt = f.store()
        out.append(f"        case {f.id}:\n            {stmt}\n            break;\n")
    out.append("        default:\n            throwInvalidFieldId(field);\n        }\n"
               "        m_set.set(static_cast<std::size_t>(field));\n"
               "        setChanged(true);\n    }\n\n")
    if k.to_string:
        out.append("    std::string toString() const override\n    {\n"
                   "        std::string out;\n")
        for f in plain:
            label = f.name or str(f.id)
            out.append(f"        if (m_set.test({f.id})) {{\n"
                       f"            appendFieldText(out, \"{label}\", {f.cpp_member()});\n"
                       "        }\n")
        out.append("        return out;\n    }\n\n")
    # Generic readers by id.
    out.append("    /// Whether a field was set since construction (or the last reset).\n"
               "    bool isSet(ATTACHMENT_FIELD_ID field) const noexcept\n    {\n"
               f"        return field >= 0 && field < {width} &&\n"
               "               m_set.test(static_cast<std::size_t>(field));\n    }\n")
    kinds_by = {"text": [], "int": [], "map": []}
    for f in plain:
        if f.value in ("text", "bytes"):
            kinds_by["text"].append(f)
        elif f.value in ("integer", "int32", "flag", "bool", "announce"):
            kinds_by["int"].append(f)
        elif f.value == "map":
            kinds_by["map"].append(f)
    readers = [
        ("text", "The text or bytes of a field; empty for another id.",
         "const util::HashableString& text", "{m}", "emptyFieldText()"),
        ("int", "The number of an integer field; -1 for another id.",
         "std::int64_t integer", "static_cast<std::int64_t>({m})", "-1"),
        ("map", "The entries of a map field; none for another id.",
         "const KeyValuesMap& entries", "{m}", "emptyFieldEntries()"),
    ]
    for group, doc, signature, value, fallback in readers:
        if not kinds_by[group]:
            continue
        out.append(f"    /// {doc}\n    {signature}(ATTACHMENT_FIELD_ID field) const noexcept\n"
                   "    {\n        switch (field) {\n")
        for f in kinds_by[group]:
            out.append(f"        case {f.id}:\n"
                       f"            return {value.format(m=f.cpp_member())};\n")
        out.append(f"        default:\n            return {fallback};\n        }}\n    }}\n")
    out.append("\nprotected:\n")
    # The base takes the kind's initial flags from the kind table by the type id.
    init = (f" : ::correlation::{k.cpp_base}({k.type})"
            if k.cpp_base in ("Attachment", "HostnameResolvableAttachment") else "")
    out.append(f"    {cls}(){init}\n    {{\n")
    if k.hostname_fields:
        out.append(f"        setHostnameFields({k.hostname_fields[0]}, {k.hostname_fields[1]});\n")
    out.append("    }\n")
    if special:
        out.append("    /// The fields the kind stores itself: "
                   + ", ".join(f.enum for f in special) + ".\n"
                   "    virtual void setSpecialField(Correlation& correlation, ATTACHMENT_FIELD_ID field,\n"
                   "                                 const AttachmentValue& value) = 0;\n")
    out.append("    /// Copies every plain field and the set marks of another attachment of the kind.\n"
               f"    void copyFieldsFrom(const {cls}& other)\n    {{\n")
    for f in plain:
        out.append(f"        {f.cpp_member()} = other.{f.cpp_member()};\n")
    out.append("        m_set = other.m_set;\n    }\n")
    cleared = [f for f in plain if f.wire and f.wire[3] in ("clear", "none")]
    if cleared:
        out.append("    /// After a write of a node that is still running: the written fields go back\n"
                   "    /// to their none value, so that the next write sends only what is set again.\n"
                   "    void clearWrittenFields(bool final)\n    {\n"
                   "        if (final) {\n            return;\n        }\n")
        for f in cleared:
            init = f.initial()
            reset = f"{f.cpp_member()} = {{}};" if init is None else f"{f.cpp_member()} = {init};"
            out.append(f"        {reset}\n")
        out.append("    }\n")
    out.append("\n")
    for f in plain:
        if f.base_member:
            continue
        init = f.initial()
        suffix = "" if init is None else f" = {init}"
        out.append(f"    {f.cpp_type()} {f.cpp_member()}{suffix};\n")
    out.append(f"    std::bitset<{width}> m_set;\n")
    out.append("};\n\n} // namespace correlation::generated\n")
    return "".join(out)


def messages(kinds):
    out = ["# Generated by generate_attachments.py from the attachment kind files. Do not edit.\n"]
    for k in kinds:
        if k.message is None or k.message[2]:
            continue
        name = k.message[0]
        out.append(f"\nfile protostream/attachment/generated/{name}.proto\n"
                   "namespace protostream::protocols::messages::attachment\n\n"
                   f"message {name}\n")
        rows = [(r[0], r[1], r[2]) for r in k.records]
        rows += [(f.wire[0], f.member or f.enum.lower(), f.wire[1]) for f in k.fields if f.wire]
        for number, field, encoding in sorted(rows):
            out.append(f"  {number} {field} {encoding}\n")
    return "".join(out)


def encoder_headers(kinds):
    return [f"protostream/attachment/generated/{k.message[0]}.proto.h" for k in kinds
            if k.message is not None and not k.message[2]]


def outputs(kinds):
    files = {"correlation/attachments/AttachmentKindTable.h": lambda: kind_table(kinds),
             "correlation/attachments/AttachmentFactory.cpp": lambda: factory(kinds),
             "attachment_messages.schema": lambda: messages(kinds)}
    for k in kinds:
        if k.generate:
            files[f"correlation/attachments/generated/{k.cls}Fields.h"] = \
                (lambda kind: lambda: fields_base(kind))(k)
    return files


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    directory, target = argv[1], argv[2]
    try:
        kinds = load(directory)
        files = outputs(kinds)
        if target == "--encoders":
            print("\n".join(encoder_headers(kinds)))
            return 0
        if target == "--list":
            print("\n".join(sorted(files)))
            return 0
        for path, make in files.items():
            write_if_changed(os.path.join(target, path), make())
    except (KindError, ValueError, OSError) as e:
        sys.stderr.write(f"generate_attachments.py: {e}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
