/*
 * Encrypts a password into one line of text and back with a key file that is created on demand.
 * protect() gets the key through loadOrCreateKey(), seals the UTF-8 text under a new random nonce
 * and puts the mark in front. unprotect() reverses these steps but only reads the key, and gives
 * nullopt for each failure, where protect() throws. Both must agree on the mark, the byte layout
 * and kAad, or stored values stop opening.
 */
#include "platform/PasswordProtector.h"

#include "platform/Error.h"
#include "platform/KnownFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace platform {

namespace {

constexpr int kKeyBytes = 32;     // AES-256
// Sizes fix the sealed layout: a 5-byte password takes 12 + 5 + 16 = 33 bytes, which is 44 base64
// characters after the mark.
constexpr int kNonceBytes = 12;   // the GCM standard nonce
constexpr int kTagBytes = 16;
// Marks the protected form; a plain password stored by an older version lacks it.
const QLatin1String kMark("{QVP1}");
// Binds a value to its use, so a blob made for something else never reads as a password.
constexpr char kAad[] = "Quarvel stored password 1";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Wipes the key from memory when it goes out of scope.
struct Key {
    // Keep this buffer unshared: data() on a shared QByteArray detaches first, so the destructor
    // would wipe a new copy and leave the original.
    QByteArray bytes;
    ~Key() {
        if (!bytes.isEmpty())
            OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    }
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes.constData()); }
};

bool readKey(const QString& path, Key& key) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Asks for one byte more than a key, so a longer file yields 33 bytes and is refused instead
    // of being cut to 32.
    key.bytes = file.read(kKeyBytes + 1);
    return key.bytes.size() == kKeyBytes;
}

[[noreturn]] void failKey(const QString& path) {
    throw Error(QStringLiteral("Unable to write to %1").arg(path));
}

// The user's key, made on first use: written under a temporary name (mode 0600 from mkstemp),
// synced, then linked to its final name, so two instances starting together agree on one
// whole key.
void loadOrCreateKey(const QString& path, Key& key) {
    if (readKey(path, key))
        return;
    (void)QDir().mkpath(QFileInfo(path).absolutePath());
    Key fresh;
    fresh.bytes = QByteArray(kKeyBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.bytes.data()), kKeyBytes) != 1)
        failKey(path);
    // The temporary file lies in the key's own folder because a hard link cannot cross file
    // systems.
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        failKey(path);
    const bool written = ::write(fd, fresh.bytes.constData(), kKeyBytes) == kKeyBytes && ::fsync(fd) == 0;
    ::close(fd);
    // link() never replaces an existing file. EEXIST means another instance published its key
    // first, which counts as success here.
    const bool linked =
        written && (::link(temporary.constData(), QFile::encodeName(path).constData()) == 0 || errno == EEXIST);
    ::unlink(temporary.constData());
    // Reads the key back from its final name instead of using `fresh`, since the other instance's
    // key may be the one in place. An existing file of the wrong size also ends here: it is left
    // untouched and the call throws.
    if (!linked || !readKey(path, key))
        failKey(path);
}

}   // namespace

PasswordProtector PasswordProtector::inConfigFolder(const QString& configFolder) {
    return PasswordProtector(configFolder + QStringLiteral("/ZELMARK/Quarvel/password.key"));
}

PasswordProtector PasswordProtector::forCurrentUser() {
    return inConfigFolder(userConfigFolder());
}

bool PasswordProtector::isProtected(const QString& value) {
    return value.startsWith(kMark);
}

// An empty password gives an empty string without the mark and creates no key file.
QString PasswordProtector::protect(const QString& password) const {
    if (password.isEmpty())
        return QString();
    Key key;
    loadOrCreateKey(m_keyFilePath, key);

    const QByteArray plain = password.toUtf8();
    QByteArray sealed(kNonceBytes + plain.size() + kTagBytes, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
    unsigned char* cipher = nonce + kNonceBytes;
    const CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    int finalLen = 0;
    // The order matters to GCM: key and nonce, then the associated data (null output), then the
    // text, and the tag only after the final step. The nonce is drawn anew on each call, so
    // protecting the same password twice gives different texts. `sizeof kAad - 1` leaves out the
    // terminating NUL.
    const bool ok =
        ctx && RAND_bytes(nonce, kNonceBytes) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad),
                          int(sizeof kAad - 1)) == 1 &&
        EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(plain.constData()),
                          int(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &finalLen) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, cipher + plain.size()) == 1;
    if (!ok)
        failKey(m_keyFilePath);
    return kMark + QString::fromLatin1(sealed.toBase64());
}

std::optional<QString> PasswordProtector::unprotect(const QString& value) const {
    if (!isProtected(value))
        return std::nullopt;
    // Strict decoding: a stray character makes the whole value invalid instead of being skipped.
    const auto decoded =
        QByteArray::fromBase64Encoding(value.sliced(kMark.size()).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // At least 28 bytes are needed for nonce and tag, which keeps cipherSize below from going
    // negative.
    if (!decoded || decoded.decoded.size() < kNonceBytes + kTagBytes)
        return std::nullopt;
    Key key;
    if (!readKey(m_keyFilePath, key))
        return std::nullopt;

    const QByteArray& sealed = decoded.decoded;
    const qsizetype cipherSize = sealed.size() - kNonceBytes - kTagBytes;
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData());
    const unsigned char* cipher = nonce + kNonceBytes;
    // A copy, because the control call takes a non-const pointer.
    QByteArray tag = sealed.right(kTagBytes);
    Key plain;   // wiped like the key
    plain.bytes = QByteArray(cipherSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.bytes.data());
    const CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    int finalLen = 0;
    // `out` holds unverified bytes until the final step has checked the tag, so nothing may use
    // them before `ok` is known. The tag must be set before that step.
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad),
                                      int(sizeof kAad - 1)) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), out, &len, cipher, int(cipherSize)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), out + len, &finalLen) == 1;   // fails on a wrong key or tag
    if (!ok)
        return std::nullopt;
    return QString::fromUtf8(plain.bytes);
}

}   // namespace platform
