/*
 * Checks detached CMS signatures, with and without a trusted timestamp, against certificates
 * generated at run time. makeIdentity creates keys and certificates, sign and timestamp turn them
 * into the inputs, and the fixture's verify and verifyStamped pass these to the library; failureOf
 * turns the outcome into text that the tables compare. The fixture builds its certificates once
 * and shares them, so tests must not change them. OpenSSL's error queue belongs to the thread and
 * must be empty after each fixture test. The last tests need no certificates and cover input
 * opening, time conversion and exception text.
 */
#include "PathTestSupport.h"

#include <util/Environment.h>
#include <util/Log.h>
#include <util/openssl/CmsVerification.h>
#include <util/openssl/CryptoProviders.h>
#include <util/openssl/Exception.h>
#include <util/openssl/TrustedTimestampRoot.h>
#include <util/openssl/X509ErrorCategory.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// A throwaway PKI made when the suite starts: CAs, signers and timestamp authorities with the
// validity each case needs, detached signatures and RFC 3161 responses over them. The checks
// run in a library context of the suite's own, as the agent's run in its own.

namespace {

using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using util::openssl::DataSource;
using util::openssl::OpensslFree;

using KeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree<&EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OpensslFree<&X509_free>>;

constexpr long kDay = 24 * 60 * 60;

// The role selects the certificate extensions in makeIdentity, and these decide what OpenSSL lets
// a certificate do: issue others, sign data, or stamp times.
enum class Role { Ca, Signer, TimestampAuthority };

// Owns both parts. An issuer is needed only while makeIdentity runs, because the new certificate
// gets a copy of the issuer's name and a finished signature.
struct Identity {
    KeyPtr key;
    CertPtr cert;
};

// The value is given in OpenSSL's configuration syntax and turned into an extension; the context
// supplies the issuer and subject certificates for values that are computed from them. The ASSERT
// macros return from this helper alone, so a failure is recorded but the caller goes on.
void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    ASSERT_NE(extension, nullptr) << value;
    // Adds a copy at the end (-1), which is why the extension made here is still freed below.
    ASSERT_EQ(X509_add_ext(cert, extension, -1), 1);
    X509_EXTENSION_free(extension);
}

// A certificate valid from now + fromOffset to now + toOffset (seconds), issued by issuer or,
// without one, self-signed.
Identity makeIdentity(const char* name, Role role, const Identity* issuer, std::time_t now,
                      long fromOffset, long toOffset)
{
    // Serial numbers must differ between certificates of one issuer: a CMS signer is by default
    // identified by issuer name and serial number, so a repeated number could point to the wrong
    // certificate.
    static long serial = 1;
    Identity identity{KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")),
                      CertPtr(X509_new())};
    X509* cert = identity.cert.get();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    // Without an issuer the certificate names itself and is signed with its own key, which makes
    // it a root.
    X509* issuerCert = issuer != nullptr ? issuer->cert.get() : cert;
    EVP_PKEY* issuerKey = issuer != nullptr ? issuer->key.get() : identity.key.get();
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    // Both ends of the validity count from the same base. With fromOffset = -20 * kDay and
    // toOffset = -10 * kDay the certificate began 1728000 seconds before now and ended 864000
    // seconds before now.
    std::time_t base = now;
    X509_time_adj(X509_getm_notBefore(cert), fromOffset, &base);
    X509_time_adj(X509_getm_notAfter(cert), toOffset, &base);
    X509_set_pubkey(cert, identity.key.get());
    // "hash" is computed from the public key in the certificate, so the key has to be set before
    // this call.
    addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    switch (role) {
    case Role::Ca:
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
    case Role::Signer:
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
        break;
    case Role::TimestampAuthority:
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
        // OpenSSL accepts a certificate as timestamp signer only if this usage is present,
        // critical and the sole extended usage; without it TS_RESP_CTX_set_signer_cert in
        // timestamp() would fail.
        addExtension(cert, issuerCert, NID_ext_key_usage, "critical,timeStamping");
        break;
    }
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would invalidate it. The call returns the signature's length, so success is a value
    // above 0.
    EXPECT_GT(X509_sign(cert, issuerKey, EVP_sha256()), 0);
    return identity;
}

std::string toPem(X509* cert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the text must be copied before BIO_free.
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

// Copies by length rather than up to a zero byte, so it serves DER output as well as PEM. The BIO
// stays with the caller.
std::string bioText(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Describes one signer for sign(). The identity is borrowed and must outlive the call.
struct SignerSpec {
    const Identity* identity;
    std::optional<std::time_t> signingTime; // empty: OpenSSL stamps the current time
    // Added to the flags that sign() uses. CMS_NOATTR leaves out the signed attributes and with
    // them the signing time; CMS_NOCERTS leaves the signer's certificate out of the signature.
    unsigned int flags = 0;                 // e.g. CMS_NOATTR, CMS_NOCERTS
};

// A detached PEM signature over the content; extra certificates travel with it.
std::string sign(const std::string& content, const std::vector<SignerSpec>& signers,
                 const std::vector<X509*>& extraCerts = {})
{
    // CMS_PARTIAL keeps the structure open, so that signers, attributes and certificates can be
    // added before CMS_final. CMS_DETACHED leaves the content out of the result, and CMS_BINARY
    // keeps its line ends from being converted.
    const unsigned int flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
    EXPECT_NE(cms, nullptr);
    for (const SignerSpec& signer : signers) {
        CMS_SignerInfo* info =
            CMS_add1_signer(cms, signer.identity->cert.get(), signer.identity->key.get(),
                            EVP_sha256(), flags | signer.flags);
        EXPECT_NE(info, nullptr);
        if (signer.signingTime) {
            ASN1_TIME* time = ASN1_TIME_set(nullptr, *signer.signingTime);
            // With length -1 the data is taken as an ASN.1 string object of the given type and
            // copied, so time is freed afterwards. The attribute has to be in place before
            // CMS_final signs the attributes; when it is absent, OpenSSL puts in the current time.
            EXPECT_EQ(
                CMS_signed_add1_attr_by_NID(info, NID_pkcs9_signingTime, time->type, time, -1), 1);
            ASN1_TIME_free(time);
        }
    }
    for (X509* cert : extraCerts) {
        EXPECT_EQ(CMS_add1_cert(cms, cert), 1);
    }
    // The memory BIO reads straight from the string without copying it, so content must live until
    // CMS_final is done.
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    // Digests the content and creates the signatures. The partial flag is removed because the
    // structure is now to be completed.
    EXPECT_EQ(CMS_final(cms, in, nullptr, flags & ~CMS_PARTIAL), 1);
    BIO* out = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_CMS(out, cms), 1);
    std::string pem = bioText(out);
    BIO_free(out);
    BIO_free(in);
    CMS_ContentInfo_free(cms);
    return pem;
}

// Callback through which OpenSSL asks for the time to stamp. data points to the when parameter of
// timestamp(), which lives until the response has been created. Returning 1 reports success.
int fixedTime(TS_RESP_CTX*, void* data, long* seconds, long* microseconds)
{
    *seconds = static_cast<long>(*static_cast<std::time_t*>(data));
    *microseconds = 0;
    return 1;
}

// A DER timestamp response of the authority over the stamped bytes, at the given time.
std::string timestamp(const std::string& stamped, const Identity& authority, std::time_t when)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // A timestamp covers a digest of the stamped bytes, not the bytes themselves. This digest
    // becomes the imprint in the request, and the verifier compares it with the one it computes.
    SHA256(reinterpret_cast<const unsigned char*>(stamped.data()), stamped.size(), digest);
    X509_ALGOR* algorithm = X509_ALGOR_new();
    // The algorithm object holds the identifier; the imprint and then the request take copies of
    // what they are given, so algorithm, imprint and request are freed one by one at the end.
    X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
    TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
    TS_MSG_IMPRINT_set_algo(imprint, algorithm);
    TS_MSG_IMPRINT_set_msg(imprint, digest, sizeof digest);
    TS_REQ* request = TS_REQ_new();
    TS_REQ_set_version(request, 1);
    TS_REQ_set_msg_imprint(request, imprint);
    // Asks for the authority's certificate inside the response. The verifier is handed just a
    // root, so it needs that certificate to build the chain from the signer to the root.
    TS_REQ_set_cert_req(request, 1);
    // TS_RESP_create_response reads the request as DER from a BIO, so it is encoded first.
    BIO* requestBio = BIO_new(BIO_s_mem());
    EXPECT_EQ(i2d_TS_REQ_bio(requestBio, request), 1);

    TS_RESP_CTX* context = TS_RESP_CTX_new();
    EXPECT_EQ(TS_RESP_CTX_set_signer_cert(context, authority.cert.get()), 1);
    EXPECT_EQ(TS_RESP_CTX_set_signer_key(context, authority.key.get()), 1);
    // The request names no policy, so the response takes this default; without a default it could
    // not be granted.
    ASN1_OBJECT* policy = OBJ_txt2obj("1.3.6.1.4.1.4146.2.3", 1);
    EXPECT_EQ(TS_RESP_CTX_set_def_policy(context, policy), 1);
    // Lists SHA-256 as a digest accepted in requests; a request with an unlisted digest would be
    // rejected. The next call sets something else, the digest for the authority's own signature.
    EXPECT_EQ(TS_RESP_CTX_add_md(context, EVP_sha256()), 1);
    EXPECT_EQ(TS_RESP_CTX_set_signer_digest(context, EVP_sha256()), 1);
    TS_RESP_CTX_set_time_cb(context, fixedTime, &when);
    TS_RESP* response = TS_RESP_create_response(context, requestBio);
    EXPECT_NE(response, nullptr);
    // A rejected request also yields a response object, so a non-null pointer is not enough and
    // the status has to be checked too.
    EXPECT_EQ(ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(response))),
              TS_STATUS_GRANTED);
    BIO* out = BIO_new(BIO_s_mem());
    EXPECT_EQ(i2d_TS_RESP_bio(out, response), 1);
    std::string der = bioText(out);

    BIO_free(out);
    TS_RESP_free(response);
    TS_RESP_CTX_free(context);
    ASN1_OBJECT_free(policy);
    BIO_free(requestBio);
    TS_REQ_free(request);
    TS_MSG_IMPRINT_free(imprint);
    X509_ALGOR_free(algorithm);
    return der;
}

using pathtest::writeFile;

// The source keeps the string's address and length instead of a copy, so the string must outlive
// it.
DataSource memory(const std::string& bytes)
{
    return DataSource(bytes.data(), bytes.size());
}

// Gives the form in which the verifier prints dates in its messages. It has to be UTC, or the
// expected texts would fail in other time zones. For 0 it gives "1970-01-01 00:00:00".
std::string formatUtc(std::time_t seconds)
{
    std::tm time{};
    gmtime_r(&seconds, &time);
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", time);
}

// The text of the exception that the call throws, or "<accepted>".
template <typename Call>
std::string failureOf(Call&& call)
{
    // Catches just the library's OpenSSL exception. Another type passes through and fails the
    // test, so a wrong kind of error is not mistaken for a refusal.
    try {
        call();
    } catch (const util::openssl::Exception& e) {
        return e.what();
    }
    return "<accepted>";
}

// Keeps the lines that reach log() with their levels, at matching positions in the two vectors. It
// does no filtering itself, so an empty list means that the level check took place before log()
// was called.
class CapturingLogCmsVerification : public util::Log {
public:
    explicit CapturingLogCmsVerification(int level) : util::Log(level) {}
    void log(const char* message, int level, int) override
    {
        m_lines.emplace_back(message);
        m_levels.push_back(level);
    }
    std::vector<std::string> m_lines;
    std::vector<int> m_levels;
};

// Sets an environment variable for the length of a scope. Each change is followed by a reset of
// the library's environment state, so that the next lookup sees it. The destructor removes the
// variable, whatever it held before. The name is kept as a pointer and must outlive the object;
// string literals do.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const std::string& value) : m_name(name)
    {
        setenv(name, value.c_str(), 1);
        util::detail::resetEnvironmentForTesting();
    }
    ~EnvironmentVariable()
    {
        unsetenv(m_name);
        util::detail::resetEnvironmentForTesting();
    }
    // A copy would unset the variable at its own end, while the first object still counts on it.
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    const char* m_name;
};

// Holds one set of certificates for the whole suite, since key generation and signing need to
// happen just once. The set lives behind a static pointer, created before the first test and
// deleted after the last, so that its files and library context exist exactly that long.
class UtilOpensslCmsVerification : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s = new Pki(); }
    static void TearDownTestSuite()
    {
        delete s;
        s = nullptr;
    }
    void TearDown() override
    {
        // Every path leaves the thread's error queue as it found it: empty.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }

    // Members are initialized in the order of their declaration, and that order matters: the
    // directory comes before the paths in it, now before the validity periods, and each issuer
    // before the certificates it signs. Moving a root below its signer would read an unset
    // identity.
    struct Pki {
        pathtest::ScratchDirectory directory;
        std::time_t now = std::time(nullptr);
        // A library context apart from OpenSSL's default one, with the default provider loaded
        // into it. A failed load leaves a null pointer, which the first test asserts against.
        OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
        OSSL_PROVIDER* provider = OSSL_PROVIDER_load(context, "default");

        Identity root =
            makeIdentity("Test Root", Role::Ca, nullptr, now, -3650 * kDay, 3650 * kDay);
        Identity otherRoot =
            makeIdentity("Other Root", Role::Ca, nullptr, now, -3650 * kDay, 3650 * kDay);
        // Valid since one day ago. The two signers that follow differ in their periods: one ran
        // from 20 to 10 days ago, the other began 5 days ago. The signing and stamping times in
        // the tests are picked relative to these limits.
        Identity signer = makeIdentity("Signer", Role::Signer, &root, now, -kDay, 365 * kDay);
        Identity expiredSigner =
            makeIdentity("Expired Signer", Role::Signer, &root, now, -20 * kDay, -10 * kDay);
        Identity recentSigner =
            makeIdentity("Recent Signer", Role::Signer, &root, now, -5 * kDay, 365 * kDay);
        Identity foreignSigner =
            makeIdentity("Foreign Signer", Role::Signer, &otherRoot, now, -kDay, 365 * kDay);
        Identity tsaRoot =
            makeIdentity("TSA Root", Role::Ca, nullptr, now, -3650 * kDay, 3650 * kDay);
        // Valid for ten years either way, so that it can stamp a time 15 days back as well as the
        // present.
        Identity tsa =
            makeIdentity("TSA", Role::TimestampAuthority, &tsaRoot, now, -3650 * kDay, 3650 * kDay);
        Identity foreignTsa = makeIdentity("Foreign TSA", Role::TimestampAuthority, &otherRoot, now,
                                           -3650 * kDay, 3650 * kDay);

        std::string trustFile = directory / "trusted.pem";
        std::string tsaRootFile = directory / "tsa-root.pem";
        std::string tsaRootPem = toPem(tsaRoot.cert.get());
        std::string content = "var agent = { version: '1.2.3' };\n";

        Pki()
        {
            // Written in the constructor's body, when the certificates and paths above are already
            // complete.
            writeFile(trustFile, toPem(root.cert.get()));
            writeFile(tsaRootFile, tsaRootPem);
        }
        ~Pki()
        {
            // The provider belongs to the context, so it is unloaded before the context is freed.
            OSSL_PROVIDER_unload(provider);
            OSSL_LIB_CTX_free(context);
        }
    };

    // Fixes binary mode (the true argument) and fills in the suite's context. The default argument
    // is evaluated at each call, so s is already set when it is read.
    static void verify(const DataSource& data, const DataSource& signature, const char* trustFile,
                       bool useSigningTime, OSSL_LIB_CTX* context = s->context)
    {
        util::openssl::verifySignature(data, signature, trustFile, true, useSigningTime, context);
    }

    // The timestamp counterpart of verify(). By default it takes the root of the authority that
    // belongs to the suite; tests pass another root or context to make one step fail.
    static void verifyStamped(const std::string& data, const std::string& signature,
                              const std::string& response,
                              const DataSource& root = memory(s->tsaRootPem),
                              OSSL_LIB_CTX* context = s->context)
    {
        util::openssl::verifySignatureWithTrustedTimestamp(memory(data), memory(signature),
                                                           s->trustFile.c_str(), memory(response),
                                                           root, true, context);
    }

    static Pki* s;
};

UtilOpensslCmsVerification::Pki* UtilOpensslCmsVerification::s = nullptr;

TEST_F(UtilOpensslCmsVerification, GoodSignatureIsAcceptedFromMemoryAndFiles)
{
    ASSERT_NE(s->provider, nullptr);
    const std::string signature = sign(s->content, {{&s->signer, std::nullopt}});
    const std::string dataFile = s->directory / "agent.js";
    const std::string signatureFile = s->directory / "agent.js.sig";
    writeFile(dataFile, s->content);
    writeFile(signatureFile, signature);

    // Each source runs with and without the signing time, which makes four checks. The signing
    // time is the present here and so falls within the signer's validity.
    const struct {
        const char* name;
        DataSource data;
        DataSource signature;
    } sources[] = {
        {"memory", memory(s->content), memory(signature)},
        {"files", DataSource(dataFile), DataSource(signatureFile)},
    };
    for (const auto& source : sources) {
        for (const bool useSigningTime : {false, true}) {
            EXPECT_EQ(failureOf([&] {
                          verify(source.data, source.signature, s->trustFile.c_str(),
                                 useSigningTime);
                      }),
                      "<accepted>")
                << source.name << " useSigningTime=" << useSigningTime;
        }
    }
    // Text mode (no CMS_BINARY) over a text without line breaks compares the same bytes.
    const std::string line = "one line";
    const std::string lineSignature = sign(line, {{&s->signer, std::nullopt}});
    EXPECT_NO_THROW(util::openssl::verifySignature(memory(line), memory(lineSignature),
                                                   s->trustFile.c_str(), false, false, s->context));
}

TEST_F(UtilOpensslCmsVerification, BadSignaturesAreRefusedWithTheFailedStep)
{
    const std::time_t now = s->now;
    const std::string good = sign(s->content, {{&s->signer, std::nullopt}});
    std::string tampered = s->content;
    // Flips the lowest bit of the sixth character: the "g" of "agent" becomes "f". The length
    // stays the same, so just the digest can reveal the change.
    tampered[5] ^= 0x01;
    const std::string missingFile = s->directory / "no-such.pem";
    const std::string pemGarbage =
        "-----BEGIN CMS-----\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n-----END CMS-----\n";
    const std::string empty;

    // The expected texts tell the failing steps apart. X509:20 means that an issuer was not found;
    // sending the foreign root along completes the chain, and the error becomes X509:19 because
    // that root is not in the trust file. An X509 error of 0 means that CMS_verify failed for a
    // reason other than the chain. For the recent signer, valid since 5 days ago, a signing time 8
    // days back gives X509:9.
    const struct {
        const char* name;
        std::string data;
        std::string signature;
        const char* trustFile;
        bool useSigningTime;
        std::string expected;
    } cases[] = {
        {"content changed by one bit", tampered, good, s->trustFile.c_str(), false,
         "CMS_verify failed with 0 but X509 error is 0"},
        {"signer of another CA", s->content, sign(s->content, {{&s->foreignSigner, {}}}),
         s->trustFile.c_str(), false,
         "Verification failed: unable to get local issuer certificate (X509:20)"},
        {"another CA's chain sent along", s->content,
         sign(s->content, {{&s->foreignSigner, {}}}, {s->otherRoot.cert.get()}),
         s->trustFile.c_str(), false,
         "Verification failed: self-signed certificate in certificate chain (X509:19)"},
        {"trust file of another root", s->content, good, s->tsaRootFile.c_str(), false,
         "Verification failed: unable to get local issuer certificate (X509:20)"},
        {"no trust file", s->content, good, nullptr, false,
         "Verification failed: unable to get local issuer certificate (X509:20)"},
        {"missing trust file", s->content, good, missingFile.c_str(), false,
         "X509_LOOKUP_load_file failed with 0 for '" + missingFile + "'"},
        {"expired signer", s->content, sign(s->content, {{&s->expiredSigner, {}}}),
         s->trustFile.c_str(), false, "Verification failed: certificate has expired (X509:10)"},
        // Its own signing time cannot keep the expired certificate acceptable.
        {"expired signer, signing time inside its validity", s->content,
         sign(s->content, {{&s->expiredSigner, now - 15 * kDay}}), s->trustFile.c_str(), true,
         "Verification failed: certificate has expired (X509:10)"},
        {"signing time before the certificate", s->content,
         sign(s->content, {{&s->recentSigner, now - 8 * kDay}}), s->trustFile.c_str(), true,
         fmt::format("Verification failed: Using UTC date {} ({}): certificate is not yet valid "
                     "(X509:9)",
                     formatUtc(now - 8 * kDay), now - 8 * kDay)},
        {"no signing time", s->content, sign(s->content, {{&s->signer, std::nullopt, CMS_NOATTR}}),
         s->trustFile.c_str(), true, "got -1 from CMS_signed_get_attr_by_NID"},
        {"signer certificate left out", s->content,
         sign(s->content, {{&s->signer, std::nullopt, CMS_NOCERTS}}), s->trustFile.c_str(), false,
         "CMS_verify failed with 0 but X509 error is 0"},
        {"not PEM", s->content, "plain text", s->trustFile.c_str(), false,
         "got nullptr from PEM_read_bio_CMS"},
        {"PEM of no CMS object", s->content, pemGarbage, s->trustFile.c_str(), false,
         "got nullptr from PEM_read_bio_CMS"},
        {"empty signature", s->content, empty, s->trustFile.c_str(), false,
         "got nullptr for signature"},
        {"empty data", empty, good, s->trustFile.c_str(), false, "got nullptr for signedDataBlob"},
    };
    for (const auto& c : cases) {
        const std::string failure = failureOf(
            [&] { verify(memory(c.data), memory(c.signature), c.trustFile, c.useSigningTime); });
        // The source line that follows the file name is left out of the comparison, so code can
        // move within that file without breaking this test.
        EXPECT_THAT(failure, StartsWith("util::openssl::Exception in CmsVerification.cpp:"))
            << c.name;
        EXPECT_THAT(failure, HasSubstr(": " + c.expected)) << c.name;
        // Checked per row as well as in TearDown, so that a leftover error is tied to the case
        // that caused it.
        EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
    }
}

TEST_F(UtilOpensslCmsVerification, SigningTimeMustComeFromExactlyOneSigner)
{
    // Two days back is before the first signer's certificate began, yet the expected error is
    // about the number of signers: the count is settled before a date is used to judge a chain.
    const std::time_t first = s->now - 2 * kDay;
    const std::time_t second = s->now - 3 * kDay;
    const std::string twoSigners =
        sign(s->content, {{&s->signer, first}, {&s->recentSigner, second}});
    const std::string failure = failureOf(
        [&] { verify(memory(s->content), memory(twoSigners), s->trustFile.c_str(), true); });
    // The signer infos are a DER set: their order is that of their encodings.
    EXPECT_THAT(
        failure,
        AnyOf(HasSubstr(fmt::format(": expected exactly 1 signatures, but got 2: [{}, {}] (no "
                                    "openssl errors)",
                                    formatUtc(first), formatUtc(second))),
              HasSubstr(fmt::format(": expected exactly 1 signatures, but got 2: [{}, {}] (no "
                                    "openssl errors)",
                                    formatUtc(second), formatUtc(first)))));
    // Without signing time both signers are checked now, and both are valid.
    EXPECT_NO_THROW(verify(memory(s->content), memory(twoSigners), s->trustFile.c_str(), false));
}

// A failed chain check must not colour the next check, which here fails before any chain is
// looked at.
TEST_F(UtilOpensslCmsVerification, EachCheckReportsItsOwnCertificateError)
{
    const std::string foreign = sign(s->content, {{&s->foreignSigner, {}}});
    EXPECT_THAT(failureOf([&] {
                    verify(memory(s->content), memory(foreign), s->trustFile.c_str(), false);
                }),
                HasSubstr("(X509:20)"));
    // With CMS_NOCERTS the signer's certificate cannot be found, so this check ends before a chain
    // is built and has no certificate error of its own. A 20 here could only come from the check
    // above.
    const std::string withoutCert = sign(s->content, {{&s->signer, std::nullopt, CMS_NOCERTS}});
    const std::string failure = failureOf(
        [&] { verify(memory(s->content), memory(withoutCert), s->trustFile.c_str(), false); });
    EXPECT_THAT(failure, HasSubstr("CMS_verify failed with 0 but X509 error is 0"));
    EXPECT_THAT(failure, Not(HasSubstr("X509:20")));
}

TEST_F(UtilOpensslCmsVerification, TrustedTimestampJudgesTheChainAtTheStampedTime)
{
    const std::time_t now = s->now;
    const std::string good = sign(s->content, {{&s->signer, std::nullopt}});
    // The stamp covers the PEM text of the signature, not the signed content. That is why changed
    // data, in the table below, gets past the timestamp step and fails in CMS_verify.
    const std::string goodStamp = timestamp(good, s->tsa, now);
    EXPECT_EQ(failureOf([&] { verifyStamped(s->content, good, goodStamp); }), "<accepted>");

    // Signed and stamped while the certificate was valid: it may have expired since.
    const std::string late = sign(s->content, {{&s->expiredSigner, now - 15 * kDay}});
    EXPECT_EQ(failureOf([&] {
                  verifyStamped(s->content, late, timestamp(late, s->tsa, now - 15 * kDay));
              }),
              "<accepted>");

    // The signature and the timestamp as files.
    const std::string signatureFile = s->directory / "stamped.sig";
    const std::string responseFile = s->directory / "stamped.tsr";
    writeFile(signatureFile, good);
    writeFile(responseFile, goodStamp);
    EXPECT_NO_THROW(util::openssl::verifySignatureWithTrustedTimestamp(
        memory(s->content), DataSource(signatureFile), s->trustFile.c_str(),
        DataSource(responseFile), DataSource(s->tsaRootFile), true, s->context));

    std::string tampered = s->content;
    // Replaces the final line break, so the length is unchanged.
    tampered.back() = '!';
    const std::string garbage = "not a timestamp response";
    const std::string empty;
    // Here the root varies along with the inputs. In the timestamp errors, tls is 0 when the stamp
    // belongs to other bytes, since no chain is at fault, and 20 when the authority's issuer is
    // not found under the given root.
    const struct {
        const char* name;
        std::string data;
        std::string signature;
        std::string response;
        DataSource root;
        std::string expected;
    } cases[] = {
        {"stamped after the certificate expired", s->content, late, timestamp(late, s->tsa, now),
         memory(s->tsaRootPem),
         fmt::format("Verification failed: Using UTC date {} ({}): certificate has expired "
                     "(X509:10)",
                     formatUtc(now), now)},
        {"no timestamp", s->content, good, empty, memory(s->tsaRootPem),
         "Can't load trustedTimestampSrc"},
        {"not a timestamp", s->content, good, garbage, memory(s->tsaRootPem),
         "got nullptr for trustedTimestampeResponse"},
        {"timestamp of another signature", s->content, good, timestamp(late, s->tsa, now),
         memory(s->tsaRootPem), "TS_RESP_verify_response error. ret=0, tls=0"},
        {"authority of another root", s->content, good, timestamp(good, s->foreignTsa, now),
         memory(s->tsaRootPem), "TS_RESP_verify_response error. ret=0, tls=20"},
        {"data changed", tampered, good, goodStamp, memory(s->tsaRootPem),
         "CMS_verify failed with 0 but X509 error is 0"},
        {"no authority root", s->content, good, goodStamp, memory(empty),
         "could not create BIO for trustedTimestampCertificateSrc"},
        {"authority root not PEM", s->content, good, goodStamp, memory(garbage),
         "nullptr from PEM_read_bio_X509"},
        {"no signature", s->content, empty, goodStamp, memory(s->tsaRootPem),
         "got nullptr for signature"},
    };
    for (const auto& c : cases) {
        const std::string failure =
            failureOf([&] { verifyStamped(c.data, c.signature, c.response, c.root); });
        EXPECT_THAT(failure, HasSubstr(": " + c.expected)) << c.name;
        EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
    }
}

// Every step runs in the given library context, also where OpenSSL's timestamp code takes no
// context. With one that offers no algorithms, good input is refused at the first step that
// needs one; with a working one, the checks pass even where this thread's default context
// offers nothing, and that default is the same afterwards.
TEST_F(UtilOpensslCmsVerification, ChecksUseTheirLibraryContextOnly)
{
    // A context into which no provider was loaded would fetch OpenSSL's default provider by itself
    // on first use. Loading "base", which brings encoders and decoders but no digests or signature
    // algorithms, prevents that and keeps the context without algorithms.
    OSSL_LIB_CTX* bare = OSSL_LIB_CTX_new();
    ASSERT_NE(bare, nullptr);
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(bare, "base");
    ASSERT_NE(base, nullptr);

    // Both inputs are made before the thread's default context is switched, because sign() and
    // timestamp() use the default context and need its algorithms.
    const std::string good = sign(s->content, {{&s->signer, std::nullopt}});
    const std::string stamp = timestamp(good, s->tsa, s->now);

    EXPECT_THAT(failureOf([&] {
                    verify(memory(s->content), memory(good), s->trustFile.c_str(), false, bare);
                }),
                HasSubstr(": Verification failed: "));
    EXPECT_THAT(
        failureOf([&] { verifyStamped(s->content, good, stamp, memory(s->tsaRootPem), bare); }),
        HasSubstr(": TS_RESP_verify_response error"));

    // Only this thread's default changes, and only until the end of the test.
    OSSL_LIB_CTX* global = OSSL_LIB_CTX_set0_default(bare);
    ASSERT_EQ(global, OSSL_LIB_CTX_get0_global_default());
    // The outcomes are held as text and compared after the default has been put back, so that the
    // expectations do not run under the switched context.
    const std::string signatureOnly = failureOf(
        [&] { verify(memory(s->content), memory(good), s->trustFile.c_str(), true, s->context); });
    const std::string stamped = failureOf(
        [&] { verifyStamped(s->content, good, stamp, memory(s->tsaRootPem), s->context); });
    // Puts the old default back and returns the one in force until now. If that is still bare, the
    // two checks restored whatever they changed on the way.
    OSSL_LIB_CTX* during = OSSL_LIB_CTX_set0_default(global);
    EXPECT_EQ(signatureOnly, "<accepted>");
    EXPECT_EQ(stamped, "<accepted>");
    EXPECT_EQ(during, bare);

    OSSL_PROVIDER_unload(base);
    OSSL_LIB_CTX_free(bare);
}

// Left at its default, the check runs in the agent's context: accepted when that context can
// check signatures, refused (never accepted through OpenSSL's default context) when not; in
// this test program, whose directory holds no FIPS module, it offers nothing.
TEST_F(UtilOpensslCmsVerification, DefaultIsTheAgentsContext)
{
    // Fetching a digest shows whether the agent's context offers algorithms at all, and thus which
    // outcome to expect. EVP_MD_free accepts the null pointer of a failed fetch.
    EVP_MD* sha256 = EVP_MD_fetch(util::openssl::getLibraryContext(), "SHA256", nullptr);
    const bool usable = sha256 != nullptr;
    EVP_MD_free(sha256);
    // A failed fetch leaves an entry in the error queue, which TearDown would otherwise report.
    ERR_clear_error();

    const std::string good = sign(s->content, {{&s->signer, std::nullopt}});
    const std::string failure = failureOf([&] {
        util::openssl::verifySignature(memory(s->content), memory(good), s->trustFile.c_str(), true,
                                       false);
    });
    if (usable) {
        EXPECT_EQ(failure, "<accepted>");
    } else {
        // The exact text is left open, since it depends on the first step that lacks an algorithm.
        EXPECT_NE(failure, "<accepted>");
    }
}

TEST_F(UtilOpensslCmsVerification, TimestampRootIsBuiltInUnlessTheSettingNamesAFile)
{
    const DataSource builtIn = util::openssl::getTrustedTimestampRootSource();
    ASSERT_EQ(builtIn.kind, DataSource::KIND_MEMORY);
    // The exact length pins the built-in certificate text, so replacing that certificate means
    // changing this number.
    EXPECT_EQ(builtIn.length, 1988u);
    util::openssl::BioPtr bio = util::openssl::openBio(builtIn, nullptr, "");
    ASSERT_TRUE(bio);
    X509* root = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    ASSERT_NE(root, nullptr);
    // Asking whether the certificate issued itself compares names and key identifiers, not the
    // signature. Together with the CA check, where 1 stands for a proper CA extension, it shows
    // that a root was built in.
    EXPECT_EQ(X509_check_issued(root, root), X509_V_OK);
    EXPECT_EQ(X509_check_ca(root), 1);
    X509_free(root);

    const std::string good = sign(s->content, {{&s->signer, std::nullopt}});
    const std::string stamp = timestamp(good, s->tsa, s->now);
    // Our authority does not chain to the built-in root.
    EXPECT_THAT(failureOf([&] { verifyStamped(s->content, good, stamp, builtIn); }),
                HasSubstr("TS_RESP_verify_response error. ret=0, tls=20"));
    {
        // Lives until the end of this block, so the next block starts without the setting. The
        // path is that of the suite's own authority root, which makes the same stamp acceptable.
        const EnvironmentVariable setting("ZQ_TRUSTED_TIMESTAMP_ROOT_CERTIFICATE", s->tsaRootFile);
        const DataSource configured = util::openssl::getTrustedTimestampRootSource();
        EXPECT_EQ(configured.kind, DataSource::KIND_FILE);
        EXPECT_EQ(configured.path, s->tsaRootFile);
        EXPECT_NO_THROW(verifyStamped(s->content, good, stamp, configured));
    }
    {
        // A setting that names no readable file fails the check instead of falling back.
        const EnvironmentVariable setting("ZQ_TRUSTED_TIMESTAMP_ROOT_CERTIFICATE",
                                          s->directory / "missing.pem");
        EXPECT_THAT(failureOf([&] {
                        verifyStamped(s->content, good, stamp,
                                      util::openssl::getTrustedTimestampRootSource());
                    }),
                    HasSubstr("could not create BIO for trustedTimestampCertificateSrc"));
    }
    // With both settings gone the built-in root is back, so the choice is made anew at lookup and
    // does not stick to an earlier file.
    EXPECT_EQ(util::openssl::getTrustedTimestampRootSource().kind, DataSource::KIND_MEMORY);
}

TEST(UtilOpensslCmsInputs, OpenBioLogsWhyThereIsNoInput)
{
    const char byte = 'x';
    // The oversized length is 2147483649, which as a 32-bit int would become -2147483647, and
    // BIO_new_mem_buf takes a negative length to mean text up to a zero byte. It has to be refused
    // before the pointer is read, because just one byte is really there.
    const struct {
        const char* name;
        DataSource source;
        bool opens;
        std::string logged; // empty: nothing
    } cases[] = {
        {"memory", DataSource(&byte, 1), true, ""},
        {"null memory", DataSource(nullptr, 5), false,
         "p: No valid signature data provided: data=0x0, length=5"},
        {"empty memory", DataSource(&byte, 0), false,
         fmt::format("p: No valid signature data provided: data={}, length=0",
                     static_cast<const void*>(&byte))},
        // More than BIO_new_mem_buf's int length could describe.
        {"oversized memory", DataSource(&byte, std::size_t{INT_MAX} + 2), false,
         fmt::format("p: No valid signature data provided: data={}, length={}",
                     static_cast<const void*>(&byte), std::size_t{INT_MAX} + 2)},
        {"missing file", DataSource(std::string("/nonexistent/zq/signature.pem")), false,
         "p: Failed to open signature file: /nonexistent/zq/signature.pem"},
    };
    for (const auto& c : cases) {
        CapturingLogCmsVerification log(util::Log::LEVEL_WARNING);
        util::openssl::BioPtr bio = util::openssl::openBio(c.source, &log, "p: ");
        EXPECT_EQ(static_cast<bool>(bio), c.opens) << c.name;
        if (c.logged.empty()) {
            EXPECT_TRUE(log.m_lines.empty()) << c.name;
        } else {
            EXPECT_THAT(log.m_lines, ::testing::ElementsAre(c.logged)) << c.name;
            EXPECT_THAT(log.m_levels, ::testing::ElementsAre(util::Log::LEVEL_WARNING));
        }
        // A log above the warning level hears nothing, and no log is no problem.
        CapturingLogCmsVerification quiet(util::Log::LEVEL_SEVERE);
        // The result must be the same with a quiet log and with none: logging has no say in
        // whether the input opens.
        EXPECT_EQ(static_cast<bool>(util::openssl::openBio(c.source, &quiet, "p: ")), c.opens);
        EXPECT_TRUE(quiet.m_lines.empty()) << c.name;
        EXPECT_EQ(static_cast<bool>(util::openssl::openBio(c.source, nullptr, "p: ")), c.opens);
        // This test is outside the fixture, so it empties the queue itself before the next row.
        ERR_clear_error();
    }
    // Built as memory with one valid byte, so the unknown kind is the sole reason for the refusal.
    DataSource unknownKind(&byte, 1);
    unknownKind.kind = 7;
    EXPECT_FALSE(util::openssl::openBio(unknownKind, nullptr, ""));

    CapturingLogCmsVerification log(util::Log::LEVEL_WARNING);
    const std::string text = "no PEM here";
    util::openssl::BioPtr bio = util::openssl::openBio(memory(text), nullptr, "");
    EXPECT_FALSE(util::openssl::readCms(bio.get(), &log, "p: ", nullptr));
    EXPECT_THAT(log.m_lines, ::testing::ElementsAre("p: PEM_read_bio_CMS failed"));
    // A null BIO, as openBio returns on failure, can be passed straight on and gives a null
    // result.
    EXPECT_FALSE(util::openssl::readCms(nullptr, &log, "p: ", nullptr));
    ERR_clear_error();
}

TEST(UtilOpensslCmsInputs, Asn1TimesBecomeUtcCalendarTimes)
{
    ASN1_TIME* time = ASN1_TIME_new();
    // A leap day just before midnight: an error in the day, the month or the time zone would show
    // in the formatted text. A struct tm counts months from 0 and years from 1900, which the
    // formatter allows for.
    ASSERT_EQ(ASN1_TIME_set_string(time, "20240229235958Z"), 1);
    const std::tm tm = util::openssl::asn1TimeToTM(time);
    EXPECT_EQ(fmt::format("{:%Y-%m-%d %H:%M:%S}", tm), "2024-02-29 23:59:58");
    ASN1_TIME_free(time);
    // A missing time is an error, not the current time.
    EXPECT_THAT(failureOf([] { util::openssl::asn1TimeToTM(nullptr); }),
                HasSubstr(": got nullptr for asn1TimeToTM"));
}

TEST(UtilOpensslCmsException, TextCarriesSiteMessageAndOpensslQueue)
{
    // The exception takes its text from the thread's error queue, so an entry left by an earlier
    // test would replace "(no openssl errors)".
    ERR_clear_error();
    // The path mixes both kinds of separator, and just the part after the last one, "Verify.cpp",
    // goes into the text.
    const util::openssl::Exception quiet("/src/util\\openssl/Verify.cpp", 12, "step failed");
    EXPECT_STREQ(quiet.what(),
                 "util::openssl::Exception in Verify.cpp:12: step failed (no openssl errors)");

    // Two errors are queued to show their order: the oldest comes first, on a line of its own, and
    // the text ends with the newest.
    ERR_raise_data(ERR_LIB_CMS, CMS_R_NO_SIGNERS, "first");
    ERR_raise_data(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, "second");
    const util::openssl::Exception loud("Verify.cpp", 3, "step failed");
    const std::string text = loud.what();
    EXPECT_THAT(text, StartsWith("util::openssl::Exception in Verify.cpp:3: step failed\n    "));
    EXPECT_THAT(text, HasSubstr("first\n    "));
    EXPECT_THAT(text, EndsWith("second"));
    // Building the exception has emptied the queue, so the errors it carries are not reported
    // again by a later one.
    EXPECT_EQ(ERR_peek_error(), 0u);

    EXPECT_STREQ(util::openssl::X509ErrorCategory::instance().name(), "X509");
    // message() gives OpenSSL's bare text, while describe() adds the category and number, the form
    // seen in the verification errors above.
    EXPECT_EQ(util::openssl::X509ErrorCategory::instance().message(X509_V_ERR_CERT_HAS_EXPIRED),
              "certificate has expired");
    EXPECT_EQ(util::openssl::X509ErrorCategory::describe(X509_V_ERR_CERT_HAS_EXPIRED),
              "certificate has expired (X509:10)");
}

} // namespace
