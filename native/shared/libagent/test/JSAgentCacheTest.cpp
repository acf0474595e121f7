// The JavaScript-agent kind of the server configuration store against a throwaway PKI made with
// the openssl command when the suite starts (a CA and its signers, a foreign CA, a timestamp
// authority with its own root): what each verification mode accepts, who writes the cache in a
// shared directory, which versions are kept, and that a cached archive is checked again on load.

#include "JSAgentArchiveTestSupport.h"

#include <agent/configuration/ConfigFromServer.h>

#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/supportalert/ISupportAlertBuilderFactory.h>
#include <agent/supportalert/SupportAlertBuilder.h>
#include <util/RuntimeConfig.h>
#include <util/openssl/CmsVerification.h>

#include <protocols/dispatching/Message.pb-c.h>
#include <protocols/messages/configuration/AgentBinary.pb-c.h>
#include <protocols/messages/configuration/ConfigurationRequest.pb-c.h>
#include <protocols/messages/configuration/ConfigurationResponse.pb-c.h>

#include <AgentLogTestSupport.h>
#include <EnvironmentTestSupport.h>
#include <PathTestSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/provider.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace jsagentcachetest {

namespace fs = std::filesystem;
using agent::configuration::ConfigFromServer;
using States = agent::configuration::ConfigFromServerStates;
using ::testing::HasSubstr;
using AgentBinary = Protocols__Messages__Configuration__AgentBinary;
using ResponseMessage = Protocols__Messages__Configuration__ConfigurationResponse;

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The PKI, made once: every key is an EC P-256 key.
class Pki {
public:
    Pki()
    {
        const std::string d = m_directory.path().string();
        pathtest::writeFile(d + "/ca.cnf", "[ ca ]\ndefault_ca = testca\n"
                                           "[ testca ]\ndatabase = " + d + "/index.txt\n"
                                           "new_certs_dir = " + d + "\nserial = " + d + "/caserial\n"
                                           "default_md = sha256\npolicy = anything\n"
                                           "unique_subject = no\n"
                                           "[ anything ]\ncommonName = supplied\n"
                                           "[ root ]\nbasicConstraints = critical,CA:TRUE\n"
                                           "keyUsage = critical,keyCertSign,cRLSign\n"
                                           "subjectKeyIdentifier = hash\n"
                                           "[ signer ]\nbasicConstraints = critical,CA:FALSE\n"
                                           "keyUsage = critical,digitalSignature\n"
                                           "[ tsa ]\nbasicConstraints = critical,CA:FALSE\n"
                                           "keyUsage = critical,digitalSignature\n"
                                           "extendedKeyUsage = critical,timeStamping\n");
        pathtest::writeFile(d + "/tsa.cnf", "[ tsa ]\ndefault_tsa = tsa_config\n"
                                            "[ tsa_config ]\nserial = " + d + "/tsaserial\n"
                                            "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                                            "digests = sha256\naccuracy = secs:1\n"
                                            "ess_cert_id_alg = sha256\n");
        // A CA, a key pair with a request, and a certificate issued from a request.
        const std::string script = R"(set -e
cd ")" + d + R"("
: > index.txt
echo 01 > caserial
echo 01 > tsaserial
# Roots valid since 2019, so that a signature claiming 2020 finds its chain valid then.
root() { openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key \
  -out $1.csr -subj "/CN=$1" 2>/dev/null
  openssl ca -batch -selfsign -config ca.cnf -keyfile $1.key -in $1.csr -out $1.pem -notext \
  -extensions root -startdate 20190101000000Z -enddate 20500101000000Z 2>/dev/null; }
leaf() { openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key \
  -out $1.csr -subj "/CN=$1" 2>/dev/null
  openssl ca -batch -config ca.cnf -cert $2.pem -keyfile $2.key -in $1.csr -out $1.pem -notext \
  -extensions $3 -startdate $4 -enddate $5 2>/dev/null; }
root ca
root rogueca
root tsaroot
leaf signer ca signer 20240101000000Z 20450101000000Z
leaf expired ca signer 20200101000000Z 20210101000000Z
leaf rogue rogueca signer 20240101000000Z 20450101000000Z
leaf tsa tsaroot tsa 20240101000000Z 20450101000000Z
)";
        pathtest::writeFile(d + "/make.sh", script);
        m_ok = std::system(("bash " + d + "/make.sh").c_str()) == 0;
    }

    bool ok() const { return m_ok; }
    std::string file(const std::string& name) const { return m_directory / name; }

    /// A detached PEM signature over the data by the identity, made by the openssl command.
    std::string sign(const std::string& data, const std::string& identity)
    {
        const std::string in = file("data-" + std::to_string(m_count));
        const std::string out = file("sig-" + std::to_string(m_count++));
        pathtest::writeFile(in, data);
        const std::string command = "openssl cms -sign -binary -in " + in + " -signer " +
                                    file(identity + ".pem") + " -inkey " + file(identity + ".key") +
                                    " -outform PEM -out " + out + " 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return readAll(out);
    }

    /// The same by an identity whose signature claims the signing time given: the command
    /// cannot backdate, so this one is built with the library.
    std::string signAt(const std::string& data, const std::string& identity, std::time_t when)
    {
        BIO* certIn = BIO_new_file(file(identity + ".pem").c_str(), "r");
        BIO* keyIn = BIO_new_file(file(identity + ".key").c_str(), "r");
        X509* cert = PEM_read_bio_X509(certIn, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyIn, nullptr, nullptr, nullptr);
        const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
        CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
        CMS_SignerInfo* signer = CMS_add1_signer(cms, cert, key, EVP_sha256(), flags);
        ASN1_TIME* time = ASN1_TIME_set(nullptr, when);
        CMS_signed_add1_attr_by_NID(signer, NID_pkcs9_signingTime, time->type, time, -1);
        BIO* content = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
        EXPECT_EQ(CMS_final(cms, content, nullptr, flags & ~CMS_PARTIAL), 1);
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_CMS(out, cms);
        char* text = nullptr;
        const long length = BIO_get_mem_data(out, &text);
        std::string pem(text, static_cast<std::size_t>(length));
        for (BIO* bio : {certIn, keyIn, content, out}) {
            BIO_free(bio);
        }
        ASN1_TIME_free(time);
        CMS_ContentInfo_free(cms);
        EVP_PKEY_free(key);
        X509_free(cert);
        return pem;
    }

    /// A DER timestamp response over the bytes, by the timestamp authority.
    std::string timestamp(const std::string& stamped)
    {
        const std::string in = file("stamped-" + std::to_string(m_count));
        const std::string query = file("query-" + std::to_string(m_count));
        const std::string out = file("reply-" + std::to_string(m_count++));
        pathtest::writeFile(in, stamped);
        const std::string command =
            "openssl ts -query -data " + in + " -sha256 -cert -out " + query +
            " 2>/dev/null && openssl ts -reply -config " + file("tsa.cnf") + " -queryfile " +
            query + " -signer " + file("tsa.pem") + " -inkey " + file("tsa.key") + " -out " + out +
            " 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return readAll(out);
    }

private:
    pathtest::ScratchDirectory m_directory;
    bool m_ok = false;
    int m_count = 0;
};

/// Keeps what an alert would have held instead of writing it.
class RecordingAlertBuilder : public agent::supportalert::SupportAlertBuilder {
public:
    struct Alert {
        std::string name;
        std::string summary;
        std::vector<std::pair<std::string, std::string>> artifacts;
    };

    RecordingAlertBuilder(const std::string& name, util::RuntimeConfig& runtime,
                          std::vector<Alert>& alerts)
        : SupportAlertBuilder("/nonexistent", name, false, "python", "1", runtime, nullptr),
          m_alerts(alerts)
    {
        m_alert.name = name;
    }
    void addSummaryText(const std::string& text) override { m_alert.summary += text; }
    void writeAlert() override
    {
        for (const auto& artifact : m_artifacts) {
            m_alert.artifacts.emplace_back(
                artifact->name,
                std::string(reinterpret_cast<const char*>(artifact->data), artifact->size));
        }
        m_alerts.push_back(m_alert);
    }

private:
    std::vector<Alert>& m_alerts;
    Alert m_alert;
};

class RecordingAlertFactory : public agent::supportalert::ISupportAlertBuilderFactory {
public:
    explicit RecordingAlertFactory(util::RuntimeConfig& runtime) : m_runtime(runtime) {}
    std::unique_ptr<agent::supportalert::SupportAlertBuilder>
    create(const std::string& name) override
    {
        return std::make_unique<RecordingAlertBuilder>(name, m_runtime, alerts);
    }
    std::vector<RecordingAlertBuilder::Alert> alerts;

private:
    util::RuntimeConfig& m_runtime;
};

/// One entry of a response; absent parts stay absent.
struct Binary {
    std::int64_t version;
    std::optional<std::string> data;
    std::optional<std::string> signature;
    std::optional<std::string> timestamp;
};

class JSAgentCacheTest : public ::testing::Test {
protected:
    // The checks run in a context of the suite's own, as the agent's run in its FIPS context
    // (which a test binary lacks the module for).
    static void SetUpTestSuite()
    {
        s_pki = new Pki();
        s_context = OSSL_LIB_CTX_new();
        s_provider = OSSL_PROVIDER_load(s_context, "default");
    }
    static void TearDownTestSuite()
    {
        delete s_pki;
        s_pki = nullptr;
        OSSL_PROVIDER_unload(s_provider);
        OSSL_LIB_CTX_free(s_context);
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_pki->ok()) << "the openssl command could not make the test PKI";
        ASSERT_NE(s_provider, nullptr);
        fs::create_directories(m_scratch / "pg");
    }

    std::string pgDirectory() const { return m_scratch / "pg"; }
    std::string sharedDirectory() const { return m_scratch / "shared-js"; }

    std::unique_ptr<ConfigFromServer> makeStore(std::int32_t mode,
                                                agent::AgentType type = agent::AgentType::PYTHON)
    {
        ConfigFromServer::Paths paths;
        paths.processGroupConfigurationDirectory = pgDirectory();
        paths.sharedJsAgentDirectory = sharedDirectory();
        paths.sharedTopLevelDomainDirectory = m_scratch / "shared-tld";
        paths.sharedVulnerableFunctionDirectory = m_scratch / "shared-vf";
        paths.jsAgentCaCertificatePath = s_pki->file("ca.pem");
        auto store = std::make_unique<ConfigFromServer>(
            m_log.get(), m_runtime, std::move(paths), std::nullopt, type, mode,
            ConfigFromServer::JS_AGENT,
            [this](States::Changed changed, States::Source) { m_published.push_back(changed); },
            std::make_unique<agent::configuration::VulnerableFunctionRulesetUtil>());
        store->initSupportAlerts(m_alerts, nullptr, 0);
        store->setJSAgentCryptoContext(s_context);
        return store;
    }

    /// Applies a response of these entries; the JavaScript agent's change bit.
    bool respond(ConfigFromServer& store, const std::vector<Binary>& binaries)
    {
        std::vector<AgentBinary> entries(binaries.size());
        std::vector<AgentBinary*> pointers;
        const auto bytes = [](const std::optional<std::string>& text, protobuf_c_boolean& has,
                              ProtobufCBinaryData& field) {
            has = text.has_value();
            if (has) {
                field = {text->size(),
                         reinterpret_cast<std::uint8_t*>(const_cast<char*>(text->data()))};
            }
        };
        for (std::size_t i = 0; i < binaries.size(); ++i) {
            AgentBinary& entry = entries[i];
            protocols__messages__configuration__agent_binary__init(&entry);
            entry.has_version = true;
            entry.version = binaries[i].version;
            bytes(binaries[i].data, entry.has_data, entry.data);
            bytes(binaries[i].signature, entry.has_signature, entry.signature);
            bytes(binaries[i].timestamp, entry.has_timestamp, entry.timestamp);
            pointers.push_back(&entry);
        }
        ResponseMessage message = PROTOCOLS__MESSAGES__CONFIGURATION__CONFIGURATION_RESPONSE__INIT;
        message.n_jsagentmultibinaries = pointers.size();
        message.jsagentmultibinaries = pointers.data();
        auto* copy = agent::communication::MessageBase::copy(message, m_allocator);
        Protocols__Dispatching__Message header = PROTOCOLS__DISPATCHING__MESSAGE__INIT;
        const std::size_t before = m_published.size();
        store.handleConfigurationResponse({&copy->base, &m_allocator, &header},
                                          States::PERIODIC_REQUEST);
        EXPECT_EQ(m_published.size(), before + 1);
        return (m_published.back() & States::JS_AGENT) != 0;
    }

    static std::set<std::int64_t> held(ConfigFromServer& store)
    {
        std::set<std::int64_t> versions;
        ConfigFromServer::JSAgentStore* agents = store.getJSAgentStore();
        agents->lock();
        for (const auto& entry : agents->sources) {
            versions.insert(entry.first);
        }
        agents->unlock();
        return versions;
    }

    /// The core text of a held version ("<none>" without a source).
    static std::string coreOf(ConfigFromServer& store, std::int64_t version)
    {
        ConfigFromServer::JSAgentStore* agents = store.getJSAgentStore();
        agents->lock();
        const auto found = agents->sources.find(version);
        std::string core = found == agents->sources.end() || found->second == nullptr
                               ? "<none>"
                               : found->second->getCore(false);
        agents->unlock();
        return core;
    }

    /// The file names in the directory.
    static std::set<std::string> files(const std::string& directory)
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    /// A signed agent of the version, ready for a response in the signature mode.
    Binary signedAgent(std::int64_t version)
    {
        const std::string archive = agentArchive(version);
        return {version, archive, s_pki->sign(archive, "signer"), std::nullopt};
    }

    std::string agentArchive(std::int64_t version)
    {
        return jsagenttest::makeArchive(m_scratch / ("build-" + std::to_string(m_built++) + ".zip"),
                                        jsagenttest::agentEntries(version));
    }

    std::size_t count(const std::string& part) const { return m_log->containing(part).size(); }

    void TearDown() override
    {
        // What the store said, for a failure's diagnosis.
        if (HasFailure()) {
            for (const auto& message : m_log->messages()) {
                std::cerr << "log: " << message.text << "\n";
            }
        }
    }

    static Pki* s_pki;
    static OSSL_LIB_CTX* s_context;
    static OSSL_PROVIDER* s_provider;
    pathtest::ScratchDirectory m_scratch;
    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
    util::RuntimeConfig m_runtime;
    std::shared_ptr<RecordingAlertFactory> m_alerts =
        std::make_shared<RecordingAlertFactory>(m_runtime);
    agent::communication::MessageAllocator m_allocator{1 << 22};
    std::vector<std::uint32_t> m_published;
    int m_built = 0;
};

Pki* JSAgentCacheTest::s_pki = nullptr;
OSSL_LIB_CTX* JSAgentCacheTest::s_context = nullptr;
OSSL_PROVIDER* JSAgentCacheTest::s_provider = nullptr;

TEST_F(JSAgentCacheTest, EachModeAcceptsOnlyWhatItCanVerify)
{
    // The timestamp authority chains to a root of the test's own, named by the setting.
    envtest::ScopedVariables root;
    root.set("ZQ_TRUSTED_TIMESTAMP_ROOT_CERTIFICATE", s_pki->file("tsaroot.pem").c_str());
    const std::string archive = agentArchive(9);
    const std::string other = agentArchive(8);
    const std::string good = s_pki->sign(archive, "signer");
    const std::string stamp = s_pki->timestamp(good);
    const std::string rogue = s_pki->sign(archive, "rogue");
    const std::string expired = s_pki->sign(archive, "expired");
    // Inside the expired certificate's validity by its own claim.
    const std::string backdated = s_pki->signAt(archive, "expired", 1593561600); // 2020-07-01
    struct Case {
        const char* name;
        std::int32_t mode;
        Binary binary;
        bool accepted;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unsigned mode", ConfigFromServer::JS_AGENT_UNSIGNED,
         {9, archive, std::nullopt, std::nullopt}, true,
         "ConfigFromServer JSAgent: accepting unsigned JS Agent, checking disabled"},
        {"signed", ConfigFromServer::JS_AGENT_SIGNATURE, {9, archive, good, std::nullopt}, true,
         "ConfigFromServer JSAgent: signature check success!"},
        {"no signature", ConfigFromServer::JS_AGENT_SIGNATURE,
         {9, archive, std::nullopt, std::nullopt}, false,
         "ConfigFromServer JSAgent: JSAgent data present but no signature, ignoring update."},
        {"foreign signer", ConfigFromServer::JS_AGENT_SIGNATURE, {9, archive, rogue, std::nullopt},
         false, "ConfigFromServer JSAgent: signature check failed for version 9: "},
        {"other data", ConfigFromServer::JS_AGENT_SIGNATURE, {9, other, good, std::nullopt}, false,
         "ConfigFromServer JSAgent: signature check failed for version 9: "},
        {"expired signer", ConfigFromServer::JS_AGENT_SIGNATURE,
         {9, archive, expired, std::nullopt}, false, "certificate has expired"},
        // Judged now too, not only at the time the signer claims.
        {"backdated by an expired signer", ConfigFromServer::JS_AGENT_SIGNATURE,
         {9, archive, backdated, std::nullopt}, false, "certificate has expired"},
        {"signed and stamped", ConfigFromServer::JS_AGENT_SIGNATURE_AND_TIMESTAMP,
         {9, archive, good, stamp}, true, "ConfigFromServer JSAgent: TSR signature check success!"},
        {"stamped, no signature", ConfigFromServer::JS_AGENT_SIGNATURE_AND_TIMESTAMP,
         {9, archive, std::nullopt, stamp}, false,
         "ConfigFromServer JSAgent: JSAgent data present but no signature, ignoring update."},
        {"signed, no timestamp", ConfigFromServer::JS_AGENT_SIGNATURE_AND_TIMESTAMP,
         {9, archive, good, std::nullopt}, false,
         "ConfigFromServer JSAgent: JSAgent data present but no trusted timestamp, ignoring "
         "update."},
        {"timestamp of another signature", ConfigFromServer::JS_AGENT_SIGNATURE_AND_TIMESTAMP,
         {9, archive, good, s_pki->timestamp(rogue)}, false,
         "ConfigFromServer JSAgent: TSR signature check failed for version 9: "},
        {"stamped foreign signature", ConfigFromServer::JS_AGENT_SIGNATURE_AND_TIMESTAMP,
         {9, archive, rogue, s_pki->timestamp(rogue)}, false,
         "ConfigFromServer JSAgent: TSR signature check failed for version 9: "},
        {"stamped now, signer expired", ConfigFromServer::JS_AGENT_SIGNATURE_AND_TIMESTAMP,
         {9, archive, expired, s_pki->timestamp(expired)}, false, "certificate has expired"},
        {"unknown mode", 3, {9, archive, good, stamp}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(pgDirectory());
        fs::create_directories(pgDirectory());
        m_log->clear();
        auto store = makeStore(c.mode);
        EXPECT_EQ(respond(*store, {c.binary}), c.accepted);
        EXPECT_EQ(held(*store), c.accepted ? std::set<std::int64_t>{9} : std::set<std::int64_t>{});
        EXPECT_EQ(count("ConfigFromServer JSAgent: accepting received agent version 9"),
                  c.accepted ? 1U : 0U);
        EXPECT_EQ(fs::exists(pgDirectory() + "/jsagent-9.zip"), c.accepted);
        if (!c.message.empty()) {
            EXPECT_EQ(count(c.message), 1U);
        }
        if (c.accepted) {
            EXPECT_EQ(coreOf(*store, 9), "core-9");
        }
    }
    // Unsigned acceptance is announced at every start.
    m_log->clear();
    makeStore(ConfigFromServer::JS_AGENT_UNSIGNED);
    makeStore(ConfigFromServer::JS_AGENT_SIGNATURE);
    EXPECT_EQ(count("acceptUnsignedJavascriptAgent is on"), 1U);
}

TEST_F(JSAgentCacheTest, VersionsAreKeptLoadedAndRemovedByTheResponse)
{
    auto first = makeStore(ConfigFromServer::JS_AGENT_SIGNATURE);
    EXPECT_TRUE(respond(*first, {signedAgent(5), signedAgent(6), signedAgent(7)}));
    EXPECT_EQ(held(*first), (std::set<std::int64_t>{5, 6, 7}));
    // The JavaScript-agent log goes quiet for 6 hours after a line; the agent log does not.
    EXPECT_EQ(count("ConfigFromServer JSAgent: signature check success!"), 1U);
    EXPECT_EQ(count("ConfigFromServer JSAgent: accepting received agent version "), 3U);
    EXPECT_EQ(files(pgDirectory()),
              (std::set<std::string>{"jsagent-5.zip", "jsagent-6.zip", "jsagent-7.zip",
                                     "jsagentsignature-5.pem", "jsagentsignature-6.pem",
                                     "jsagentsignature-7.pem"}));

    // Listed without data: 5 is kept, 6 and 7 go from memory and disk; nothing new.
    EXPECT_FALSE(respond(*first, {{5, std::nullopt, std::nullopt, std::nullopt}}));
    EXPECT_EQ(held(*first), (std::set<std::int64_t>{5}));
    EXPECT_EQ(files(pgDirectory()),
              (std::set<std::string>{"jsagent-5.zip", "jsagentsignature-5.pem"}));

    // Another process of the group finds 5 on disk when the server lists it.
    auto second = makeStore(ConfigFromServer::JS_AGENT_SIGNATURE);
    EXPECT_TRUE(respond(*second, {{5, std::nullopt, std::nullopt, std::nullopt}}));
    EXPECT_EQ(coreOf(*second, 5), "core-5");

    // And at its start.
    auto third = makeStore(ConfigFromServer::JS_AGENT_SIGNATURE);
    third->initFromDisk(false);
    EXPECT_EQ(m_published.back(), States::JS_AGENT);
    EXPECT_EQ(count("ConfigFromServer: Loading JS agent from " + pgDirectory() + "/jsagent-5.zip"),
              2U); // the listed load and the start-up load
    EXPECT_EQ(count("ConfigFromServer: JS agent version 5 loaded."), 1U);
    EXPECT_EQ(coreOf(*third, 5), "core-5");

    // A response that lists nothing empties memory and cache.
    EXPECT_FALSE(respond(*third, {}));
    EXPECT_TRUE(held(*third).empty());
    EXPECT_TRUE(files(pgDirectory()).empty());
}

TEST_F(JSAgentCacheTest, RequestReportsHeldAndCachedVersionsOnce)
{
    auto store = makeStore(ConfigFromServer::JS_AGENT_SIGNATURE);
    EXPECT_TRUE(respond(*store, {signedAgent(3)}));
    // Temporary names count; other names do not.
    for (const char* name : {"jsagent-12.zip.tmp", "jsagent-4.zip", "jsagent-x.zip",
                             "jsagentsignature-99.pem", "other-5.zip"}) {
        pathtest::writeFile(pgDirectory() + "/" + name, "");
    }
    for (int v = 20; v < 28; ++v) {
        pathtest::writeFile(pgDirectory() + "/jsagent-" + std::to_string(v) + ".zip", "");
    }
    EXPECT_EQ(store->getOnDiskJSAgentVersions(false),
              (std::set<std::int64_t>{3, 4, 12, 20, 21, 22, 23, 24, 25, 26, 27}));
    const std::size_t before = m_allocator.getAllocatedSize();
    auto* request = store->createConfigurationRequest(m_allocator);
    ASSERT_NE(request, nullptr);
    EXPECT_TRUE(request->has_needjsagentmultibinaries && request->needjsagentmultibinaries);
    EXPECT_FALSE(request->has_jsagentbinaryversion);
    EXPECT_EQ(std::vector<std::int64_t>(request->jsagentmultibinaryversions,
                                        request->jsagentmultibinaryversions +
                                            request->n_jsagentmultibinaryversions),
              (std::vector<std::int64_t>{3, 4, 12, 20, 21, 22, 23, 24, 25, 26, 27}));
    // The version array is the request's: freed with it.
    agent::communication::MessageAllocator::freeMessage(&request->base, m_allocator);
    EXPECT_EQ(m_allocator.getAllocatedSize(), before);

    // A disabled kind asks for nothing.
    store->setDisabledKinds(ConfigFromServer::JS_AGENT);
    auto* quiet = store->createConfigurationRequest(m_allocator);
    EXPECT_FALSE(quiet->has_needjsagentmultibinaries);
    EXPECT_EQ(quiet->n_jsagentmultibinaryversions, 0U);
    agent::communication::MessageAllocator::freeMessage(&quiet->base, m_allocator);
}

TEST_F(JSAgentCacheTest, OnlyTheOsAgentWritesTheSharedDirectory)
{
    // The shared directory is the OS agent's: a non-OS agent never makes it.
    fs::create_directories(sharedDirectory());
    auto os = makeStore(ConfigFromServer::JS_AGENT_SIGNATURE, agent::AgentType::OS);
    auto python = makeStore(ConfigFromServer::JS_AGENT_SIGNATURE);

    EXPECT_TRUE(respond(*os, {signedAgent(10)}));
    EXPECT_EQ(held(*os), (std::set<std::int64_t>{10}));
    EXPECT_EQ(coreOf(*os, 10), "<none>"); // the OS agent keeps the version only
    EXPECT_EQ(files(sharedDirectory()),
              (std::set<std::string>{"jsagent-10.zip", "jsagentsignature-10.pem"}));
    EXPECT_FALSE(fs::exists(pgDirectory() + "/jsagent-10.zip"));

    // The Python agent reads the listed version from the shared file, writes nothing there.
    EXPECT_TRUE(respond(*python, {{10, std::nullopt, std::nullopt, std::nullopt}, signedAgent(11)}));
    EXPECT_EQ(coreOf(*python, 10), "core-10");
    EXPECT_EQ(coreOf(*python, 11), "core-11");
    EXPECT_EQ(files(sharedDirectory()),
              (std::set<std::string>{"jsagent-10.zip", "jsagentsignature-10.pem"}));
    EXPECT_TRUE(files(pgDirectory()).empty());
    // Nor does it remove what the server no longer lists.
    EXPECT_FALSE(respond(*python, {}));
    EXPECT_TRUE(held(*python).empty());
    EXPECT_TRUE(fs::exists(sharedDirectory() + "/jsagent-10.zip"));
    // It still reports the shared version it finds.
    EXPECT_EQ(python->getOnDiskJSAgentVersions(true), (std::set<std::int64_t>{10}));

    // Without a usable shared directory the OS agent writes the process group's.
    fs::remove_all(sharedDirectory());
    pathtest::writeFile(sharedDirectory(), "not a directory");
    auto lone = makeStore(ConfigFromServer::JS_AGENT_SIGNATURE, agent::AgentType::OS);
    EXPECT_TRUE(respond(*lone, {signedAgent(12)}));
    EXPECT_TRUE(fs::exists(pgDirectory() + "/jsagent-12.zip"));
}

TEST_F(JSAgentCacheTest, CachedArchiveIsCheckedAgainOnLoad)
{
    envtest::ScopedVariables root;
    root.set("ZQ_TRUSTED_TIMESTAMP_ROOT_CERTIFICATE", s_pki->file("tsaroot.pem").c_str());
    const std::string zip = pgDirectory() + "/jsagent-5.zip";
    struct Case {
        const char* name;
        std::int32_t mode;
        std::function<void()> spoil;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"one byte changed", ConfigFromServer::JS_AGENT_SIGNATURE,
         [&] {
             std::string bytes = readAll(zip);
             bytes[bytes.size() / 2] ^= 0x01;
             pathtest::writeFile(zip, bytes);
         },
         "util::openssl::Exception in "},
        {"signature gone", ConfigFromServer::JS_AGENT_SIGNATURE,
         [&] { fs::remove(pgDirectory() + "/jsagentsignature-5.pem"); },
         "no usable signature stored beside the archive"},
        {"timestamp gone", ConfigFromServer::JS_AGENT_SIGNATURE_AND_TIMESTAMP,
         [&] { fs::remove(pgDirectory() + "/jsagenttimestamp-5.tsr"); },
         "no usable trusted timestamp stored beside the archive"},
        {"writable by others", ConfigFromServer::JS_AGENT_SIGNATURE,
         [&] { fs::permissions(zip, fs::perms::others_write, fs::perm_options::add); },
         "writable by group or others"},
        {"owned by another user", ConfigFromServer::JS_AGENT_SIGNATURE,
         [&] { ASSERT_EQ(::chown(zip.c_str(), 65534, 65534), 0); }, "owned by user 65534"},
        {"a link", ConfigFromServer::JS_AGENT_SIGNATURE,
         [&] {
             fs::rename(zip, m_scratch / "elsewhere.zip");
             fs::create_symlink(m_scratch / "elsewhere.zip", zip);
         },
         "Error opening file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(pgDirectory());
        fs::create_directories(pgDirectory());
        m_log->clear();
        Binary agent = signedAgent(5);
        agent.timestamp = s_pki->timestamp(*agent.signature);
        auto writer = makeStore(c.mode);
        ASSERT_TRUE(respond(*writer, {agent}));
        // Untouched, it loads.
        auto intact = makeStore(c.mode);
        intact->initJSAgentFromDisk();
        EXPECT_EQ(held(*intact), (std::set<std::int64_t>{5}));

        c.spoil();
        auto reader = makeStore(c.mode);
        reader->initJSAgentFromDisk();
        EXPECT_TRUE(held(*reader).empty());
        EXPECT_EQ(m_published.back(), States::NONE);
        const auto refused =
            m_log->containing("ConfigFromServer: Unusable cached JS agent file, removing: " + zip +
                              ": ");
        ASSERT_EQ(refused.size(), 1U);
        EXPECT_THAT(refused.front(), HasSubstr(c.reason));
        // The writer removes what it cannot use, with its proofs.
        EXPECT_FALSE(fs::exists(fs::symlink_status(zip)));
        EXPECT_FALSE(fs::exists(pgDirectory() + "/jsagentsignature-5.pem"));
    }
}

TEST_F(JSAgentCacheTest, DistrustedGroupDirectoryIsNeitherReadNorWritten)
{
    auto writer = makeStore(ConfigFromServer::JS_AGENT_SIGNATURE);
    ASSERT_TRUE(respond(*writer, {signedAgent(5)}));
    fs::permissions(pgDirectory(), fs::perms::others_write, fs::perm_options::add);
    auto reader = makeStore(ConfigFromServer::JS_AGENT_SIGNATURE);
    reader->initJSAgentFromDisk();
    EXPECT_TRUE(held(*reader).empty());
    EXPECT_EQ(count("ConfigFromServer: Loading JS agent from"), 0U);
    EXPECT_TRUE(reader->getOnDiskJSAgentVersions(false).empty());
    // Received agents stay in memory only.
    EXPECT_TRUE(respond(*reader, {signedAgent(6)}));
    EXPECT_FALSE(fs::exists(pgDirectory() + "/jsagent-6.zip"));
    EXPECT_TRUE(fs::exists(pgDirectory() + "/jsagent-5.zip"));
}

TEST_F(JSAgentCacheTest, UnusableArchiveRaisesOneAlertWithTheArchive)
{
    auto store = makeStore(ConfigFromServer::JS_AGENT_UNSIGNED);
    const std::string notZip = "this is no archive";
    const std::string noCore =
        jsagenttest::makeArchive(m_scratch / "nocore.zip", {{"a_dom/module.properties", "x=1"}});
    EXPECT_FALSE(respond(*store, {{1, notZip, std::nullopt, std::nullopt},
                                  {2, noCore, std::nullopt, std::nullopt}}));
    EXPECT_TRUE(held(*store).empty());
    EXPECT_TRUE(files(pgDirectory()).empty());
    // The gate lets one line and one alert through in 6 hours.
    EXPECT_EQ(count("Unable to unzip JS agent: "), 1U);
    ASSERT_EQ(m_alerts->alerts.size(), 1U);
    const auto& alert = m_alerts->alerts.front();
    EXPECT_EQ(alert.name, "internalProblem:");
    EXPECT_THAT(alert.summary, ::testing::StartsWith("agentType: 21\nerror: Unable to extract JS "
                                                     "agent: Unable to open ZIP file <in-memory>"));
    ASSERT_EQ(alert.artifacts.size(), 1U);
    EXPECT_EQ(alert.artifacts.front().first, "JSAgent.zip");
    EXPECT_EQ(alert.artifacts.front().second, notZip);
}

TEST_F(JSAgentCacheTest, RequestsAndReadersMeetResponsesOnlyUnderTheStoresLock)
{
    auto store = makeStore(ConfigFromServer::JS_AGENT_SIGNATURE);
    const Binary five = signedAgent(5);
    const Binary six = signedAgent(6);
    agent::communication::MessageAllocator requests{1 << 20};
    std::atomic<bool> done{false};
    std::thread requester([&] {
        while (!done.load()) {
            auto* request = store->createConfigurationRequest(requests);
            EXPECT_TRUE(request->needjsagentmultibinaries);
            agent::communication::MessageAllocator::freeMessage(&request->base, requests);
        }
    });
    std::thread reader([&] {
        while (!done.load()) {
            const std::set<std::int64_t> versions = held(*store);
            EXPECT_TRUE(versions.size() <= 2) << versions.size();
        }
    });
    for (int i = 0; i < 20; ++i) {
        respond(*store, i % 2 == 0 ? std::vector<Binary>{five, six} : std::vector<Binary>{five});
    }
    done.store(true);
    requester.join();
    reader.join();
    EXPECT_EQ(held(*store), (std::set<std::int64_t>{5}));
}

} // namespace jsagentcachetest
