/*
 * Turns host texts into resolver lookups by name hash and passes cached addresses on to
 * attachments and host-name items. An attachment goes through twice: the first pass hands over
 * what is cached, queues names and records in the host-name flag whether an answer is still due;
 * the second, under the attachment's lock, works only while that flag is set and reads the cache
 * again. Both passes derive the names from the stored host text in the same way, so their keys
 * match. Items take a shorter path that looks at one name and either stores the answer or queues
 * the name.
 */
#include <correlation/node/HostnameProcessing.h>

#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/HostnameResolvableAttachment.h>

#include <agent/communication/IHostnameResolving.h>

#include <basics/string/EncodedString.h>
#include <basics/string/EncodedStringView.h>
#include <util/IpContainer.h>
#include <util/Log.h>
#include <util/StringFunctions.h>
#include <util/UrlParts.h>
#include <util/ccsid/Ccsid.h>
#include <util/encoding/convert/Convert.h>

#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace correlation {

namespace {

constexpr std::uint16_t HOST_CCSID_UTF8 = 1209;

/// The host text of an attachment as the resolver is asked for it: UTF-8, the host of a URI
/// (whose port, when it parses, goes to the attachment), lower-cased. Empty when there is none.
std::string attachmentHostText(Correlation& correlation, Attachment& attachment, const char* step)
{
    util::HashableString stored;
    if (!attachment.getHostname(stored) || stored.empty()) {
        // A name kept only as a string-cache hash has no text to resolve here.
        return {};
    }
    std::string name;
    // A CCSID of 0 is handled like ASCII or UTF-8: the text is taken unconverted. Other encodings
    // are converted, and a failed conversion gives an empty text, which callers treat as no host.
    if (util::ccsid::isASCIIorUTF8(stored.ccsid()) || stored.ccsid() == 0) {
        name = stored.text();
    } else {
        basics::string::EncodedString converted;
        if (util::encoding::convert::tryTo(
                basics::string::EncodedStringView(stored.bytes(), stored.ccsid()),
                util::ccsid::UTF8, converted) != 0) {
            return {};
        }
        name.assign(converted.bytes());
    }
    if (attachment.isHostnameUri()) {
        const util::UrlParts parts = util::splitUrl(name);
        const util::UrlHostAndPort& host = parts.authority.hostAndPort;
        std::int32_t port = -1;
        if (host.hasPort) {
            std::int32_t parsed = 0;
            const char* end = host.port.data() + host.port.size();
            const auto [ptr, ec] = std::from_chars(host.port.data(), end, parsed);
            // The whole port text must be a number. "8080" is stored, while "80a" stops the parse
            // before the end and an empty port fails outright; the attachment's port then stays as
            // it was and the debug line shows -1.
            if (ec == std::errc() && ptr == end && !host.port.empty()) {
                attachment.setPortNo(parsed);
                port = parsed;
            }
        }
        name.assign(host.host);
        if (correlation.debugFlags().logHostResolution.get()) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "HostnameProcessing({}) splitUri {}: Hostname({}) PortNo({})",
                                    step, logging::formatAttachment(&attachment),
                                    logging::getCapturedStringText(util::HashableString(name)),
                                    port);
        }
    }
    // Lower-casing comes last, so it covers plain names and URI hosts alike. The keys are hashes
    // of this text, so "DB1" and "db1" share one key and one query.
    util::toLowerAsciiInPlace(name);
    return name;
}

/// The non-empty ";"-separated parts of a host text, in order.
std::vector<std::string_view> hostNames(std::string_view text)
{
    // The parts are views into the caller's text, which must outlive the returned vector. For
    // "a;;b;" the loop takes "a", skips the empty part, takes "b" and ends on the empty rest,
    // giving two names.
    std::vector<std::string_view> names;
    while (!text.empty()) {
        const std::size_t cut = text.find(';');
        const std::string_view part = text.substr(0, cut);
        if (!part.empty()) {
            names.push_back(part);
        }
        // Without this exit the last part would never be consumed: npos + 1 wraps to 0, so
        // remove_prefix would drop nothing and the loop would not end.
        if (cut == std::string_view::npos) {
            break;
        }
        text.remove_prefix(cut + 1);
    }
    return names;
}

// The key used for getIpContainer, isPending and queue alike, so a queued name is found again only
// if it is spelled the same.
std::uint64_t hostKey(std::string_view name)
{
    return util::HashableString(name).getHash();
}

std::shared_ptr<const util::IpContainer> cachedAnswer(agent::communication::IHostnameResolving& r,
                                                      std::string_view name)
{
    std::shared_ptr<const util::IpContainer> answer =
        r.getIpContainer(hostKey(name), basics::string::EncodedStringView(name, HOST_CCSID_UTF8));
    // An answer without addresses counts as no answer, so callers need only a null test.
    if (answer != nullptr && answer->isEmpty()) {
        return nullptr;
    }
    return answer;
}

// Needs both the correlation's own flag and the log level. Callers ask once and keep the result,
// which spares them formatting attachments and names when nothing would be logged.
bool debugOn(Correlation& correlation)
{
    return correlation.debugFlags().logHostResolution.get() &&
           util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_DEBUG);
}

/// Hands the cached answer for the name to the attachment; false when there is none. `found`
/// is the debug line's text before the attachment, name and addresses.
bool handOverCachedAnswer(Correlation& correlation, agent::communication::IHostnameResolving& r,
                          Attachment* attachment, std::string_view name, bool debug,
                          const char* found)
{
    std::shared_ptr<const util::IpContainer> answer = cachedAnswer(r, name);
    if (answer == nullptr) {
        return false;
    }
    // Logged before the hand-over because the move below leaves the pointer null.
    if (debug) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "{} {} Hostitem({}): {}", found,
                                logging::formatAttachment(attachment),
                                logging::getCapturedStringText(util::HashableString(name)),
                                ipContainerText(answer.get()));
    }
    attachment->setResolvedHost(std::move(answer));
    return true;
}

} // namespace

bool HostnameProcessing::preprocessAttachment(Correlation& correlation, Attachment* attachment)
{
    // This and the next two early exits leave the host-name flag unchanged; it is rewritten only
    // after the names have been gone through.
    if (attachment == nullptr || !attachment->isHostnameResolvable()) {
        return true;
    }
    agent::communication::IHostnameResolving* resolver = correlation.hostnameResolving();
    if (resolver == nullptr) {
        return true;
    }
    const std::string text = attachmentHostText(correlation, *attachment, "preprocessAttachment");
    if (text.empty()) {
        return true;
    }
    const bool debug = debugOn(correlation);
    bool pending = false;
    for (const std::string_view name : hostNames(text)) {
        static_cast<void>(handOverCachedAnswer(correlation, *resolver, attachment, name, debug,
                                               "HostnameProcessing(preprocessAttachment) set "
                                               "IpNumbers for"));
        const std::uint64_t key = hostKey(name);
        // A query another holder started is waited for as well: its answer is collected by
        // processAttachment like one of our own.
        if (resolver->isPending(key)) {
            pending = true;
        } else if (resolver->queue(key, basics::string::EncodedStringView(name, HOST_CCSID_UTF8))) {
            if (debug) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                        "HostnameProcessing(preprocessAttachment) Queued "
                                        "resolution for {} Hostitem({})",
                                        logging::formatAttachment(attachment),
                                        logging::getCapturedStringText(util::HashableString(name)));
            }
            pending = true;
        }
    }
    // One pending name is enough to keep the flag set. With "a;b", where a is refused and b is
    // queued, the flag is true and the method returns false.
    attachment->setHostnameResolvable(pending);
    return !pending;
}

bool HostnameProcessing::processAttachment(Correlation& correlation, Attachment* attachment)
{
    if (attachment == nullptr) {
        return false;
    }
    // Taken before the flag is read and held until return, so the flag, the host text and the
    // resolved host are handled under one lock.
    AttachmentLockGuard lock(attachment);
    if (!attachment->isHostnameResolvable()) {
        return false;
    }
    // Set before the lookup, so the attachment is marked as changed even when no address is found.
    attachment->setChanged(true);
    agent::communication::IHostnameResolving* resolver = correlation.hostnameResolving();
    if (resolver == nullptr) {
        return false;
    }
    const std::string text = attachmentHostText(correlation, *attachment, "processAttachment");
    const bool debug = debugOn(correlation);
    if (text.empty()) {
        if (debug) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "HostnameProcessing(processAttachment) hostname is empty {}",
                                    logging::formatAttachment(attachment));
        }
        return false;
    }
    // One answered name suffices: "a;b" with only b cached returns true. Unanswered names are
    // logged at most; nothing is queued in this pass.
    bool resolved = false;
    for (const std::string_view name : hostNames(text)) {
        if (handOverCachedAnswer(correlation, *resolver, attachment, name, debug,
                                 "HostnameProcessing(processAttachment) IpNumbers for")) {
            resolved = true;
        } else if (debug) {
            util::Log::logFormatted(
                &correlation.log(), util::Log::LEVEL_DEBUG,
                "HostnameProcessing(processAttachment) Not resolved IpNumbers for {} Hostitem({})",
                logging::formatAttachment(attachment),
                logging::getCapturedStringText(util::HashableString(name)));
        }
    }
    return resolved;
}

void HostnameProcessing::processHostname(Correlation& correlation, HostnameItem& item)
{
    agent::communication::IHostnameResolving* resolver = correlation.hostnameResolving();
    if (resolver == nullptr || item.hostname.empty()) {
        return;
    }
    const std::string_view whole = item.hostname.bytes();
    // "db1;db2" gives "db1", and a text without ";" is taken whole. A leading ";" gives an empty
    // name, which ends the call even if another name follows.
    const std::string_view name = whole.substr(0, whole.find(';'));
    if (name.empty()) {
        return;
    }
    const bool debug = debugOn(correlation);
    if (auto answer = cachedAnswer(*resolver, name)) {
        // Stored before logging, so the item's text in the debug line already reflects the
        // resolution.
        item.resolution = std::move(answer);
        if (debug) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "HostnameProcessing::processHostname: Successfully resolved "
                                    "Hostitem({})",
                                    item.toString());
        }
        return;
    }
    const std::uint64_t key = hostKey(name);
    // The debug test stands last so that the name is queued whether or not logging is on. The
    // item's resolution stays untouched here; a later call can pick up the answer.
    if (!resolver->isPending(key) &&
        resolver->queue(key, basics::string::EncodedStringView(name, HOST_CCSID_UTF8)) && debug) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "HostnameProcessing::processHostname: Queued resolution for "
                                "Hostitem({})",
                                item.toString());
    }
}

std::optional<Attribute> hostnameItemAttribute(const HostnameItem& item, std::int32_t maskingMode)
{
    // The null test must come first: an item has no resolution until a cached answer was stored in
    // it.
    if (item.resolution == nullptr || item.resolution->addresses().empty()) {
        return std::nullopt;
    }
    return Attribute(item.key, maskedAddressValues(*item.resolution, maskingMode));
}

} // namespace correlation
