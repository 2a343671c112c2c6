/*
 * Builds an in-memory P-256 key and certificate, signs the certificate with that key, saves only
 * the certificate to disk, and returns a TLS context holding both.
 */
#include "SelfSignedTls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace testsupport {

namespace {

void addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are the same certificate because it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

}   // namespace

SSL_CTX* selfSignedServerContext(const char* commonName, const char* altNames, const std::string& pemPath) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), long(std::time(nullptr)));
    // Valid from an hour ago until 24 hours ahead, so a slightly slow clock still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    addExtension(cert, NID_subject_alt_name, altNames);
    addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(cert, key, EVP_sha256());

    FILE* file = std::fopen(pemPath.c_str(), "w");
    if (file) {
        PEM_write_X509(file, cert);
        std::fclose(file);
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references, so these frees only drop the local ones.
    X509_free(cert);
    EVP_PKEY_free(key);
    // Checked after the frees, leaving only the context to release before throwing.
    if (!file) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("cannot write the test certificate to " + pemPath);
    }
    return ctx;
}

}   // namespace testsupport
