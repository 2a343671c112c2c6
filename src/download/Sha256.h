#pragma once
// SHA-256 fed in pieces, for the digest a message file's index line carries: computed as
// the bytes stream to the file, so no file is read twice.

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <optional>

namespace download {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void reset();
    void add(const char* data, std::size_t size);
    // The 32 bytes of the digest of everything added since the last reset; resets.
    QByteArray finish();

    static QByteArray of(QByteArrayView bytes);

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

// The digest of the regular file at path (links followed), read in pieces; nothing when it
// cannot be read or is not a regular file.
std::optional<QByteArray> fileSha256(const QByteArray& path);

}   // namespace download
