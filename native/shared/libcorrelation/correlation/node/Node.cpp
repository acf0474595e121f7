/*
 * Closes a node's times at exit, folds them into other nodes, and holds its link, logging text and
 * span kind until they are read or sent. Pauses gather idle and suspension time while the call
 * runs; setExitTimes then turns the clock readings into duration and CPU time and adds them to the
 * parent's children sums, so children have to exit before their caller. Self times, used when
 * nodes are merged, come from those sums. The link, the logging content and the attachment table
 * are reached under the node's spin word, while the completed mark and the span kind are atomics
 * that need no lock.
 */
#include <correlation/node/Node.h>

#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/linking/Link.h>
#include <correlation/node/NodePool.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/detail/SpinLockWord.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace correlation {

// A pooled node is handed to its pool and not deleted here, so whoever drops a Node::UniquePtr
// must hold no other pointer to the node afterwards: the pool may hand it out again.
void NodeDeleter::operator()(Node* node) const noexcept
{
    if (node == nullptr) {
        return;
    }
    NodePool* pool = node->pool();
    if (pool == nullptr) {
        // Not from a pool (a test's own node): nothing to give it back to.
        delete node;
        return;
    }
    pool->giveBack(node);
}

Node::~Node() = default;

// Takes the raw byte and not the enum, so a value outside the enum still gets a text: 0 gives
// "Unknown", 5 gives "Undefined". The results are literals and need no freeing.
const char* Node::kindName(std::uint8_t kind) noexcept
{
    switch (kind) {
    case Unknown:
        return "Unknown";
    case Method:
        return "Method";
    // Inside Node the plain name Link is this enumerator and hides the class, which is why the
    // members write correlation::Link for the link object.
    case Link:
        return "Link";
    case Logging:
        return "Logging";
    case Exception:
        return "Exception";
    default:
        return "Undefined";
    }
}

// The mark alone is not enough for a method node: its duration must be set too, since -1 means
// that its times were never closed. Links and events have no such condition and count as completed
// with the mark.
bool Node::isCompleted() const noexcept
{
    return m_completed.load(std::memory_order_seq_cst) && (type != Method || duration >= 0);
}

bool Node::markCompleted() noexcept
{
    // The duration is filled in before the mark is raised, so a thread that sees the mark also
    // sees a duration of at least 0. Only the unset value -1 is replaced; a measured duration
    // stays.
    if (type == Method && duration == -1) {
        duration = 0;
    }
    return m_completed.exchange(true, std::memory_order_seq_cst);
}

namespace {

std::string nanosText(std::int64_t nanos)
{
    return logging::getNanosecondsString(nanos);
}

/// The interface a link was made through, by its origin.
const char* creationApiName(std::uint8_t origin) noexcept
{
    switch (origin) {
    case correlation::Link::ORIGIN_NONE:
        return "CreationApi::Undefined";
    case correlation::Link::ORIGIN_CREATE_LINK:
        return "CreationApi::Create";
    case correlation::Link::ORIGIN_CREATE_ADD_SERIALIZE:
        return "CreationApi::CreateAddSerialize";
    case correlation::Link::ORIGIN_INCOMING:
        return "CreationApi::Deserialize";
    case correlation::Link::ORIGIN_SUBPATH_CONTEXT:
        return "CreationApi::SubPathContext";
    default:
        return "invalid CreationApi enum";
    }
}

} // namespace

// Works in a fixed order: wall time first, then idle time, which is limited by it, then CPU time,
// which is capped by it. The parent's sums get the corrected values, not the raw ones. A null
// parent (the root node) just skips the sums.
void Node::setExitTimes(Correlation& correlation, const SubPath& subPath, Node* parentNode,
                        std::int64_t exitNanos, std::int64_t exitCpuNanos)
{
    std::int64_t elapsed = exitNanos - entryTime;
    if (elapsed < 0) {
        if (correlation.shallLogWarning()) {
            // Logged before anything is corrected, so the text shows the exit time as it was
            // measured and the node's times as they were before this call.
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                    "Negative duration detected, entryTime({}) endTime({}), "
                                    "endTime will be set to entryTime, duration=0s, {} {}",
                                    nanosText(entryTime), nanosText(exitNanos),
                                    subPath.getDebugString(), toDebugString(correlation));
        }
        elapsed = 0;
        exitNanos = entryTime;
    }
    duration = elapsed;
    // The parent's own exit reads this sum to limit its idle time, and mergeTimesFrom subtracts it
    // to get the self duration.
    if (parentNode != nullptr) {
        parentNode->childrenDuration += elapsed;
    }
    exitTime = std::max(entryTime, exitNanos);
    // Idle time is a part of the node's own wall time: a caller's reference clock that ran
    // backwards or faster must not push the self duration below 0.
    idleTime = std::clamp<std::int64_t>(idleTime, 0,
                                        std::max<std::int64_t>(0, duration - childrenDuration));

    // Without both CPU readings the CPU time stays unknown (-1), and nothing is added to the
    // parent's children CPU time.
    if (entryCpuTime < 0 || exitCpuNanos < 0) {
        cpuTime = -1;
    } else {
        // CPU time spent in pauses is taken out here. With entry 500, suspension 100 and exit 900
        // the result is 300; if the duration is only 250, it is then cut to 250.
        std::int64_t cpu = exitCpuNanos - (entryCpuTime + suspensionCpuTime);
        const CorrelationDebugFlags& flags = correlation.debugFlags();
        // Converts the allowed discrepancy from milliseconds to nanoseconds: 2 becomes 2,000,000.
        // It decides only whether a warning is logged; the CPU time is corrected even when the
        // deviation is within it.
        const auto allowed = [&flags] {
            return static_cast<std::int64_t>(flags.maxAllowedCpuTimeDiscrepancyMillis.get()) *
                   1'000'000;
        };
        if (cpu < 0) {
            if (flags.checkCpuTimes.get() && cpu < -allowed() && correlation.shallLogWarning()) {
                util::Log::logFormatted(
                    &correlation.log(), util::Log::LEVEL_WARNING,
                    "Detected invalid node CPU times (<0): duration={}, entryCpu={}, exitCpu={}, "
                    "suspensionCPU={}, cpu={}, {} {}",
                    nanosText(duration), nanosText(entryCpuTime), nanosText(exitCpuNanos),
                    nanosText(suspensionCpuTime), nanosText(cpu), subPath.getDebugString(),
                    toDebugString(correlation));
            }
            cpu = 0;
        } else if (cpu > duration) {
            if (flags.checkCpuTimes.get() && cpu - duration > allowed() &&
                correlation.shallLogWarning()) {
                util::Log::logFormatted(
                    &correlation.log(), util::Log::LEVEL_WARNING,
                    "Detected invalid node CPU times (>duration): duration={}, entryCpu={}, "
                    "exitCpu={}, suspensionCPU={}, cpu={}, {} {}",
                    nanosText(duration), nanosText(entryCpuTime), nanosText(exitCpuNanos),
                    nanosText(suspensionCpuTime), nanosText(cpu), subPath.getDebugString(),
                    toDebugString(correlation));
            }
            cpu = duration;
        }
        cpuTime = cpu;
        if (parentNode != nullptr) {
            parentNode->childrenCpuTime += cpu;
        }
    }
    if (parentNode != nullptr) {
        parentNode->childrenAllocatedBytes += allocatedBytes + childrenAllocatedBytes;
    }
}

// Counterpart of beginPause. A reading of -2 keeps the window open but adds nothing for that
// clock, so wall and CPU time are counted independently of each other.
bool Node::endPause(std::int64_t time, std::int64_t cpu) noexcept
{
    if (pauseStartTime == -1 && pauseStartCpu == -1) {
        return false;
    }
    // Wall time goes to this node alone, and only for kind 1; setExitTimes later limits the sum to
    // the node's own part of the duration.
    if (pauseStartTime >= 0 && time >= 0 && pauseKind == 1) {
        idleTime += time - pauseStartTime;
    }
    if (pauseStartCpu >= 0 && cpu >= 0) {
        const std::int64_t suspended = cpu - pauseStartCpu;
        // Each caller's CPU reading spans the pause as well, and each one's exit subtracts only
        // its own suspensionCpuTime. A pause from 200 to 260 therefore adds 60 to this node and to
        // each node up to the root.
        for (Node* n = this; n != nullptr; n = n->parent) {
            n->suspensionCpuTime += suspended;
        }
    }
    // Both fields must return to -1: beginPause refuses to open a window while either holds
    // another value.
    pauseStartTime = -1;
    pauseStartCpu = -1;
    return true;
}

std::int64_t Node::getCpuSelfDuration() const noexcept
{
    // An unmeasured CPU time of -1 also ends up as 0 here, so callers can add the result without a
    // check.
    const std::int64_t self = cpuTime - childrenCpuTime;
    return self > 0 ? self : 0;
}

// Takes the other node's self times, not its totals, so the time of its children isn't counted
// into the merged node: a duration of 100 with children of 70 adds 30.
void Node::mergeTimesFrom(const Node& other) noexcept
{
    const auto add = [](std::int64_t& into, std::int64_t value) {
        // A negative target means "not set" and is replaced, not added to; otherwise -1 and 500
        // would give 499.
        into = into < 0 ? value : into + value;
    };
    add(duration, other.duration - other.childrenDuration);
    add(cpuTime, other.getCpuSelfDuration());
    suspensionCpuTime += other.suspensionCpuTime;
    idleTime += other.idleTime;
    suspensionSelfTime += other.suspensionSelfTime;
}

void Node::setLink(std::shared_ptr<correlation::Link> link, bool synchronous)
{
    {
        util::detail::SpinWordGuard guard(m_lock);
        m_link = std::move(link);
    }
    // These marks are set after the guard is gone. The completed mark comes last, so a thread that
    // sees it also finds the link and asynchronousLink in place.
    setContentChanged(true);
    asynchronousLink = !synchronous;
    m_completed.exchange(true, std::memory_order_seq_cst);
}

// Returns a shared pointer copied under the lock, so the link stays alive for the caller even if
// the node gives it up right after.
std::shared_ptr<correlation::Link> Node::getLink() const
{
    util::detail::SpinWordGuard guard(m_lock);
    return m_link;
}

void Node::checkLinkSpanId(Correlation& correlation, const SubPath& subPath)
{
    // Works on a copy of the link, so the node lock is free again when toDebugString takes it for
    // the messages below.
    const std::shared_ptr<correlation::Link> link = getLink();
    if (!link) {
        return;
    }
    if (parent == nullptr) {
        // hasSpanId is tested first, so a link node without a span id never asks for the one-time
        // report.
        if (hasSpanId && correlation.firstTime(Correlation::LoggedOnce::SPAN_ID_NO_PARENT)) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                    "SpanId Discrepancy (no ParentNode) on {} LinkNode={}",
                                    subPath.getDebugString(), toDebugString(correlation));
        }
        return;
    }
    const std::uint8_t linkType = link->getLinkType();
    if (linkType != correlation::Link::TYPE_RA4 &&
        linkType != correlation::Link::TYPE_TRACE_CONTEXT) {
        return;
    }
    const std::optional<SpanId> linkSpanId = link->getSpanId();
    const std::optional<SpanId> parentSpanId =
        parent->hasSpanId ? std::optional<SpanId>(parent->spanId) : std::nullopt;
    if (linkSpanId && parentSpanId && *linkSpanId == *parentSpanId) {
        // The link's span id is its node's after all: the mark of an own span id goes.
        if (link->getLinkByte() != 0) {
            link->setLinkByte(0);
        }
        useLinkNodeVersion = true;
        return;
    }
    // Two present ids are known to differ at this point. The other branch takes a missing id on
    // either side, and also the case where both are missing.
    if (linkSpanId && parentSpanId) {
        if (correlation.firstTime(Correlation::LoggedOnce::SPAN_ID_NOT_EQUAL)) {
            util::Log::logFormatted(
                &correlation.log(), util::Log::LEVEL_INFO,
                "SpanId Discrepancy (not equal) on {} LinkNode={} ParentNode={}",
                subPath.getDebugString(), toDebugString(correlation),
                parent->toDebugString(correlation));
        }
    } else if (correlation.firstTime(Correlation::LoggedOnce::SPAN_ID_ONE_EMPTY)) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_INFO,
                                "SpanId Discrepancy (one empty) on {} LinkNode={} ParentNode={}",
                                subPath.getDebugString(), toDebugString(correlation),
                                parent->toDebugString(correlation));
    }
}

void Node::onTopNodeCompleted(Correlation& correlation, SubPath& subPath)
{
    // depth is 0 for the root node only, and isCompleted also demands a closed duration for a
    // method, so the attributes are not applied to a top node whose times are still open.
    if (depth != 0 || !isCompleted()) {
        return;
    }
    subPath.applyTopNodeSpanAttributes(*this, correlation,
                                       correlation.debugFlags().logPathProcessing.get() ||
                                           correlation.isVerboseSpanLogging());
}

// The callback runs while the spin word is held: keep it short, and don't call a node method from
// it that takes the same lock, such as getLink or hasLoggingContent.
void Node::updateLoggingContent(const std::function<void(NodeLoggingContent&)>& change)
{
    util::detail::SpinWordGuard guard(m_lock);
    if (!m_loggingContent) {
        m_loggingContent = std::make_unique<NodeLoggingContent>();
    }
    change(*m_loggingContent);
}

bool Node::hasLoggingContent() const
{
    util::detail::SpinWordGuard guard(m_lock);
    return m_loggingContent != nullptr;
}

void Node::dumpLoggingContent(Correlation& correlation)
{
    std::unique_ptr<NodeLoggingContent> content;
    {
        util::detail::SpinWordGuard guard(m_lock);
        // Moves the content out under the lock and logs it after the release, so no thread spins
        // during the output. The content is dropped even when the debug level is off; the next
        // updateLoggingContent starts a new one.
        content = std::move(m_loggingContent);
    }
    if (!content || !util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_DEBUG)) {
        return;
    }
    // The text is passed as an argument and not as the format string, so braces in it are printed
    // as they are.
    util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG, "{}", content->text);
    for (const std::string& line : content->lines) {
        // Right-aligns the plus sign and its blank in 26 columns, which puts 24 blanks before it
        // and indents the line below the text.
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG, "{:>26}{}", "+ ", line);
    }
}

bool Node::proposeSpanKind(std::int32_t kind, std::uint8_t priority) noexcept
{
    // Priority and kind share one word so that both change in a single step: priority 5 and kind 3
    // give 0x500000003. The cast to 32 unsigned bits stops a negative kind from spreading its sign
    // into the priority bits.
    const std::uint64_t proposed =
        (std::uint64_t{priority} << 32) | static_cast<std::uint32_t>(kind);
    std::uint64_t current = m_spanKindChoice.load(std::memory_order_relaxed);
    do {
        // An equal priority is refused as well, so of two kinds proposed with priority 5 the first
        // one stays. Priority 0 is never taken, since the word starts at 0. When the exchange
        // fails, current holds the newer word and the test runs again.
        if (priority <= static_cast<std::uint8_t>(current >> 32)) {
            return false;
        }
    } while (!m_spanKindChoice.compare_exchange_weak(current, proposed, std::memory_order_acq_rel,
                                                     std::memory_order_relaxed));
    return true;
}

std::string Node::toDebugString(const Correlation& correlation) const
{
    static_cast<void>(correlation);
    const auto tf = [](bool b) { return b ? "TRUE" : "FALSE"; };
    // The kind's own texts follow the common part.
    std::string first;
    std::string second;
    if (type == Link) {
        const std::shared_ptr<correlation::Link> link = getLink();
        std::int32_t linkId = -1;
        std::optional<SpanId> linkSpanId;
        std::uint8_t origin = correlation::Link::ORIGIN_NONE;
        if (link) {
            // Kinds without an id word answer -1; the id is the word's low 27 bits.
            const std::int32_t word = link->getLinkIdWord();
            // The test for -1 has to come before the mask, which would turn -1 into 134217727, a
            // value that looks like a real id.
            linkId = word == -1 ? -1 : (word & 0x7FFFFFF);
            linkSpanId = link->getSpanId();
            origin = link->getOrigin();
        }
        first = fmt::format(
            "{} LinkId({}) SpanId({}) Creator({})", asynchronousLink ? "ASYNC" : "SYNC", linkId,
            linkSpanId ? toHexString(*linkSpanId) : std::string("null"), creationApiName(origin));
    } else {
        // Appends to first, the same string that the plain += lines extend, so the parts come out
        // in the order of the code.
        auto out = std::back_inserter(first);
        {
            // Names only: the attachments' own locks are not taken here.
            util::detail::SpinWordGuard lock(m_lock);
            if (m_attachments.count() > 0) {
                first += "Attachments(";
                for (std::size_t i = 0; i < m_attachments.count(); ++i) {
                    if (const std::shared_ptr<Attachment>& attachment = m_attachments.at(i)) {
                        fmt::format_to(out, "{} ", attachment->getName());
                    }
                }
                first += ") ";
            }
        }
        // The guard's block has ended before this call, since the custom service is itself kept
        // under the node's spin word.
        if (const std::optional<util::HashableString> service = customService()) {
            fmt::format_to(out, "DirectSetCS({}) ", logging::getHashableStringPreview(*service));
        }
        if (duration >= 0 || cpuTime >= 0) {
            fmt::format_to(out, "durationUs({}) cpuDurationUs({}) ",
                           logging::getMicrosecondsString(duration),
                           logging::getMicrosecondsString(cpuTime));
        }
        if (allocationStart >= 0) {
            fmt::format_to(out, "threadAllocBytes({}) ",
                           std::max<std::int64_t>(0, allocatedBytes - childrenAllocatedBytes));
        }
        second =
            fmt::format("aggr[excl({}) info({}) root({}) fin({})] method[{}, cat={}, "
                        "art={}, drp={}]{}",
                        tf(excludedFromAggregation), tf(aggregationInfo), tf(aggregationRoot),
                        tf(aggregationFinished), methodId, methodCategory, tf((marks & 1) != 0),
                        tf((marks & 2) != 0), isLocalLinkAnchor() ? " LOCAL-LINK-ANCHOR" : "");
    }
    // "FINISHED" is derived from the times and not from the completed mark, so it can differ from
    // isCompleted. The creator sits in the upper four bits: a creator byte of 0x10 gives 1 and
    // prints "SDK".
    return fmt::format("NODE: SpanId({}) {}{}{} depth({}) indexNo({}) serialNo({}) unused({}) "
                       "contentChged({}) {} {}",
                       hasSpanId ? toHexString(spanId) : std::string("null"),
                       type == Method && (duration >= 0 || cpuTime >= 0) ? "FINISHED " : "",
                       (creator >> 4) == CREATOR_SDK ? "SDK " : "", kindName(type), depth, indexNo,
                       serialNo, tf(unused), tf(isContentChanged()), first, second);
}

std::string Node::toTimesString() const
{
    return fmt::format("NODETIMES[duration({}), cpuSelfduration({}), idleTime({}), "
                       "waitTime({}), syncTime({}), suspensionSelfTime({})",
                       nanosText(duration), nanosText(getCpuSelfDuration()), nanosText(idleTime),
                       nanosText(waitTime), nanosText(syncTime), nanosText(suspensionSelfTime));
}

} // namespace correlation
