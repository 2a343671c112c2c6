// Folder and file names from hostile mailbox names, subjects and dates: every name stays
// one harmless path element, and the byte cut keeps the extension and the limit.

#include <QDateTime>
#include <QString>
#include <algorithm>
#include <cstring>

#include "FuzzCheck.h"
#include "download/MessageFileNaming.h"

namespace {

template <typename T>
T take(const std::uint8_t*& data, std::size_t& size) {
    T value{};
    const std::size_t n = std::min(sizeof value, size);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

bool harmlessElement(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name)
        if (c.unicode() < 32 || c == QLatin1Char('/') || c == QLatin1Char('\\'))
            return false;
    return true;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto style = static_cast<download::FileNameStyle>(take<std::uint8_t>(data, size) % 6);
    const qint64 id = take<qint64>(data, size);
    const qint64 seconds = take<qint64>(data, size) % (400LL * 366 * 86400);   // within a few centuries
    const int offsetSeconds = int(take<std::int32_t>(data, size) % (14 * 3600));
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));

    const QString folder = download::CleanMailboxName(
        QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), bytes.size() / 2));
    FUZZ_CHECK(folder.size() >= 1 && folder.size() <= download::kMaxCleanNameUnits);
    FUZZ_CHECK(harmlessElement(folder));
    // Letters, marks and digits of any script, and spaces: nothing that steers a path.
    for (const QChar c : folder)
        FUZZ_CHECK(c.isLetterOrNumber() || c.isMark() || c.isSurrogate() || c == QLatin1Char(' '));

    const QString subject = QString::fromUtf8(bytes);   // GMime hands subjects over as UTF-8
    const QString cleaned = download::CleanSubject(subject);
    FUZZ_CHECK(cleaned.size() >= 1 && cleaned.size() <= download::kMaxCleanNameUnits);

    const QDateTime date = QDateTime::fromSecsSinceEpoch(seconds, Qt::OffsetFromUTC, offsetSeconds);
    const QString name = download::BuildMessageFileName(style, id, date, subject);
    FUZZ_CHECK(name.endsWith(QLatin1String(".eml")));
    FUZZ_CHECK(harmlessElement(name));

    const QString fitted = download::fitFileNameBytes(name, 255);
    FUZZ_CHECK(fitted.toUtf8().size() <= 255);
    FUZZ_CHECK(fitted.endsWith(QLatin1String(".eml")));
    FUZZ_CHECK(harmlessElement(fitted));
    FUZZ_CHECK(QString::fromUtf8(fitted.toUtf8()) == fitted);   // no half of a surrogate pair left

    const QString numbered = download::numberedFilePath(QStringLiteral("/d/") + fitted, 2 + (id & 0xFFFF));
    FUZZ_CHECK(numbered.startsWith(QLatin1String("/d/")) && numbered.endsWith(QLatin1String(").eml")));
    return 0;
}
