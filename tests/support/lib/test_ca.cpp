/*
 * Builds a throwaway certificate authority and the server certificates it signs, using OpenSSL,
 * and hands them out as PEM text. The constructor makes a key and a self-signed certificate;
 * issue() makes a fresh key and certificate for each call and signs it with the authority's key.
 * Both start from new_cert(), which leaves issuer, extensions and signature to the caller. Signing
 * must come last, since the signature covers everything set before it.
 */
#include "test_ca.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace larkway::test {

namespace {

// Owning the OpenSSL objects through unique_ptr means that a throw from fail() halfway through
// building a certificate still frees the key and the certificate.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) fail("EC key generation failed");
    return Key(key);
}

// Random serials keep certificates from one issuer distinct without a counter, which lets issue()
// stay const. X509_set_serialNumber copies its argument, so both temporaries are freed here.
void random_serial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) fail("no random bytes");
    bytes[0] &= 0x7f;  // a positive serial
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
    X509_set_serialNumber(cert, serial);
    ASN1_INTEGER_free(serial);
    BN_free(bn);
}

// The context lets values refer to the certificates: "hash" is computed from the subject's public
// key, and "keyid:always" copies the issuer's key identifier. The subject's key must therefore
// already be set. X509_add_ext stores a copy, hence the free.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) fail("bad certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* subject_key, const std::string& common_name, long valid_from,
              long valid_for) {
    Cert cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    random_serial(cert.get());
    // Both times are offsets in seconds from now; a negative start tolerates a peer whose clock
    // runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), valid_from);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_for);
    X509_set_pubkey(cert.get(), subject_key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    return cert;
}

std::string cert_to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string key_to_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase are given, so the key is written unencrypted and a server can
    // load it without a prompt.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

// Accepts bare literals only: "::1" counts as an address, "[::1]" does not. Sixteen bytes hold the
// larger, IPv6 form.
bool is_ip(const std::string& name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

struct TestCa::Impl {
    Key key;
    Cert cert;
};

TestCa::TestCa(const std::string& common_name) : impl_(std::make_unique<Impl>()) {
    impl_->key = new_key();
    impl_->cert = new_cert(impl_->key.get(), common_name, -3600, 7L * 24 * 3600);
    X509* cert = impl_->cert.get();
    // Issuer equal to subject, together with signing by its own key, makes this a self-signed
    // root.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // issue() depends on this identifier: "keyid:always" fails when the issuer's certificate has
    // none.
    add_extension(cert, cert, NID_subject_key_identifier, "hash");
    if (X509_sign(cert, impl_->key.get(), EVP_sha256()) == 0) fail("CA signing failed");
    cert_pem_ = cert_to_pem(cert);
}

// Defaulted here, where Impl is a complete type, as destroying it requires. A moved-from TestCa
// has no Impl left, so issue() must not be called on it.
TestCa::~TestCa() = default;
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;

ServerCert TestCa::issue(const std::vector<std::string>& names) const {
    Key key = new_key();
    const std::string cn = names.empty() ? std::string("localhost") : names.front();
    Cert cert = new_cert(key.get(), cn, -3600, 24L * 3600);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(impl_->cert.get()));
    std::string alt;
    for (const auto& n : names) {
        if (!alt.empty()) alt += ",";
        alt += (is_ip(n) ? "IP:" : "DNS:") + n;
    }
    if (!alt.empty()) add_extension(cert.get(), impl_->cert.get(), NID_subject_alt_name, alt);
    add_extension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) == 0) fail("leaf signing failed");
    return ServerCert{cert_to_pem(cert.get()), key_to_pem(key.get())};
}

// Writes the certificate without its private key, creating `dir` when needed and replacing an
// earlier file of the same name.
std::filesystem::path TestCa::write_bundle(const std::filesystem::path& dir,
                                           const std::string& file_name) const {
    std::filesystem::create_directories(dir);
    auto path = dir / file_name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << cert_pem_;
    if (!out) fail("cannot write the CA file");
    return path;
}

}  // namespace larkway::test
