#include <correlation/linking/ResponseTaggingHeaders.h>

#include <util/ccsid/Ccsid.h>

#include <fmt/format.h>

namespace correlation {

namespace {

constexpr const char* TRACE_RESPONSE = "traceresponse";
constexpr const char* OWN_TRACE_STATE = "x-zq-tracestate";

} // namespace

const char* ResponseTaggingHeaders::toString(Content content) noexcept
{
    switch (content) {
    case Content::OK:
        return "Content::OK";
    case Content::EMPTY:
        return "Content::EMPTY";
    case Content::NO_ZQ_TRACESTATE_ID:
        return "Content::NO_ZQ_TRACESTATE_ID";
    case Content::COMMA_SEPARATED_TRACESTATE_IDS:
        return "Content::COMMA_SEPARATED_TRACESTATE_IDS";
    }
    return "invalid Content enum";
}

ResponseTaggingHeaders::ResponseTaggingHeaders(basics::string::EncodedString traceResponse,
                                               basics::string::EncodedString traceState)
{
    add(basics::string::EncodedString(TRACE_RESPONSE, util::ccsid::UTF8), std::move(traceResponse));
    add(basics::string::EncodedString(OWN_TRACE_STATE, util::ccsid::UTF8), std::move(traceState));
}

void ResponseTaggingHeaders::add(basics::string::EncodedString name,
                                 basics::string::EncodedString value)
{
    if (util::ccsid::isASCIIorUTF8(name.ccsid())) {
        for (char& c : name.text()) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
    }
    m_headers[std::move(name)].push_back(std::move(value));
}

ResponseTaggingHeaders::Content ResponseTaggingHeaders::checkContent()
{
    for (auto& [name, values] : m_headers) {
        if (name.empty()) {
            return Content::EMPTY;
        }
        const bool ownTraceState = name.text() == OWN_TRACE_STATE;
        for (basics::string::EncodedString& value : values) {
            if (value.empty()) {
                return Content::EMPTY;
            }
            if (ownTraceState && value.text().find("@zq") == std::string::npos) {
                return Content::NO_ZQ_TRACESTATE_ID;
            }
            // A list of entries (or repeated header values joined by the server) keeps only
            // its first one.
            const std::size_t cut = value.text().find_first_of(",;");
            if (cut != std::string::npos) {
                value.text().resize(cut);
                return Content::COMMA_SEPARATED_TRACESTATE_IDS;
            }
        }
    }
    return Content::OK;
}

std::string ResponseTaggingHeaders::toString() const
{
    std::string text = "RTH=[";
    for (const auto& [name, values] : m_headers) {
        std::string joined;
        for (const auto& value : values) {
            fmt::format_to(std::back_inserter(joined), "'{}' ", value.text());
        }
        fmt::format_to(std::back_inserter(text), "({}=[{}])", name.text(), joined);
    }
    text += ']';
    return text;
}

} // namespace correlation
