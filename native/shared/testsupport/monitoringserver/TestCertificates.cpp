#include "TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <utility>

namespace testserver {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr newKey()
{
    KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!key) {
        throw std::runtime_error("cannot make a key");
    }
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    const bool added = extension != nullptr && X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    if (!added) {
        throw std::runtime_error(std::string("cannot add the certificate extension ") + value);
    }
}

/// A certificate for the key; self-signed when issuer is null, else signed by the issuer.
CertPtr makeCertificate(const char* commonName, bool isCa, EVP_PKEY* key, X509* issuer,
                        EVP_PKEY* issuerKey, long serial)
{
    CertPtr certificate(X509_new(), &X509_free);
    if (!certificate) {
        throw std::runtime_error("cannot make a certificate");
    }
    X509* cert = certificate.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("zq test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    if (isCa) {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
    }
    if (X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
        throw std::runtime_error("cannot sign a certificate");
    }
    return certificate;
}

std::string bioText(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

TestCertificates::Identity pemOf(X509* cert, EVP_PKEY* key)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new(BIO_s_mem()), &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("cannot write a certificate or key");
    }
    return {bioText(certBio.get()), bioText(keyBio.get())};
}

void writeFile(const std::string& path, const std::string& text, mode_t mode)
{
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + path);
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path);
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

struct Authority {
    KeyPtr key;
    CertPtr cert;
    TestCertificates::Identity pem;
};

Authority makeAuthority(const char* commonName, long serial)
{
    KeyPtr key = newKey();
    CertPtr cert = makeCertificate(commonName, true, key.get(), nullptr, nullptr, serial);
    TestCertificates::Identity pem = pemOf(cert.get(), key.get());
    return {std::move(key), std::move(cert), std::move(pem)};
}

TestCertificates::Identity makeServer(const Authority& authority, long serial)
{
    KeyPtr key = newKey();
    CertPtr cert = makeCertificate("127.0.0.1", false, key.get(), authority.cert.get(),
                                   authority.key.get(), serial);
    return pemOf(cert.get(), key.get());
}

} // namespace

TestCertificates::TestCertificates(std::string directory) : m_directory(std::move(directory))
{
    const Authority ca = makeAuthority("zq test CA", 1);
    const Authority fallbackCa = makeAuthority("zq test fallback CA", 2);
    const Authority foreignCa = makeAuthority("zq test foreign CA", 3);
    m_ca = ca.pem;
    m_fallbackCa = fallbackCa.pem;
    m_foreignCa = foreignCa.pem;
    m_server = makeServer(ca, 10);
    m_fallbackServer = makeServer(fallbackCa, 11);

    writeFile(caFile(), m_ca.certificatePem, 0644);
    writeFile(fallbackCaFile(), m_fallbackCa.certificatePem, 0644);
    writeFile(foreignCaFile(), m_foreignCa.certificatePem, 0644);
    writeFile(path("server.pem"), m_server.certificatePem, 0644);
    writeFile(path("server.key"), m_server.keyPem, 0600);
    writeFile(path("fallback-server.pem"), m_fallbackServer.certificatePem, 0644);
    writeFile(path("fallback-server.key"), m_fallbackServer.keyPem, 0600);
}

} // namespace testserver
