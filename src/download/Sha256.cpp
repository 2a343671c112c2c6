/*
 * Streams bytes through one OpenSSL context that lives as long as its object. The constructor and
 * finish() both leave it initialised, so add() can follow either directly, and fileSha256 feeds a
 * file through the same path.
 */
#include "download/Sha256.h"

#include "download/PosixIo.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace download {

// OpenSSL's, which uses the processor's SHA instructions where there are some: the digest
// then costs a small part of what writing the bytes does.
struct Sha256::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : m_context(std::make_unique<Context>()) {
    reset();
}

Sha256::~Sha256() = default;

void Sha256::reset() {
    EVP_DigestInit_ex(m_context->ctx, EVP_sha256(), nullptr);
}

void Sha256::add(const char* data, std::size_t size) {
    EVP_DigestUpdate(m_context->ctx, data, size);
}

QByteArray Sha256::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(m_context->ctx, out, &size);
    reset();
    // Copies just the 32 bytes OpenSSL reported, not the whole buffer.
    return QByteArray(reinterpret_cast<const char*>(out), qsizetype(size));
}

QByteArray Sha256::of(QByteArrayView bytes) {
    Sha256 hash;
    hash.add(bytes.data(), std::size_t(bytes.size()));
    return hash.finish();
}

std::optional<QByteArray> fileSha256(const QByteArray& path) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before fstat can
    // turn it away.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    Sha256 hash;
    // The lambda returns void, so false can only mean a failed read; an empty file still yields a
    // digest.
    const bool read = readEach(fd, [&](const char* data, std::size_t size) { hash.add(data, size); });
    ::close(fd);
    if (!read)
        return std::nullopt;
    return hash.finish();
}

}   // namespace download
