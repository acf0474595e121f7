/*
 * Implements the Link interface on top of public fields: a test sets a field, and code that holds
 * the object as a Link gets that value from the matching getter. The server id and the hash are
 * fixed at 0, and the serialized forms are empty, so this class does not suit tests that depend on
 * them.
 */
#pragma once

#include <correlation/linking/Link.h>

#include <memory>
#include <optional>
#include <string>

namespace correlationtest {

/// A link with the answers a test gives it: sampling, trace id, path info and link id word.
class TestLink : public correlation::Link {
public:
    explicit TestLink(std::string text = "TestLink", std::uint8_t type = TYPE_RA4)
        : Link(type), text(std::move(text))
    {
    }

    TestLink(const TestLink&) = default;

    // Copies all fields through the copy constructor, so changing the original afterwards does not
    // affect the clone's own fields.
    std::unique_ptr<Link> clone() const override { return std::make_unique<TestLink>(*this); }
    std::string toDebugString() const override { return text; }
    std::int32_t getServerId() const override { return 0; }
    bool isIgnored() const noexcept override { return ignored; }
    int getSamplingExponent() const noexcept override { return exponent; }
    std::int32_t getLinkIdWord() const noexcept override { return linkIdWord; }
    // All instances share this hash, so links cannot be told apart by it.
    std::uint64_t getHash() const noexcept override { return 0; }
    std::int32_t getPathInfo() const noexcept override { return pathInfo; }
    correlation::OptionalTraceId getTraceId() const override { return traceId; }
    // Derived from the same field as getTraceId(), so the two cannot disagree.
    bool hasTraceId() const noexcept override { return traceId.has_value(); }
    basics::string::EncodedString toString() const override { return {}; }
    std::string toTagText(std::uint32_t, int) const override { return {}; }
    SerializedBlobData toBlob(std::uint32_t) const override { return {}; }
    std::string toLogString() const override { return text; }
    std::string toShortString() const override { return text; }
    std::optional<correlation::SpanId> getSpanId() const override { return spanId; }
    SpanIdPair getSpanIdPair() const override { return spanIdPair; }
    correlation::OptionalTraceId getAlternateTraceId() const override { return alternateTraceId; }
    std::string getRawTraceState() const override { return rawTraceState; }

    std::string text;
    bool ignored = false;
    int exponent = 0;
    std::int32_t linkIdWord = -1;
    std::int32_t pathInfo = -1;
    correlation::OptionalTraceId traceId;
    std::optional<correlation::SpanId> spanId;
    SpanIdPair spanIdPair;
    correlation::OptionalTraceId alternateTraceId;
    std::string rawTraceState;
};

} // namespace correlationtest
