// The asynchronous resolver against a name server of the test on 127.0.0.1: local names and
// literals without a query, answers and failures per family, the cache's refresh, bucket and
// replacement rules, name-server changes, and resolveHosts' deadline.

#include "DnsTestResponder.h"
#include "LogTestSupport.h"

#include <agent/communication/resolver/HostnameResolverAsync.h>
#include <osapi/SystemIdentity.h>
#include <util/HashableString.h>
#include <util/IpContainer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using agent::communication::HostAndPort;
using agent::communication::HostnameResolverAsync;
using basics::string::EncodedStringView;
using dnstest::DnsAnswer;
using dnstest::DnsTestResponder;
using util::IpContainer;
using namespace std::chrono_literals;

using ResolverResult = std::shared_ptr<const IpContainer>;

// Passes on the same 1209 that keyOf hashes with, so text and key of a host agree in it. Use the
// result within the full expression that makes it: many callers pass a literal, and the temporary
// std::string made from it is gone afterwards.
EncodedStringView utf8(const std::string& text)
{
    return EncodedStringView(text, 1209);
}

// Hashes the bytes as they stand, so two spellings of a name that differ in case have different
// keys. The tests of full buckets and reused entries pass keys of their own instead, to choose the
// bucket.
std::uint64_t keyOf(const std::string& host)
{
    return util::HashableString::hashBytes(host.data(), host.size(), 1209);
}

// The resolver is verbose exactly when a log is given. It gets the log as a plain pointer, so a
// test declares the log before the resolver; locals are destroyed in reverse order and the
// resolver then goes first.
std::unique_ptr<HostnameResolverAsync> makeResolver(const DnsTestResponder& responder,
                                                    std::chrono::milliseconds refresh = 60s,
                                                    util::Log* log = nullptr, bool disabled = false)
{
    util::RuntimeBooleanProperty verbose(
        std::make_shared<util::RuntimeBooleanProperty::Cell>(log != nullptr));
    util::RuntimeBooleanProperty requestsDisabled(
        std::make_shared<util::RuntimeBooleanProperty::Cell>(disabled));
    return std::make_unique<HostnameResolverAsync>(log, refresh, verbose, requestsDisabled,
                                                   responder.servers());
}

// Keeps the order of the container. Tests that expect addresses of both families compare without
// order, since the two are asked for in separate queries.
std::vector<std::string> addressTexts(const IpContainer& container)
{
    std::vector<std::string> texts;
    for (const IpContainer::Address& address : container.addresses()) {
        texts.push_back(address.toString());
    }
    return texts;
}

// Processes until the getter returns something or the time is up.
ResolverResult waitFor(HostnameResolverAsync& resolver, const std::string& host, bool whenDone,
                       std::chrono::milliseconds limit = 5s)
{
    // The getter is asked before the clock is looked at, so there is at least one attempt even
    // with a limit of zero. When the time is up the result is null, which callers have to check.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // whenDone picks the getter that also reports a lookup that failed; the plain one gives
        // nothing for such a name, and waiting with it would use up the whole limit.
        ResolverResult result = whenDone ? resolver.getIpContainerWhenDone(keyOf(host), utf8(host))
                                         : resolver.getIpContainer(keyOf(host), utf8(host));
        if (result || std::chrono::steady_clock::now() >= deadline) {
            return result;
        }
        // The waiting thread drives the resolver itself, in short slices so that the deadline is
        // looked at often.
        resolver.process(20);
    }
}

/// For the message of a lookup that gave nothing in time: what it ended in as far as c-ares got
/// (states and errors), and how often the name server was asked.
std::string whyNothing(HostnameResolverAsync& resolver, const std::string& host,
                       const DnsTestResponder& responder)
{
    // Only reads the state and does not process further, so the text shows the lookup as the
    // failed check left it. It is streamed into an assertion and therefore built only when that
    // assertion fails.
    const ResolverResult done = resolver.getIpContainerWhenDone(keyOf(host), utf8(host));
    return "ended: " + (done ? done->toString() : std::string("no")) +
           ", pending: " + (resolver.isPending(keyOf(host)) ? "yes" : "no") +
           ", questions: " + std::to_string(responder.questions(host));
}

/// Whether the thread is in a poll system call now.
bool inPoll(pid_t thread)
{
    // On Linux this file begins with the number of the system call the thread is blocked in. For a
    // running thread it holds a word instead; the extraction then fails and leaves 0, which is
    // neither of the two calls compared below. If the file cannot be opened, -1 stays.
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    in >> number;
    // The C library's poll may enter the kernel through either call, depending on the
    // architecture, so both count.
    return number == SYS_poll || number == SYS_ppoll;
}

std::string ownHostName()
{
    std::string name;
    (void)osapi::getHostName(name);
    return name;
}

} // namespace

TEST(HostnameResolverAsyncTest, LocalNamesAndLiteralsAnswerWithoutAQuery)
{
    DnsTestResponder responder;
    auto resolver = makeResolver(responder);
    // The own host name in upper case has to be recognised as well, which shows that the
    // comparison ignores case.
    std::string upperOwn = ownHostName();
    for (char& c : upperOwn) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, and a plain char may be negative.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (const std::string& host : {std::string("localhost"), std::string("::1"),
                                    std::string("[::1]"), std::string("127.3.4.5"), upperOwn}) {
        // False means that no query was started, here because the answer is known without one.
        EXPECT_FALSE(resolver->queue(keyOf(host), utf8(host))) << host;
    }

    // localhost answers with its IPv4 address alone. The other family is reported as failed with a
    // text of its own, not as still open.
    const ResolverResult localhost =
        resolver->getIpContainer(keyOf("localhost"), utf8("localhost"));
    ASSERT_TRUE(localhost);
    EXPECT_EQ(localhost->text().bytes(), "localhost");
    EXPECT_THAT(addressTexts(*localhost), testing::ElementsAre("127.0.0.1"));
    EXPECT_EQ(localhost->state(IpContainer::IPv4), IpContainer::State::RESOLVED);
    EXPECT_EQ(localhost->state(IpContainer::IPv6), IpContainer::State::FAILED);
    EXPECT_EQ(localhost->error(IpContainer::IPv6), "no ipv6 address for localhost");

    const ResolverResult v4 = resolver->getIpContainer(keyOf("10.1.2.3"), utf8("10.1.2.3"));
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->text().bytes(), "10.1.2.3");
    EXPECT_THAT(addressTexts(*v4), testing::ElementsAre("10.1.2.3"));
    EXPECT_EQ(v4->error(IpContainer::IPv6), "No IPv6 address");
    // The brackets belong to the way the host is written, not to the address: the result lists
    // 2001:db8::7 without them.
    const ResolverResult v6 =
        resolver->getIpContainer(keyOf("[2001:db8::7]"), utf8("[2001:db8::7]"));
    ASSERT_TRUE(v6);
    EXPECT_THAT(addressTexts(*v6), testing::ElementsAre("2001:db8::7"));
    EXPECT_EQ(v6->state(IpContainer::IPv6), IpContainer::State::RESOLVED);
    EXPECT_EQ(v6->error(IpContainer::IPv4), "No IPv4 address");
    // Literals never take a cache entry.
    EXPECT_FALSE(resolver->hasFreshResult(keyOf("10.1.2.3")));
    // Counts the questions for all names, so a query sent under a changed spelling, such as one
    // without brackets, would show here too.
    EXPECT_EQ(responder.totalQuestions(), 0);
}

TEST(HostnameResolverAsyncTest, IsLocalhostFollowsTheOwnHostName)
{
    DnsTestResponder responder;
    auto resolver = makeResolver(responder);
    const std::string own = ownHostName();
    // With an empty name the cases below would test ".corp.example" and the like and say nothing
    // about the own host.
    ASSERT_FALSE(own.empty());
    struct Case {
        std::string host;
        bool exact;
        bool local;
    };
    // With exact set, the own name must match in full; without it a domain may follow, so the name
    // with .corp.example is local only in the second of its two rows. Brackets around ::1 are
    // accepted without exact. 127.example shows that the leading "127." is not enough, and the own
    // name less its last character shows that a mere beginning of the name does not count.
    const std::vector<Case> cases = {
        {"localhost", true, true},
        {"127.0.0.1", true, true},
        {"127.255.0.9", true, true},
        {"127.example", true, false},
        {"::1", true, true},
        {"[::1]", false, true},
        {own, true, true},
        {own + ".corp.example", true, false},
        {own + ".corp.example", false, true},
        {own.substr(0, own.size() - 1), false, false},
        {"elsewhere.test", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolver->isLocalhost(utf8(c.host), c.exact), c.local)
            << c.host << " exact " << c.exact;
    }
    EXPECT_TRUE(resolver->isAsynchronous());
    // 512 fits the bucket rule tested further down: the low 8 bits of the key pick one of 256
    // buckets, and a bucket keeps two entries, 256 * 2 = 512.
    EXPECT_EQ(resolver->getCacheCapacity(), 512u);
}

TEST(HostnameResolverAsyncTest, AnswersCarryBothFamiliesOrTheFailureOfEach)
{
    DnsTestResponder responder;
    responder.set("both.resolver.test", {{"192.0.2.10"}, {"2001:db8::10"}});
    // The responder knows this name but has no IPv6 address for it, so that family gets a reply
    // without records. missing.resolver.test is not set at all and gets NXDOMAIN. The two cases
    // end in different error texts below.
    responder.set("four.resolver.test", {{"192.0.2.11", "192.0.2.12"}, {}});
    logtest::RecordingLog log;
    auto resolver = makeResolver(responder, 60s, &log);

    for (const std::string host :
         {"both.resolver.test", "four.resolver.test", "missing.resolver.test"}) {
        // All three are queued before the first processing, so their queries are under way
        // together and waiting for one name may bring in answers for the others.
        EXPECT_TRUE(resolver->queue(keyOf(host), utf8(host))) << host;
    }
    const ResolverResult both = waitFor(*resolver, "both.resolver.test", false);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->text().bytes(), "both.resolver.test");
    EXPECT_THAT(addressTexts(*both), testing::UnorderedElementsAre("192.0.2.10", "2001:db8::10"));
    EXPECT_EQ(both->state(IpContainer::IPv4), IpContainer::State::RESOLVED);
    EXPECT_EQ(both->state(IpContainer::IPv6), IpContainer::State::RESOLVED);

    const ResolverResult four = waitFor(*resolver, "four.resolver.test", false);
    ASSERT_TRUE(four);
    // Within one family the addresses are expected in the order in which the responder's table
    // lists them.
    EXPECT_THAT(addressTexts(*four), testing::ElementsAre("192.0.2.11", "192.0.2.12"));
    EXPECT_EQ(four->state(IpContainer::IPv6), IpContainer::State::FAILED);
    EXPECT_EQ(four->error(IpContainer::IPv6), "No IPv6 address");

    // A name without an answer: nothing for the plain getter, the failure once both ended.
    const ResolverResult missing = waitFor(*resolver, "missing.resolver.test", true);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->addresses().empty());
    EXPECT_EQ(missing->state(IpContainer::IPv4), IpContainer::State::FAILED);
    // NXDOMAIN reaches the result as the c-ares text for "not found", unlike the fixed text for a
    // family that merely has no address.
    EXPECT_EQ(missing->error(IpContainer::IPv4), ares_strerror(ARES_ENOTFOUND));
    EXPECT_FALSE(
        resolver->getIpContainer(keyOf("missing.resolver.test"), utf8("missing.resolver.test")));
    // A failure does not count as a fresh result, although getIpContainerWhenDone has just read it
    // from the cache.
    EXPECT_FALSE(resolver->hasFreshResult(keyOf("missing.resolver.test")));
    EXPECT_TRUE(resolver->hasFreshResult(keyOf("both.resolver.test")));
    EXPECT_FALSE(log.containing("callback for 'both.resolver.test' resolved").empty());
}

TEST(HostnameResolverAsyncTest, ARequestWithinTheRefreshPeriodStartsNoSecondQuery)
{
    DnsTestResponder responder;
    const std::string host = "refresh.resolver.test";
    responder.set(host, {{"192.0.2.20"}, {}});
    auto resolver = makeResolver(responder, 400ms);

    ASSERT_TRUE(resolver->queue(keyOf(host), utf8(host)));
    ASSERT_TRUE(waitFor(*resolver, host, false));
    // The number is kept instead of assumed, since A and AAAA questions are counted together and a
    // resolver may repeat one. What matters is that the second queue call adds none.
    const int questions = responder.questions(host);
    EXPECT_FALSE(resolver->queue(keyOf(host), utf8(host)));
    EXPECT_EQ(responder.questions(host), questions);

    // After the period the request goes out again; the old answer stays readable meanwhile.
    responder.set(host, {{"192.0.2.21"}, {}, 300ms});
    // 450 ms is past the refresh period of 400 ms, so the entry is stale and queue may start a
    // query again. The new answer is held back for 300 ms, which leaves time to read the old one
    // first.
    std::this_thread::sleep_for(450ms);
    EXPECT_FALSE(resolver->hasFreshResult(keyOf(host)));
    ASSERT_TRUE(resolver->queue(keyOf(host), utf8(host)));
    const ResolverResult meanwhile = resolver->getIpContainer(keyOf(host), utf8(host));
    ASSERT_TRUE(meanwhile);
    EXPECT_THAT(addressTexts(*meanwhile), testing::ElementsAre("192.0.2.20"));

    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Starts from the old snapshot and polls until the new address shows up. The assertion inside
    // the loop checks that the getter does not go empty while the refresh is running.
    ResolverResult renewed = meanwhile;
    while (addressTexts(*renewed) != std::vector<std::string>{"192.0.2.21"} &&
           std::chrono::steady_clock::now() < deadline) {
        resolver->process(20);
        renewed = resolver->getIpContainer(keyOf(host), utf8(host));
        ASSERT_TRUE(renewed);
    }
    EXPECT_THAT(addressTexts(*renewed), testing::ElementsAre("192.0.2.21"));
    // A snapshot handed out earlier never changes.
    EXPECT_THAT(addressTexts(*meanwhile), testing::ElementsAre("192.0.2.20"));
}

// A second asker of a name whose query is still out starts no query of its own; it learns from
// isPending that an answer is coming, so that it waits for it instead of giving up.
TEST(HostnameResolverAsyncTest, ASecondAskerOfARunningQueryIsToldItIsPending)
{
    DnsTestResponder responder;
    const std::string host = "slow.pending.test";
    // The delay of 300 ms applies to both families and keeps the query open during the checks that
    // follow.
    responder.set(host, {{"192.0.2.30"}, {}, 300ms});
    auto resolver = makeResolver(responder, 60s);
    EXPECT_FALSE(resolver->isPending(keyOf(host))) << "never asked";
    ASSERT_TRUE(resolver->queue(keyOf(host), utf8(host)));
    EXPECT_TRUE(resolver->isPending(keyOf(host)));
    EXPECT_FALSE(resolver->queue(keyOf(host), utf8(host))) << "no second query";
    EXPECT_TRUE(resolver->isPending(keyOf(host)));
    ASSERT_TRUE(waitFor(*resolver, host, false));
    // The getter may already give a result while the other family is still open, so the end of the
    // pending state is waited for separately.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (resolver->isPending(keyOf(host)) && std::chrono::steady_clock::now() < deadline) {
        resolver->process(20);
    }
    EXPECT_FALSE(resolver->isPending(keyOf(host))) << "both families answered";
}

TEST(HostnameResolverAsyncTest, AFullBucketGivesUpAnEmptyEntryElseTheMoreRecentlyQueried)
{
    DnsTestResponder responder;
    responder.set("a.bucket.test", {{"192.0.2.1"}, {}});
    // The fourth value suppresses the answer altogether, which keeps this entry empty for the
    // whole test.
    responder.set("b.bucket.test", {{}, {}, 0ms, true});
    responder.set("c.bucket.test", {{"192.0.2.3"}, {}});
    responder.set("d.bucket.test", {{"192.0.2.4"}, {}});
    auto resolver = makeResolver(responder);
    // Keys of one bucket: the low 8 bits pick it.
    const std::uint64_t a = 0x105;
    // 0x105, 0x205, 0x305 and 0x405 all have 0x05 as their low 8 bits, so four keys compete for
    // the two places of bucket 5.
    const std::uint64_t b = 0x205;
    const std::uint64_t c = 0x305;
    const std::uint64_t d = 0x405;
    // Takes the key as given, where waitFor would compute it from the host and look in another
    // bucket.
    const auto answered = [&](std::uint64_t key, const std::string& host) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!resolver->getIpContainer(key, utf8(host))) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            resolver->process(20);
        }
        return true;
    };

    // The bucket goes through {a}, {a, b}, {a, c} and {a, d}. Each newcomer is queued only after
    // the state that decides about its victim has been reached, so the order of these steps
    // matters.
    ASSERT_TRUE(resolver->queue(a, utf8("a.bucket.test")));
    ASSERT_TRUE(answered(a, "a.bucket.test"));
    ASSERT_TRUE(resolver->queue(b, utf8("b.bucket.test")));
    // b never gets an answer: its entry is the empty one and gives way to c.
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(resolver->queue(c, utf8("c.bucket.test")));
    ASSERT_TRUE(answered(c, "c.bucket.test"));
    EXPECT_TRUE(resolver->hasFreshResult(a));
    EXPECT_FALSE(resolver->queue(a, utf8("a.bucket.test"))) << "a kept its entry";

    // Both hold answers now: the more recently queried one (c) gives way to d.
    std::this_thread::sleep_for(5ms);
    // a was queried first and c after it, so c is the more recent one and has to go. The refused
    // queue call for a just above must not have renewed a's query time, or a would be replaced.
    ASSERT_TRUE(resolver->queue(d, utf8("d.bucket.test")));
    ASSERT_TRUE(answered(d, "d.bucket.test"));
    EXPECT_TRUE(resolver->getIpContainer(a, utf8("a.bucket.test")));
    EXPECT_FALSE(resolver->getIpContainer(c, utf8("c.bucket.test")));
    EXPECT_FALSE(resolver->hasFreshResult(c));
}

TEST(HostnameResolverAsyncTest, ALateAnswerNeverLandsInTheEntryOfTheNextKey)
{
    DnsTestResponder responder;
    responder.set("late.reuse.test", {{"192.0.2.30"}, {}, 300ms});
    responder.set("kept.reuse.test", {{"192.0.2.31"}, {}});
    responder.set("next.reuse.test", {{}, {}, 0ms, true});
    auto resolver = makeResolver(responder);
    // 0x107, 0x207 and 0x307 share the low bits 0x07 and so one bucket, which is full once the
    // first two are queued.
    const std::uint64_t late = 0x107;
    const std::uint64_t kept = 0x207;
    const std::uint64_t next = 0x307;

    ASSERT_TRUE(resolver->queue(late, utf8("late.reuse.test")));
    ASSERT_TRUE(resolver->queue(kept, utf8("kept.reuse.test")));
    // kept needs its answer before next is queued; otherwise both entries would be empty and it
    // would not be settled that the late key's entry is the one replaced.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!resolver->getIpContainer(kept, utf8("kept.reuse.test")) &&
           std::chrono::steady_clock::now() < deadline) {
        resolver->process(20);
    }
    // The late key's entry is the empty one: the next key takes it over.
    ASSERT_TRUE(resolver->queue(next, utf8("next.reuse.test")));
    // 600 ms is twice the delay of the late answer, so that answer arrives while the resolver is
    // being processed and has its chance to land in the wrong entry.
    const auto settle = std::chrono::steady_clock::now() + 600ms;
    while (std::chrono::steady_clock::now() < settle) {
        resolver->process(20);
    }
    // Makes sure that the late query really went out; without it the two checks below would prove
    // nothing.
    EXPECT_GE(responder.questions("late.reuse.test"), 1);
    // next gets no answer of its own, so a result here could only come from the query that had the
    // entry before.
    EXPECT_FALSE(resolver->getIpContainerWhenDone(next, utf8("next.reuse.test")));
    EXPECT_FALSE(resolver->getIpContainer(late, utf8("late.reuse.test")));
}

TEST(HostnameResolverAsyncTest, ResolveHostsReturnsAtItsDeadlineWithWhatItHas)
{
    DnsTestResponder responder;
    responder.set("quick.deadline.test", {{"192.0.2.40"}, {"2001:db8::40"}});
    responder.set("silent.deadline.test", {{}, {}, 0ms, true});
    auto resolver = makeResolver(responder);

    // The silent host forces resolveHosts to use its whole 400 ms, while the other hosts are ready
    // long before.
    const auto start = std::chrono::steady_clock::now();
    const auto resolved = agent::communication::resolveHosts(
        *resolver,
        {HostAndPort{"Quick.Deadline.Test", 443}, HostAndPort{"silent.deadline.test", 80},
         HostAndPort{"localhost", 8080}, HostAndPort{"", 0}},
        400);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // 10 ms are allowed for rounding between the clocks; the upper bound is wide so that a busy
    // machine does not fail the test.
    EXPECT_GE(elapsed, 390ms);
    EXPECT_LT(elapsed, 3s);
    // One result for each requested host, in the order of the request, even for the empty host
    // name, whose result stays null.
    ASSERT_EQ(resolved.size(), 4u);
    // The name comes back in lower case. It has to be lowered before it is hashed, since keyOf
    // depends on case and later requests use the lower-case spelling.
    EXPECT_EQ(resolved[0].host, "quick.deadline.test");
    EXPECT_EQ(resolved[0].port, 443);
    ASSERT_TRUE(resolved[0].result);
    EXPECT_THAT(addressTexts(*resolved[0].result),
                testing::UnorderedElementsAre("192.0.2.40", "2001:db8::40"));
    // Either no result or one without addresses is accepted for the host that did not answer.
    EXPECT_FALSE(resolved[1].result && !resolved[1].result->addresses().empty());
    ASSERT_TRUE(resolved[2].result);
    EXPECT_THAT(addressTexts(*resolved[2].result), testing::ElementsAre("127.0.0.1"));
    EXPECT_EQ(resolved[2].port, 8080);
    EXPECT_FALSE(resolved[3].result);

    // Everything answered: no waiting for the deadline.
    const auto again = std::chrono::steady_clock::now();
    const auto quick = agent::communication::resolveHosts(
        *resolver, {HostAndPort{"quick.deadline.test", 443}}, 5000);
    // The limit was 5000 ms, so finishing within a second shows that the cached answer ended the
    // wait early.
    EXPECT_LT(std::chrono::steady_clock::now() - again, 1s);
    ASSERT_TRUE(quick[0].result);
}

TEST(HostnameResolverAsyncTest, DisabledRequestsStartNoQuery)
{
    DnsTestResponder responder;
    responder.set("off.disabled.test", {{"192.0.2.50"}, {}});
    logtest::RecordingLog log;
    // The last argument switches requests off. The responder does know the name, so a missing
    // result comes from that switch and not from an unknown host.
    auto resolver = makeResolver(responder, 60s, &log, true);
    EXPECT_FALSE(resolver->queue(keyOf("off.disabled.test"), utf8("off.disabled.test")));
    EXPECT_FALSE(resolver->isPending(keyOf("off.disabled.test"))) << "nothing to wait for";
    EXPECT_FALSE(
        log.containing("DNS requests disabled - no request for off.disabled.test").empty());

    const auto start = std::chrono::steady_clock::now();
    const auto resolved =
        agent::communication::resolveHosts(*resolver, {HostAndPort{"off.disabled.test", 443}}, 200);
    // Even with requests disabled resolveHosts waits out its 200 ms before it returns with
    // nothing, again with 10 ms of tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    EXPECT_FALSE(resolved[0].result);
    EXPECT_EQ(responder.totalQuestions(), 0);
}

TEST(HostnameResolverAsyncTest, ANameServerChangeMakesANewChannelAndRetiresTheOld)
{
    DnsTestResponder first;
    DnsTestResponder second;
    first.set("slow.channel.test", {{"192.0.2.60"}, {}, 400ms});
    second.set("new.channel.test", {{"192.0.2.61"}, {}});
    logtest::RecordingLog log(util::Log::LEVEL_INFO);
    auto resolver = makeResolver(first, 200ms, &log);
    EXPECT_EQ(resolver->getNameServers(), first.servers());
    EXPECT_THAT(resolver->getChannelOptionsText(), testing::HasSubstr("tries: "));

    ASSERT_TRUE(resolver->queue(keyOf("slow.channel.test"), utf8("slow.channel.test")));
    resolver->setNameServers(second.servers());
    // 250 ms lies beyond the refresh period of 200 ms but before the slow answer at 400 ms. The
    // first channel therefore still has a query open when the next request brings up the second
    // one.
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(resolver->queue(keyOf("new.channel.test"), utf8("new.channel.test")));
    EXPECT_EQ(resolver->getNameServers(), second.servers());
    // Two channels: the new one for new requests, and the old one kept until its open query is
    // finished.
    EXPECT_EQ(resolver->channelCount(), 2u);
    EXPECT_FALSE(
        log.containing("HostnameResolverAsync: using name server(s) " + second.servers()).empty());

    ASSERT_TRUE(waitFor(*resolver, "new.channel.test", false));
    // The query that was already running is not repeated at the new name server; its answer still
    // comes from the first.
    EXPECT_EQ(second.questions("slow.channel.test"), 0);
    // The old channel goes once its last query has called back.
    const ResolverResult slow = waitFor(*resolver, "slow.channel.test", false);
    ASSERT_TRUE(slow);
    EXPECT_THAT(addressTexts(*slow), testing::ElementsAre("192.0.2.60"));
    // One more pass without waiting, so that the resolver can drop the finished channel before the
    // count is read.
    resolver->process(0);
    EXPECT_EQ(resolver->channelCount(), 1u);
}

TEST(HostnameResolverAsyncTest, ThreadsShareTheCache)
{
    DnsTestResponder responder;
    for (int i = 0; i < 8; ++i) {
        responder.set("host" + std::to_string(i) + ".shared.test",
                      {{"192.0.2." + std::to_string(100 + i)}, {}});
    }
    auto resolver = makeResolver(responder);
    std::vector<std::thread> threads;
    // Sized before the threads start, and a thread writes only the element with its own number, so
    // no lock is needed.
    std::vector<int> answered(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; the
        // rest may be taken by reference since the threads are joined before it goes out of scope.
        threads.emplace_back([&, t] {
            std::vector<HostAndPort> hosts;
            for (int i = 0; i < 8; ++i) {
                // Every thread asks for the same eight names but starts at another one: thread 3
                // asks for 3, 4, 5, 6, 7, 0, 1, 2. So a name is often already being queried by
                // another thread.
                hosts.push_back({"host" + std::to_string((i + t) % 8) + ".shared.test", 443});
            }
            for (const auto& resolved :
                 agent::communication::resolveHosts(*resolver, hosts, 5000)) {
                answered[static_cast<std::size_t>(t)] +=
                    resolved.result && !resolved.result->addresses().empty() ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // All eight names for each of the four threads: one that finds a query already running must
    // wait for its answer and not come back empty.
    EXPECT_THAT(answered, testing::Each(8));
}

TEST(HostnameResolverAsyncTest, AThreadWaitingForAnswersLeavesTheResolverToOthers)
{
    DnsTestResponder responder;
    const std::string host = "held.resolver.test";
    DnsAnswer held;
    held.ipv4 = {"192.0.2.40"};
    // The answer stays with the responder until release is called, so the test decides when the
    // wait ends and needs no guessed delay.
    held.held = true;
    responder.set(host, held);
    // Verbose: a failure shows what c-ares answered the callback.
    logtest::RecordingLog log;
    auto resolver = makeResolver(responder, 60s, &log);
    ASSERT_TRUE(resolver->queue(keyOf(host), utf8(host)));

    // 0 means that the thread has not stored its id yet; no thread has that id.
    std::atomic<pid_t> waiter{0};
    std::atomic<bool> done{false};
    std::thread thread([&] {
        // The kernel's thread id is needed here, since the directories under /proc/self/task are
        // named by it.
        waiter = static_cast<pid_t>(::syscall(SYS_gettid));
        resolver->process(15000);
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Goes on only once the thread is seen inside its poll call; checking earlier could catch it
    // before it waits, and the test would pass without showing anything.
    while ((waiter.load() == 0 || !inPoll(waiter.load())) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(inPoll(waiter.load())) << "the waiter never reached its wait";
    // Another caller gets its answer while the first still waits for the name server.
    EXPECT_FALSE(resolver->hasFreshResult(keyOf(host)));
    EXPECT_TRUE(resolver->isPending(keyOf(host)));
    // Asked again after the two calls above: the waiter must still be in its wait, so the calls
    // were answered beside it and not because it had finished.
    EXPECT_TRUE(inPoll(waiter.load()));
    EXPECT_FALSE(done.load());

    // The release has to come before the join, or the join would wait until process gives up after
    // its 15000.
    responder.release(host);
    thread.join();
    // process may return after only part of the answers has been handled, so the result is waited
    // for once more.
    const ResolverResult result = waitFor(*resolver, host, false);
    ASSERT_TRUE(result) << whyNothing(*resolver, host, responder) << "; the resolver's lines: "
                        << testing::PrintToString(log.containing("callback"));
    EXPECT_THAT(addressTexts(*result), testing::ElementsAre("192.0.2.40"));
}

TEST(HostnameResolverAsyncTest, ParseHostAndPortTakesTheSchemesDefaults)
{
    struct Case {
        const char* url;
        const char* host;
        std::int32_t port;
    };
    // https defaults to port 443 and http to 80, but only in lower case: HTTPS still gives the
    // host, with port 0 like an unknown scheme. Port 0 and a number too large for the type fall
    // back to the default, and 8080abc is read up to its first character that is no digit.
    // Brackets are taken off an IPv6 host.
    const std::vector<Case> cases = {
        {"https://server.example/communication", "server.example", 443},
        {"http://server.example/communication", "server.example", 80},
        {"HTTPS://server.example/communication", "server.example", 0},
        {"https://[::1]:9999/x", "::1", 9999},
        {"https://server.example:0/x", "server.example", 443},
        {"http://server.example:8080abc/x", "server.example", 8080},
        {"http://server.example:99999999999/x", "server.example", 80},
        {"ftp://server.example/x", "server.example", 0},
        {"no url", "", 0},
    };
    for (const Case& c : cases) {
        // A text that is no URL is not an error here: it gives an empty host and port 0, which
        // callers have to recognise.
        const HostAndPort parsed = agent::communication::parseHostAndPort(c.url);
        EXPECT_EQ(parsed.host, c.host) << c.url;
        EXPECT_EQ(parsed.port, c.port) << c.url;
    }
}
