#pragma once

// Checks that a block of data was signed by a trusted party: a detached CMS signature in PEM
// form over the data, optionally with an RFC 3161 timestamp response over that signature.
//
// Every failure throws util::openssl::Exception; returning normally means the data is valid.
// All of it runs in the agent's library context (getLibraryContext()). The context parameters
// exist so that tests can supply a context of their own; the agent leaves them at the default.

#include <util/openssl/CryptoProviders.h>
#include <util/openssl/DataSource.h>

// Before cms.h, which declares its PEM functions only after pem.h.
#include <openssl/pem.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

namespace util {
class Log;
} // namespace util

namespace util::openssl {

/// Deleter of an owned OpenSSL object.
template <auto Free>
struct OpensslFree {
    template <typename T>
    void operator()(T* object) const noexcept
    {
        Free(object);
    }
};

using BioPtr = std::unique_ptr<BIO, OpensslFree<&BIO_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, OpensslFree<&CMS_ContentInfo_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpensslFree<&X509_STORE_free>>;

/// Checks the signature over the data; the signer's chain must lead to a certificate of the
/// PEM file trustedCertificatesFile (null: nothing is trusted). binary: the data is compared
/// byte for byte (no text canonicalisation).
///
/// Without useSigningTime the chain is judged now. With it the signature must have exactly one
/// signer, whose signingTime attribute must lie inside the chain's validity; the chain must
/// still be valid now as well, since that time is only the signer's own claim (a signature
/// whose certificate has expired passes only with a trusted timestamp).
void verifySignature(const DataSource& data, const DataSource& signature,
                     const char* trustedCertificatesFile, bool binary, bool useSigningTime,
                     OSSL_LIB_CTX* context = getLibraryContext());

/// Checks the timestamp response (DER) over the signature's bytes against the timestamp
/// authority's root certificate (PEM), then the signature over the data with the signer's
/// chain judged at the time that the timestamp proves.
void verifySignatureWithTrustedTimestamp(const DataSource& data, const DataSource& signature,
                                         const char* trustedCertificatesFile,
                                         const DataSource& trustedTimestampSrc,
                                         const DataSource& trustedTimestampCertificateSrc,
                                         bool binary, OSSL_LIB_CTX* context = getLibraryContext());

/// A BIO that reads the source; empty when there is nothing to read. Failures are logged as
/// warnings (when log is given and takes them), each message starting with prefix.
BioPtr openBio(const DataSource& source, Log* log, std::string_view prefix);

/// The PEM-encoded CMS object that the BIO holds, or empty (a warning when log is given).
CmsPtr readCms(BIO* bio, Log* log, std::string_view prefix,
               OSSL_LIB_CTX* context = getLibraryContext());

/// The time as a UTC calendar time.
std::tm asn1TimeToTM(const ASN1_TIME* time);

/// A store that trusts the certificates of the PEM file (none when null) and judges
/// certificates at the given time (now when empty).
X509StorePtr makeX509Store(const char* trustedCertificatesFile, const std::optional<std::tm>& time,
                           OSSL_LIB_CTX* context = getLibraryContext());

/// A store that trusts the one certificate (PEM) of the source, judging at the given time.
X509StorePtr makeX509StoreFromCertificate(const DataSource& certificate,
                                          const std::optional<std::tm>& time,
                                          OSSL_LIB_CTX* context = getLibraryContext());

/// The detached signature check of the data against the trusted certificates file, at the
/// given time (now when empty).
void verifyCmsSignature(const DataSource& data, CMS_ContentInfo* cms,
                        const char* trustedCertificatesFile, bool binary,
                        const std::optional<std::tm>& time,
                        OSSL_LIB_CTX* context = getLibraryContext());

/// Checks the response's signature, version, message imprint over the stamped data and signer,
/// the signer's chain leading to the authority root and judged at the given time.
void verifyTimestampResponse(TS_RESP* response, const DataSource& stampedData,
                             const DataSource& authorityRoot, const std::optional<std::tm>& time,
                             OSSL_LIB_CTX* context = getLibraryContext());

} // namespace util::openssl
