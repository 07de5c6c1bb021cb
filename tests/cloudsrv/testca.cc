/*
 * Makes a P-256 CA and a server certificate signed by it, then writes them and the server's key as
 * PEM files. Both certificates start from new_cert, get issuer names and extensions, and are
 * signed last, because a signature covers the fields set before it. Owning pointers free the
 * OpenSSL objects on every return. The caller's struct is filled only after all three files are
 * written; on a failure, files already written stay in the folder.
 */
#include "testca.h"

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace cloudsrv {
namespace {

// One deleter with two overloads serves both pointer types.
struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

std::string ssl_error(const char *what)
{
    char buf[256] = {0};
    // Takes the oldest error off OpenSSL's queue; with none queued the text is just `what`.
    unsigned long e = ERR_get_error();
    if (e)
        ERR_error_string_n(e, buf, sizeof(buf));
    return std::string(what) + (e ? std::string(": ") + buf : std::string());
}

bool add_ext(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Subject and issuer are set because some values are computed from them: "hash" from the
    // subject's key, "keyid" from the issuer's certificate.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so the original is freed whether or not it succeeded.
    X509_EXTENSION_free(ext);
    return ok;
}

Cert new_cert(EVP_PKEY *key, const char *cn, long serial)
{
    Cert c(X509_new());
    if (!c)
        return nullptr;
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    // Starting in the past keeps the certificate valid for a clock that runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 2 * 24 * 3600);
    X509_set_pubkey(c.get(), key);
    X509_NAME *name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Hovrel tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    return c;
}

bool write_pem(const std::string &path, int mode, bool (*write)(FILE *, void *), void *obj)
{
    // Passing the mode at creation means a new key file never exists with wider permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // On success f owns the descriptor and fclose closes it; on failure it is still ours to close.
    FILE *f = fdopen(fd, "w");
    if (!f) {
        ::close(fd);
        return false;
    }
    const bool ok = write(f, obj);
    // fclose comes first so that it runs even after a failed write, and its result counts because
    // buffered bytes may fail only then.
    return fclose(f) == 0 && ok;
}

bool write_cert(FILE *f, void *c) { return PEM_write_X509(f, static_cast<X509 *>(c)) == 1; }
bool write_key(FILE *f, void *k)
{
    return PEM_write_PrivateKey(f, static_cast<EVP_PKEY *>(k), nullptr, nullptr, 0, nullptr,
                                nullptr) == 1;
}

}  // namespace

bool MakeTestCA(const std::string &dir, TestCAFiles *out, std::string *err)
{
    Key ca_key(EVP_EC_gen("P-256"));
    Key srv_key(EVP_EC_gen("P-256"));
    if (!ca_key || !srv_key) {
        *err = ssl_error("key generation");
        return false;
    }
    // The serials differ because both certificates have the same issuer, and issuer and serial
    // together identify a certificate.
    Cert ca = new_cert(ca_key.get(), "Hovrel test CA", 1);
    Cert srv = new_cert(srv_key.get(), "127.0.0.1", 2);
    if (!ca || !srv) {
        *err = ssl_error("certificate");
        return false;
    }
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    X509_set_issuer_name(srv.get(), X509_get_subject_name(ca.get()));
    // The order matters: the server's "keyid:always" copies the CA's subject key identifier, which
    // must exist by then. The chain stops at the first failure.
    const bool exts =
        add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") &&
        add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
        add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
        add_ext(srv.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
        add_ext(srv.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
        add_ext(srv.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
        add_ext(srv.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
        add_ext(srv.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    if (!exts) {
        *err = ssl_error("certificate extension");
        return false;
    }
    // The CA signs itself and the server certificate with the same key. The call returns the
    // signature's size, so zero or less is a failure.
    if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) <= 0 ||
        X509_sign(srv.get(), ca_key.get(), EVP_sha256()) <= 0) {
        *err = ssl_error("signing");
        return false;
    }
    TestCAFiles f{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
    if (!write_pem(f.ca_file, 0644, write_cert, ca.get()) ||
        !write_pem(f.cert_file, 0644, write_cert, srv.get()) ||
        !write_pem(f.key_file, 0600, write_key, srv_key.get())) {
        *err = "cannot write the certificate files under " + dir;
        return false;
    }
    *out = f;
    return true;
}

}  // namespace cloudsrv
