// The top-level-domain configuration over scratch directories: which version a request offers,
// when a file on disk is taken into memory, who writes and removes files, how unusable files are
// remembered, and which lines the debug switch silences.

#include <agent/configuration/ConfigFromServer.h>
#include <agent/configuration/KeyedThrottledLog.h>

#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <util/AprInitializer.h>
#include <util/LockedScope.h>
#include <util/RuntimeConfig.h>

#include <protocols/dispatching/Message.pb-c.h>
#include <protocols/messages/configuration/ConfigurationRequest.pb-c.h>
#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>
#include <protocols/messages/configuration/StringPair.pb-c.h>
#include <protocols/messages/configuration/ToplevelDomainBinary.pb-c.h>

#include <AgentLogTestSupport.h>
#include <ConfigFromServerTestSupport.h>
#include <PathTestSupport.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace topleveldomaintest {

namespace fs = std::filesystem;
using agent::configuration::ConfigFromServer;
using agent::configuration::KeyedThrottledLog;
using States = agent::configuration::ConfigFromServerStates;
using Dictionary = std::map<std::string, std::string>;

// 3600 seconds times 1e9. The keyed-line test moves the clock m_now by six of these, 21.6e12,
// which no longer fits 32 bits.
constexpr std::int64_t HOUR_NANOS = 3'600'000'000'000;

/// A top-level-domain configuration as the server sends it and the cache file holds it.
class TldConfig {
public:
    // Moves the texts into members first and then points message at the members, never at the
    // parameters, which are gone when the constructor returns.
    TldConfig(std::int64_t version, std::string data,
              std::vector<std::pair<std::string, std::string>> pairs)
        : m_data(std::move(data)), m_pairs(std::move(pairs))
    {
        // protobuf-c writes an optional scalar or bytes field only when its has_ flag is set, so
        // without these flags the packed form would silently lack the version or the data.
        message.has_version = true;
        message.version = version;
        message.has_data = true;
        message.data.data = reinterpret_cast<std::uint8_t*>(m_data.data());
        // The length comes from the string and not from a terminator, so data with a zero byte
        // inside keeps its full size, such as the five bytes of "e\0ght".
        message.data.len = m_data.size();
        // Sized once, before any address is taken. Growing the vector inside the loop could move
        // the records and leave the earlier entries of m_pointers dangling.
        m_records.resize(m_pairs.size());
        for (std::size_t i = 0; i < m_pairs.size(); ++i) {
            // The INIT value also sets the descriptor that protobuf-c needs to pack a nested
            // message, so it must come before key and value are assigned.
            m_records[i] = PROTOCOLS__MESSAGES__CONFIGURATION__STRING_PAIR__INIT;
            m_records[i].key = m_pairs[i].first.data();
            m_records[i].value = m_pairs[i].second.data();
            m_pointers.push_back(&m_records[i]);
        }
        // With no pairs the count is 0, and the array pointer, which may then be null, is not
        // followed.
        message.n_punydict = m_pointers.size();
        message.punydict = m_pointers.data();
    }
    // message points into this object's own members, so a copy would refer to the memory of its
    // source. Declaring these also removes the implicit moves, so an object stays where it was
    // built.
    TldConfig(const TldConfig&) = delete;
    TldConfig& operator=(const TldConfig&) = delete;

    // The same bytes serve as a cache file put on disk by a test and as the expected content of a
    // file written by the store.
    std::string packed() const { return configfromserversupport::packed(message.base); }

    Protocols__Messages__Configuration__ToplevelDomainBinary message =
        PROTOCOLS__MESSAGES__CONFIGURATION__TOPLEVEL_DOMAIN_BINARY__INIT;

private:
    // These four members own what message points to. They must not be changed after construction,
    // since a reallocation would invalidate the pointers.
    std::string m_data;
    std::vector<std::pair<std::string, std::string>> m_pairs;
    std::vector<Protocols__Messages__Configuration__StringPair> m_records;
    std::vector<Protocols__Messages__Configuration__StringPair*> m_pointers;
};

// Narrows the shared store fixture to the one kind TOPLEVEL_DOMAINS. Tests put files into the
// process-group or the shared directory, then alternate between requestedVersion and apply,
// because what an empty answer means depends on the version offered by the request before it.
class TopLevelDomainConfigurationTest : public configfromserversupport::StoreTest {
protected:
    void SetUp() override
    {
        // Most tests count log lines that this switch governs, so it is on before any store
        // exists. The test of the switch itself turns it off again.
        m_runtime.setBoolean("debugConfigFromServerTopLevelDomainConfig", true, 1, false);
    }

    // The agent type and the presence of the shared directory together decide who writes: a PYTHON
    // store writes to the process-group directory as long as there is no shared one, and only
    // reads the shared one otherwise.
    std::unique_ptr<ConfigFromServer> makeStore(agent::AgentType type = agent::AgentType::PYTHON)
    {
        ConfigFromServer::Paths paths;
        paths.sharedTopLevelDomainDirectory = sharedDirectory();
        return StoreTest::makeStore(ConfigFromServer::TOPLEVEL_DOMAINS, type, std::move(paths));
    }

    // Only names the path. The directory does not exist until a test creates it, and creating it
    // changes the role of a PYTHON store from writer to reader.
    std::string sharedDirectory() const { return m_scratch / "shared-tld"; }

    // File name and content carry the same version: a configuration with version 5 ends up in
    // topleveldomain-5.
    static void writeTld(const std::string& directory, const TldConfig& config)
    {
        pathtest::writeFile(directory + "/topleveldomain-" + std::to_string(config.message.version),
                            config.packed());
    }

    static std::vector<std::string> tldFiles(const std::string& directory)
    {
        return configfromserversupport::filesWithPrefix(directory, "topleveldomain-");
    }

    /// The version the next request offers (absent: not carried).
    std::optional<std::int64_t> requestedVersion(ConfigFromServer& store)
    {
        // Asking is not neutral: the store remembers which on-disk version it has offered, so two
        // calls in a row can differ, for example 7 and then 5. Besides a real version the result
        // can be 0 when nothing is held or offered, and -1 when the kind is disabled.
        return readRequest(store, [](const Request& request) {
            return request.has_topleveldomainversion
                       ? std::optional<std::int64_t>(request.topleveldomainversion)
                       : std::nullopt;
        });
    }

    /// Applies a response that carries this configuration (or none).
    std::uint32_t apply(ConfigFromServer& store,
                        const Protocols__Messages__Configuration__ToplevelDomainBinary* tld)
    {
        // All other members of the response stay unset, so the returned bits can only come from
        // this kind. A null pointer stands for the empty answer, with which the server accepts the
        // version offered last.
        Response message = PROTOCOLS__MESSAGES__CONFIGURATION__CONFIGURATION_RESPONSE__INIT;
        // The generated C struct has no pointer to const, hence the cast.
        message.topleveldomainbinary =
            const_cast<Protocols__Messages__Configuration__ToplevelDomainBinary*>(tld);
        return StoreTest::apply(store, message);
    }

    static std::int64_t heldVersion(ConfigFromServer& store)
    {
        // The version is copied into the return value before the scope ends, so the caller gets a
        // plain number and holds no lock.
        const util::LockedScope<ConfigFromServer::TopLevelDomainStore> held(
            store.getTopLevelDomainStore());
        return held->version;
    }
};

TEST_F(TopLevelDomainConfigurationTest, OnDiskVersionIsOfferedOnceAndAnEmptyAnswerLoadsIt)
{
    const TldConfig five(5, "five", {{"xn--a", "a"}});
    const TldConfig seven(7, "seven", {{"xn--b", "b"}});
    writeTld(pgDirectory(), five);

    // Offered, then asked for again: the held version.
    {
        auto store = makeStore();
        store->initFromDisk(false);
        ASSERT_EQ(heldVersion(*store), 5);
        // Swapping the files after the load imitates another process that has renewed the cache:
        // the store still holds 5 while the disk offers 7.
        fs::remove(pgDirectory() + "/topleveldomain-5");
        writeTld(pgDirectory(), seven);
        EXPECT_EQ(requestedVersion(*store), 7);
        EXPECT_EQ(count("ConfigFromServer: found TLD 7 on disk (5 active). Requesting with on-disk "
                        "version"),
                  1U);
        EXPECT_EQ(requestedVersion(*store), 5);
        EXPECT_EQ(count("ConfigFromServer: TLD version 7 on disk that has already been "
                        "requested. Checking active version 5 instead."),
                  1U);
        // The last request reported the held version: an empty answer keeps it.
        EXPECT_EQ(apply(*store, nullptr) & States::TOPLEVEL_DOMAINS, 0U);
        // File 7 is still on disk, so this shows that an empty answer refers to the version
        // offered last and not to the newest file.
        EXPECT_EQ(heldVersion(*store), 5);
        EXPECT_EQ(count("ConfigFromServer: Toplevel domain configuration version 5 is up-to-date"),
                  1U);
    }
    // Offered and answered without a configuration: the server agrees, the file is taken.
    fs::remove(pgDirectory() + "/topleveldomain-7");
    writeTld(pgDirectory(), five);
    // A new store has no memory of the earlier offer, so its first request can offer 7 again.
    auto store = makeStore();
    store->initFromDisk(false);
    fs::remove(pgDirectory() + "/topleveldomain-5");
    writeTld(pgDirectory(), seven);
    EXPECT_EQ(requestedVersion(*store), 7);
    EXPECT_EQ(apply(*store, nullptr), States::TOPLEVEL_DOMAINS);
    {
        // The block ends the lock before the store is used again. Version, data and dictionary are
        // compared under one hold, so they belong to the same configuration.
        const util::LockedScope<ConfigFromServer::TopLevelDomainStore> held(
            store->getTopLevelDomainStore());
        EXPECT_EQ(held->version, 7);
        EXPECT_EQ(held->data, "seven");
        EXPECT_EQ(held->punyDict, (Dictionary{{"xn--b", "b"}}));
    }
    EXPECT_EQ(count("ConfigFromServer: Loaded new toplevel config from file with version 7 ("), 1U);
    // Nothing new on disk any more: the held version, and the next empty answer changes nothing.
    EXPECT_EQ(requestedVersion(*store), 7);
    // File 7 is now also the held version, so the last request offered nothing that an empty
    // answer could load.
    EXPECT_EQ(apply(*store, nullptr), 0U);

    // A kind that is not requested says -1, whatever is on disk.
    store->setDisabledKinds(ConfigFromServer::TOPLEVEL_DOMAINS);
    EXPECT_EQ(requestedVersion(*store), -1);
}

TEST_F(TopLevelDomainConfigurationTest, WriterReplacesItsFileWithTheServersConfiguration)
{
    // The process-group directory without a shared one, and the OS agent's shared directory.
    for (const auto type : {agent::AgentType::PYTHON, agent::AgentType::OS}) {
        SCOPED_TRACE(static_cast<int>(type));
        // PYTHON runs while the shared directory does not exist yet, which makes it the writer of
        // the process-group directory.
        const std::string directory =
            type == agent::AgentType::OS ? sharedDirectory() : pgDirectory();
        fs::create_directories(directory);
        writeTld(directory, TldConfig(7, "seven", {}));
        auto store = makeStore(type);
        store->initFromDisk(false);
        ASSERT_EQ(heldVersion(*store), 7);

        // A later pair replaces an earlier one of the same key.
        const TldConfig eight(8, std::string("e\0ght", 5),
                              {{"xn--a", "1"}, {"xn--b", "2"}, {"xn--a", "3"}});
        EXPECT_EQ(apply(*store, &eight.message), States::TOPLEVEL_DOMAINS);
        // The old file has to go along with the write: if topleveldomain-7 stayed, the list would
        // have two names.
        EXPECT_EQ(tldFiles(directory), (std::vector<std::string>{"topleveldomain-8"}));
        // The file keeps the message as it was sent, with all three pairs, although the dictionary
        // in memory merges them into two entries.
        EXPECT_EQ(pathtest::readFile(directory + "/topleveldomain-8"), eight.packed());
        // Readable by other users, writable by the owner alone.
        EXPECT_EQ(pathtest::modeOf(directory + "/topleveldomain-8"), 0644);
        {
            const util::LockedScope<ConfigFromServer::TopLevelDomainStore> held(
                store->getTopLevelDomainStore());
            EXPECT_EQ(held->version, 8);
            EXPECT_EQ(held->data, std::string("e\0ght", 5));
            EXPECT_EQ(held->punyDict, (Dictionary{{"xn--a", "3"}, {"xn--b", "2"}}));
        }
        EXPECT_EQ(count("ConfigFromServer: Updating toplevel domain configuration from revision 7 "
                        "to 8"),
                  1U);
        // Both passes share one scratch tree and one log. Without the clearing, the second pass
        // would count two lines about the change from 7 to 8 instead of one.
        fs::remove_all(directory);
        m_log->clear();
    }
}

TEST_F(TopLevelDomainConfigurationTest, NonWriterOnlyLoadsTheFilesOfTheOsAgent)
{
    // The existing shared directory is what turns this PYTHON store into a reader.
    fs::create_directory(sharedDirectory());
    writeTld(sharedDirectory(), TldConfig(3, "three", {}));
    auto store = makeStore(agent::AgentType::PYTHON);
    store->initFromDisk(false);
    EXPECT_EQ(heldVersion(*store), 3);
    EXPECT_EQ(count("ConfigFromServer: loaded TLD file '" + sharedDirectory() +
                    "/topleveldomain-3' from disk (version 3)"),
              1U);

    // The OS agent moves on to 4; the server confirms it.
    fs::remove(sharedDirectory() + "/topleveldomain-3");
    writeTld(sharedDirectory(), TldConfig(4, "four", {}));
    // The offer has to come first: an empty answer without it would confirm the held version 3 and
    // load nothing.
    EXPECT_EQ(requestedVersion(*store), 4);
    EXPECT_EQ(apply(*store, nullptr), States::TOPLEVEL_DOMAINS);
    EXPECT_EQ(heldVersion(*store), 4);

    // A configuration from the server is held, but the OS agent's file stays as it is, and
    // nothing goes into the process group's directory either.
    const TldConfig nine(9, "nine", {});
    // The bit is returned because the held configuration changed, whether or not this store may
    // write it to disk.
    EXPECT_EQ(apply(*store, &nine.message), States::TOPLEVEL_DOMAINS);
    EXPECT_EQ(heldVersion(*store), 9);
    EXPECT_EQ(tldFiles(sharedDirectory()), (std::vector<std::string>{"topleveldomain-4"}));
    EXPECT_TRUE(tldFiles(pgDirectory()).empty());
}

TEST_F(TopLevelDomainConfigurationTest, UnparsableFileIsSkippedWhileUnchangedAndReadOnceChanged)
{
    // A non-writer keeps the OS agent's broken file and remembers it.
    fs::create_directory(sharedDirectory());
    const std::string broken = sharedDirectory() + "/topleveldomain-9";
    pathtest::writeFile(broken, "\xff\xff\xff");
    auto reader = makeStore(agent::AgentType::PYTHON);
    reader->initFromDisk(false);
    // One publication is expected even though no kind was loaded, with no bit set.
    EXPECT_EQ(m_published, (std::vector<std::uint32_t>{0U}));
    EXPECT_EQ(count("ConfigFromServer: no on-disk cache of agent toplevel domain configuration "
                    "could be loaded. Failed to parse."),
              1U);
    EXPECT_TRUE(fs::exists(broken));
    for (int i = 0; i < 2; ++i) {
        // The version is 0 because nothing is held and the file remembered as broken is not
        // offered, although its name promises 9.
        EXPECT_EQ(requestedVersion(*reader), 0);
    }
    EXPECT_EQ(count("ConfigFromServer: skipping known-unparseable TLD file '" + broken + "'"), 2U);
    EXPECT_EQ(count("found TLD"), 0U);

    // Rewritten: a new fingerprint, so it is offered and, once confirmed, loaded.
    fs::remove(broken);
    writeTld(sharedDirectory(), TldConfig(9, "nine now", {}));
    // Name and version equal those of the broken file, so a memory that went by the name alone
    // would still skip it.
    EXPECT_EQ(requestedVersion(*reader), 9);
    EXPECT_EQ(apply(*reader, nullptr), States::TOPLEVEL_DOMAINS);
    EXPECT_EQ(heldVersion(*reader), 9);

    // A writer removes its broken file at once, and one that breaks later when it is loaded.
    fs::remove_all(sharedDirectory());
    pathtest::writeFile(pgDirectory() + "/topleveldomain-5", "not a configuration");
    // With the shared directory gone, the same agent type is the writer again and may delete what
    // it cannot parse.
    auto writer = makeStore(agent::AgentType::PYTHON);
    writer->initFromDisk(false);
    EXPECT_EQ(count("ConfigFromServer: Removing " + pgDirectory() + "/topleveldomain-5"), 1U);
    EXPECT_TRUE(tldFiles(pgDirectory()).empty());

    pathtest::writeFile(pgDirectory() + "/topleveldomain-6", "also not one");
    // The offered version comes from the file name: 6 is offered although the content cannot be
    // parsed. That shows only when the server agrees and apply loads the file.
    EXPECT_EQ(requestedVersion(*writer), 6);
    EXPECT_EQ(apply(*writer, nullptr), 0U);
    // The first of the two periods belongs to the parser's text "Failed to parse.", the second to
    // the log line around it.
    EXPECT_EQ(count("ConfigFromServer: Could not load topleveldomain file '" + pgDirectory() +
                    "/topleveldomain-6': Failed to parse.. Removal was OK."),
              1U);
    EXPECT_TRUE(tldFiles(pgDirectory()).empty());
    EXPECT_EQ(heldVersion(*writer), 0);
}

TEST_F(TopLevelDomainConfigurationTest, OnlyRegularFilesOfThisUserOrRootInATrustedDirectoryCount)
{
    const TldConfig planted(5, "planted", {});
    // Another user's file, a link to a good file and a directory with the name: none is a cache.
    writeTld(pgDirectory(), planted);
    // Giving a file away needs root rights. Without them the test stops here with a failure and
    // does not go on with a file that is still its own.
    ASSERT_EQ(::chown((pgDirectory() + "/topleveldomain-5").c_str(), pathtest::kOtherUser,
                      pathtest::kOtherUser),
              0);
    writeTld(m_scratch.path().string(), TldConfig(6, "elsewhere", {}));
    // The target is a good file outside the directory, so only its being a link can be the reason
    // for ignoring it.
    fs::create_symlink(m_scratch / "topleveldomain-6", pgDirectory() + "/topleveldomain-6");
    fs::create_directory(pgDirectory() + "/topleveldomain-7");
    auto store = makeStore();
    store->initFromDisk(false);
    EXPECT_EQ(heldVersion(*store), 0);
    EXPECT_EQ(requestedVersion(*store), 0);
    // Two lines, after one load at the start and one request.
    EXPECT_EQ(count("ConfigFromServer: No on-disk cache of agent toplevel domain configuration "
                    "found in " +
                    pgDirectory()),
              2U);

    // A directory others may write is neither read nor written, and its files stay.
    fs::remove(pgDirectory() + "/topleveldomain-5");
    // Written anew, the file belongs to the current user again, which leaves the mode of the
    // directory as the only obstacle.
    writeTld(pgDirectory(), planted);
    fs::permissions(pgDirectory(), fs::perms::all);
    auto open = makeStore();
    open->initFromDisk(false);
    EXPECT_EQ(heldVersion(*open), 0);
    const TldConfig eight(8, "eight", {});
    // The configuration still takes effect in memory. Only storing it fails, which the log line
    // below reports.
    EXPECT_EQ(apply(*open, &eight.message), States::TOPLEVEL_DOMAINS);
    // The list goes by name, so it includes the link and the directory. No topleveldomain-8 was
    // added and nothing was removed.
    EXPECT_EQ(tldFiles(pgDirectory()),
              (std::vector<std::string>{"topleveldomain-5", "topleveldomain-6",
                                        "topleveldomain-7"}));
    EXPECT_EQ(count("ConfigFromServer: Unable to store updated toplevel domain configuration: "
                    "untrusted directory: "),
              1U);
}

TEST_F(TopLevelDomainConfigurationTest, DebugSwitchSilencesOnlyTheKeyedLinesEachCappedPerSite)
{
    writeTld(pgDirectory(), TldConfig(5, "five", {}));
    m_runtime.setBoolean("debugConfigFromServerTopLevelDomainConfig", false, 1, false);
    auto store = makeStore();
    store->initFromDisk(false);
    (void)requestedVersion(*store);
    const TldConfig six(6, "six", {});
    apply(*store, &six.message);
    apply(*store, nullptr);
    // Two searches, because the messages use both wordings. The second one leaves out the first
    // letter to match "Toplevel" as well as "toplevel".
    const auto lines = m_log->containing("TLD");
    const auto toplevel = m_log->containing("oplevel domain");
    EXPECT_EQ(lines, (std::vector<std::string>{"ConfigFromServer: loaded TLD file '" +
                                               pgDirectory() +
                                               "/topleveldomain-5' from disk (version 5)"}));
    ASSERT_EQ(toplevel.size(), 1U) << ::testing::PrintToString(toplevel);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The text after the parenthesis is left open.
    EXPECT_EQ(toplevel[0].rfind("ConfigFromServer: Updating toplevel domain configuration from "
                                "revision 5 to 6 (",
                                0),
              0U);

    // Switched on: ten lines of one site in six hours, then the count of those held back.
    m_runtime.setBoolean("debugConfigFromServerTopLevelDomainConfig", true, 1, false);
    // This store is a writer and has saved version 6 itself. With the file gone, each request
    // below reaches the same log site.
    fs::remove(pgDirectory() + "/topleveldomain-6");
    for (int i = 0; i < 12; ++i) {
        (void)requestedVersion(*store);
    }
    EXPECT_EQ(count("ConfigFromServer: no TLD on disk found, requesting active version 6."), 10U);
    // Moves the clock so far that the ten admitted lines leave the window. The next line is
    // admitted and reports the 12 - 10 = 2 held back.
    m_now += 6 * HOUR_NANOS;
    (void)requestedVersion(*store);
    EXPECT_EQ(count("ConfigFromServer: no TLD on disk found, requesting active version 6. (2 "
                    "events discarded since last log)"),
              1U);
}

TEST(KeyedThrottledLogTest, AdmitsTheLimitPerKeyInAnyIntervalAndCountsTheRest)
{
    logtest::KeepingAgentLog log;
    util::RuntimeConfig runtime;
    const auto debug = runtime.registerBoolean("debugSwitch", true);
    std::int64_t now = 0;
    // Admits two lines per key in an interval of 100 microseconds. The clock counts nanoseconds,
    // hence the factor 1000, and it reads now by reference, so assigning to now moves the time.
    KeyedThrottledLog keyed(&log, debug, 2, 100, [&now] { return now * 1000; });
    // Before the first line is asked for, the note is empty and does not say 0.
    EXPECT_EQ(keyed.discardNote(), "");

    struct Step {
        std::int64_t micros;
        std::uint32_t key;
        bool admitted;
        const char* note; // after the step
    };
    // Two lines per key in any 100 µs: the third waits for the first slot to free up.
    const std::vector<Step> steps = {
        {0, 1, true, " (0 events discarded since last log)"},
        {10, 1, true, " (0 events discarded since last log)"},
        {20, 1, false, " (0 events discarded since last log)"},
        {30, 2, true, " (0 events discarded since last log)"},
        {40, 1, false, " (0 events discarded since last log)"},
        {99, 1, false, " (0 events discarded since last log)"},
        {100, 1, true, " (3 events discarded since last log)"},
        {105, 1, false, " (3 events discarded since last log)"},
        {110, 1, true, " (1 events discarded since last log)"},
    };
    // Key 1 fills its two slots at 0 and 10. The attempts at 20, 40 and 99 are counted, and at 100
    // the first slot is free again, so the note says 3. At 105 the window still holds 10 and 100,
    // and at 110 the 10 drops out with one attempt counted. A refusal leaves the note as it was,
    // and key 2 at 30 sees none of key 1's count.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.micros);
        now = step.micros;
        EXPECT_EQ(keyed.get(step.key) != nullptr, step.admitted);
        EXPECT_EQ(keyed.discardNote(), step.note);
    }
    // The same count as in the note, without the leading space.
    EXPECT_EQ(keyed.discardCount(), "(1 events discarded since last log)");

    // Switched off: nothing, and nothing is counted or remembered.
    runtime.setBoolean("debugSwitch", false, 1, false);
    now = 1000;
    // Key 3 is new and has free slots, so only the switch can be the reason for the null.
    EXPECT_EQ(keyed.get(3), nullptr);
    runtime.setBoolean("debugSwitch", true, 1, false);
    // An admitted call returns the log itself. The note below says 0, so the refusal while
    // switched off was not counted.
    EXPECT_EQ(keyed.get(3), &log);
    EXPECT_EQ(keyed.discardNote(), " (0 events discarded since last log)");
    // The level form also asks the log.
    log.setFileLogLevel(util::Log::LEVEL_WARNING);
    // Key 4 has free slots and the switch is on. The null comes from the log, whose file level
    // WARNING leaves out INFO.
    EXPECT_EQ(keyed.get(4, util::Log::LEVEL_INFO), nullptr);
}

} // namespace topleveldomaintest
