#include <util/openssl/CmsVerification.h>

#include <util/Log.h>
#include <util/openssl/Exception.h>
#include <util/openssl/X509ErrorCategory.h>
#include <zq/utctime.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <climits>
#include <string>
#include <vector>

#define ZQ_OPENSSL_THROW(...)                                                                      \
    throw ::util::openssl::Exception(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

namespace util::openssl {

namespace {

using TsRespPtr = std::unique_ptr<TS_RESP, OpensslFree<&TS_RESP_free>>;
using TsVerifyCtxPtr = std::unique_ptr<TS_VERIFY_CTX, OpensslFree<&TS_VERIFY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, OpensslFree<&X509_free>>;

// The error of the last call of the verification callback on this thread. Each check clears it
// first, so that an error of an earlier check never stands for one that failed before its
// chain was looked at.
thread_local int t_lastCertificateError = 0;

int recordCertificateError(int ok, X509_STORE_CTX* context)
{
    t_lastCertificateError = X509_STORE_CTX_get_error(context);
    return ok;
}

std::time_t toEpochSeconds(std::tm time)
{
    return static_cast<std::time_t>(zq_time_utcSeconds(&time));
}

std::string formatTimes(const std::vector<std::tm>& times)
{
    std::string text;
    for (const std::tm& time : times) {
        if (!text.empty()) {
            text += ", ";
        }
        text += fmt::format("{:%Y-%m-%d %H:%M:%S}", time);
    }
    return text;
}

// OpenSSL 3.0's timestamp decoding and verification take no library context: they fetch from
// the calling thread's default context. For the length of those calls that is the agent's
// context; only this thread's choice changes, OpenSSL's default context itself stays as it is.
class ThreadDefaultContextScope {
public:
    explicit ThreadDefaultContextScope(OSSL_LIB_CTX* context)
        : m_previous(context != nullptr ? OSSL_LIB_CTX_set0_default(context) : nullptr)
    {
    }
    ~ThreadDefaultContextScope()
    {
        if (m_previous != nullptr) {
            OSSL_LIB_CTX_set0_default(m_previous);
        }
    }
    ThreadDefaultContextScope(const ThreadDefaultContextScope&) = delete;
    ThreadDefaultContextScope& operator=(const ThreadDefaultContextScope&) = delete;

private:
    OSSL_LIB_CTX* m_previous;
};

// The signing time that the single signer of the signature states.
std::tm readSigningTime(CMS_ContentInfo* cms)
{
    STACK_OF(CMS_SignerInfo)* signerInfos = CMS_get0_SignerInfos(cms);
    if (signerInfos == nullptr) {
        ZQ_OPENSSL_THROW("got nullptr for CMS_get0_SignerInfos");
    }
    std::vector<std::tm> times;
    const int count = sk_CMS_SignerInfo_num(signerInfos);
    for (int i = 0; i < count; ++i) {
        CMS_SignerInfo* signerInfo = sk_CMS_SignerInfo_value(signerInfos, i);
        if (signerInfo == nullptr) {
            ZQ_OPENSSL_THROW("got nullptr for sk_CMS_SignerInfo_value");
        }
        const int index = CMS_signed_get_attr_by_NID(signerInfo, NID_pkcs9_signingTime, -1);
        if (index < 0) {
            ZQ_OPENSSL_THROW("got {} from CMS_signed_get_attr_by_NID", index);
        }
        X509_ATTRIBUTE* attribute = CMS_signed_get_attr(signerInfo, index);
        if (attribute == nullptr) {
            ZQ_OPENSSL_THROW("got nullptr for CMS_signed_get_attr");
        }
        const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
        if (value == nullptr) {
            continue;
        }
        if (value->type == V_ASN1_UTCTIME) {
            times.push_back(asn1TimeToTM(value->value.utctime));
        } else if (value->type == V_ASN1_GENERALIZEDTIME) {
            times.push_back(asn1TimeToTM(value->value.generalizedtime));
        }
    }
    if (times.size() != 1) {
        ZQ_OPENSSL_THROW("expected exactly 1 signatures, but got {}: [{}]", times.size(),
                         formatTimes(times));
    }
    return times.front();
}

// All bytes of a file source.
std::string readSignatureFile(const DataSource& signature)
{
    BioPtr bio = openBio(signature, nullptr, "");
    if (!bio) {
        ZQ_OPENSSL_THROW("got nullptr for signature");
    }
    std::string bytes;
    char buffer[4096];
    int read = 0;
    while ((read = BIO_read(bio.get(), buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(read));
    }
    // A failed read after a partial one is no end of file: checking a part would be wrong.
    if (read < 0 || BIO_eof(bio.get()) != 1) {
        ZQ_OPENSSL_THROW("got nullptr for signature");
    }
    return bytes;
}

} // namespace

BioPtr openBio(const DataSource& source, Log* log, std::string_view prefix)
{
    if (source.kind == DataSource::KIND_FILE) {
        BioPtr bio(BIO_new_file(source.path.c_str(), "rb"));
        if (!bio && Log::isLoggable(log, Log::LEVEL_WARNING)) {
            Log::logFormatted(log, Log::LEVEL_WARNING, "{}Failed to open signature file: {}",
                              prefix, source.path);
        }
        return bio;
    }
    if (source.kind != DataSource::KIND_MEMORY) {
        return BioPtr();
    }
    // BIO_new_mem_buf takes an int length: a longer block would be read only in part.
    if (source.data == nullptr || source.length == 0 ||
        source.length > static_cast<std::size_t>(INT_MAX)) {
        if (Log::isLoggable(log, Log::LEVEL_WARNING)) {
            Log::logFormatted(log, Log::LEVEL_WARNING,
                              "{}No valid signature data provided: data={}, length={}", prefix,
                              source.data, source.length);
        }
        return BioPtr();
    }
    BioPtr bio(BIO_new_mem_buf(source.data, static_cast<int>(source.length)));
    if (!bio && Log::isLoggable(log, Log::LEVEL_WARNING)) {
        Log::logFormatted(log, Log::LEVEL_WARNING,
                          "{}Failed to create signature buffer: data={}, length={}", prefix,
                          source.data, source.length);
    }
    return bio;
}

CmsPtr readCms(BIO* bio, Log* log, std::string_view prefix, OSSL_LIB_CTX* context)
{
    if (bio == nullptr) {
        return CmsPtr();
    }
    // Decoding into an object of the context makes the signature's algorithms and certificates
    // come from that context.
    CMS_ContentInfo* cms = CMS_ContentInfo_new_ex(context, nullptr);
    if (cms == nullptr) {
        return CmsPtr();
    }
    // On a decoding failure OpenSSL frees the object and nulls the pointer; otherwise it stays.
    if (PEM_read_bio_CMS(bio, &cms, nullptr, nullptr) == nullptr) {
        CMS_ContentInfo_free(cms);
        if (Log::isLoggable(log, Log::LEVEL_WARNING)) {
            Log::logFormatted(log, Log::LEVEL_WARNING, "{}PEM_read_bio_CMS failed", prefix);
        }
        return CmsPtr();
    }
    return CmsPtr(cms);
}

std::tm asn1TimeToTM(const ASN1_TIME* time)
{
    std::tm result{};
    // ASN1_TIME_to_tm reads a null time as now.
    if (time == nullptr || ASN1_TIME_to_tm(time, &result) != 1) {
        ZQ_OPENSSL_THROW("got nullptr for asn1TimeToTM");
    }
    return result;
}

X509StorePtr makeX509Store(const char* trustedCertificatesFile, const std::optional<std::tm>& time,
                           OSSL_LIB_CTX* context)
{
    X509StorePtr store(X509_STORE_new());
    if (!store) {
        ZQ_OPENSSL_THROW("got nullptr for X509_STORE_new");
    }
    X509_STORE_set_verify_cb(store.get(), recordCertificateError);
    if (trustedCertificatesFile != nullptr) {
        X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file());
        if (lookup == nullptr) {
            ZQ_OPENSSL_THROW("got nullptr from X509_STORE_add_lookup");
        }
        const int result = X509_LOOKUP_load_file_ex(lookup, trustedCertificatesFile,
                                                    X509_FILETYPE_PEM, context, nullptr);
        if (result != 1) {
            ZQ_OPENSSL_THROW("X509_LOOKUP_load_file failed with {} for '{}'", result,
                             trustedCertificatesFile);
        }
    }
    if (time) {
        X509_VERIFY_PARAM* parameters = X509_STORE_get0_param(store.get());
        if (parameters == nullptr) {
            ZQ_OPENSSL_THROW("got nullptr from X509_STORE_get0_param");
        }
        X509_VERIFY_PARAM_set_time(parameters, toEpochSeconds(*time));
    }
    return store;
}

X509StorePtr makeX509StoreFromCertificate(const DataSource& certificate,
                                          const std::optional<std::tm>& time, OSSL_LIB_CTX* context)
{
    X509StorePtr store = makeX509Store(nullptr, time, context);
    BioPtr bio = openBio(certificate, nullptr, "");
    if (!bio) {
        ZQ_OPENSSL_THROW("could not create BIO for trustedTimestampCertificateSrc");
    }
    // As with the CMS object: a certificate of the context.
    X509* raw = X509_new_ex(context, nullptr);
    if (raw == nullptr || PEM_read_bio_X509(bio.get(), &raw, nullptr, nullptr) == nullptr) {
        X509_free(raw);
        ZQ_OPENSSL_THROW("nullptr from PEM_read_bio_X509");
    }
    const X509Ptr root(raw);
    if (X509_STORE_add_cert(store.get(), root.get()) != 1) {
        ZQ_OPENSSL_THROW("X509_STORE_add_cert failed");
    }
    return store;
}

void verifyCmsSignature(const DataSource& data, CMS_ContentInfo* cms,
                        const char* trustedCertificatesFile, bool binary,
                        const std::optional<std::tm>& time, OSSL_LIB_CTX* context)
{
    BioPtr content = openBio(data, nullptr, "");
    if (!content) {
        ZQ_OPENSSL_THROW("got nullptr for signedDataBlob");
    }
    X509StorePtr store = makeX509Store(trustedCertificatesFile, time, context);
    const unsigned int flags = CMS_DETACHED | (binary ? CMS_BINARY : 0u);
    t_lastCertificateError = 0;
    const int result = CMS_verify(cms, nullptr, store.get(), content.get(), nullptr, flags);
    const int certificateError = t_lastCertificateError;
    if (certificateError != 0) {
        if (time) {
            ZQ_OPENSSL_THROW("Verification failed: Using UTC date {:%Y-%m-%d %H:%M:%S} ({}): {}",
                             *time, toEpochSeconds(*time),
                             X509ErrorCategory::describe(certificateError));
        }
        ZQ_OPENSSL_THROW("Verification failed: {}", X509ErrorCategory::describe(certificateError));
    }
    if (result != 1) {
        ZQ_OPENSSL_THROW("CMS_verify failed with {} but X509 error is {}", result, 0);
    }
}

void verifyTimestampResponse(TS_RESP* response, const DataSource& stampedData,
                             const DataSource& authorityRoot, const std::optional<std::tm>& time,
                             OSSL_LIB_CTX* context)
{
    TsVerifyCtxPtr verifyContext(TS_VERIFY_CTX_new());
    if (!verifyContext) {
        ZQ_OPENSSL_THROW("Could not create TS_VERIFY_CTX");
    }
    // The context takes over the BIO and the store.
    BioPtr data = openBio(stampedData, nullptr, "");
    if (!data || TS_VERIFY_CTX_set_data(verifyContext.get(), data.get()) == nullptr) {
        ZQ_OPENSSL_THROW("got nullptr for signature");
    }
    (void)data.release();
    TS_VERIFY_CTX_set_flags(verifyContext.get(),
                            TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_DATA | TS_VFY_SIGNER);
    X509StorePtr store = makeX509StoreFromCertificate(authorityRoot, time, context);
    if (TS_VERIFY_CTX_set_store(verifyContext.get(), store.get()) == nullptr) {
        ZQ_OPENSSL_THROW("got nullptr for makeX509StoreFromCertificate");
    }
    (void)store.release();
    t_lastCertificateError = 0;
    int result = 0;
    {
        const ThreadDefaultContextScope scope(context);
        result = TS_RESP_verify_response(verifyContext.get(), response);
    }
    if (result != 1) {
        ZQ_OPENSSL_THROW("TS_RESP_verify_response error. ret={}, tls={}", result,
                         t_lastCertificateError);
    }
}

void verifySignature(const DataSource& data, const DataSource& signature,
                     const char* trustedCertificatesFile, bool binary, bool useSigningTime,
                     OSSL_LIB_CTX* context)
{
    ERR_set_mark();
    BioPtr signatureBio = openBio(signature, nullptr, "");
    if (!signatureBio) {
        ZQ_OPENSSL_THROW("got nullptr for signature");
    }
    CmsPtr cms = readCms(signatureBio.get(), nullptr, "", context);
    if (!cms) {
        ZQ_OPENSSL_THROW("got nullptr from PEM_read_bio_CMS");
    }
    if (useSigningTime) {
        const std::tm signingTime = readSigningTime(cms.get());
        verifyCmsSignature(data, cms.get(), trustedCertificatesFile, binary, signingTime, context);
    }
    // The signing time is the signer's own statement: it shows that the certificate was valid
    // when the signer says it signed, but it cannot keep an expired certificate acceptable.
    verifyCmsSignature(data, cms.get(), trustedCertificatesFile, binary, std::nullopt, context);
    // What the steps left queued on success belongs to no failure.
    ERR_pop_to_mark();
}

void verifySignatureWithTrustedTimestamp(const DataSource& data, const DataSource& signature,
                                         const char* trustedCertificatesFile,
                                         const DataSource& trustedTimestampSrc,
                                         const DataSource& trustedTimestampCertificateSrc,
                                         bool binary, OSSL_LIB_CTX* context)
{
    ERR_set_mark();
    BioPtr responseBio = openBio(trustedTimestampSrc, nullptr, "");
    if (!responseBio) {
        ZQ_OPENSSL_THROW("Can't load trustedTimestampSrc");
    }
    TsRespPtr response;
    {
        // The certificates in the response are decoded in the context that verifies them.
        const ThreadDefaultContextScope scope(context);
        response.reset(d2i_TS_RESP_bio(responseBio.get(), nullptr));
    }
    if (!response) {
        ZQ_OPENSSL_THROW("got nullptr for trustedTimestampeResponse");
    }
    TS_TST_INFO* info = TS_RESP_get_tst_info(response.get());
    if (info == nullptr) {
        ZQ_OPENSSL_THROW("got nullptr from TS_RESP_get_tst_info");
    }
    const ASN1_GENERALIZEDTIME* stampTime = TS_TST_INFO_get_time(info);
    if (stampTime == nullptr) {
        ZQ_OPENSSL_THROW("got nullptr from TS_TST_INFO_get_time");
    }
    const std::tm time = asn1TimeToTM(stampTime);

    // The timestamp must cover exactly the signature that is checked below: a file is read
    // once, so that whoever can replace it between two reads cannot get one signature stamped
    // and another one checked.
    std::string signatureBytes;
    DataSource pinned = signature;
    if (signature.kind == DataSource::KIND_FILE) {
        signatureBytes = readSignatureFile(signature);
        pinned = DataSource(signatureBytes.data(), signatureBytes.size());
    }
    verifyTimestampResponse(response.get(), pinned, trustedTimestampCertificateSrc, time, context);

    BioPtr signatureBio = openBio(pinned, nullptr, "");
    if (!signatureBio) {
        ZQ_OPENSSL_THROW("got nullptr for signature");
    }
    CmsPtr cms = readCms(signatureBio.get(), nullptr, "", context);
    if (!cms) {
        ZQ_OPENSSL_THROW("got nullptr from PEM_read_bio_CMS");
    }
    verifyCmsSignature(data, cms.get(), trustedCertificatesFile, binary, time, context);
    ERR_pop_to_mark();
}

} // namespace util::openssl
