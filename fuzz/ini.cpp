// The settings file's reader and writer on any file bytes (UTF-16, UTF-8, the ANSI code
// page, broken sections and lines): a value that fits and that the reading rules leave
// alone reads back exactly as written, and a second write of it changes nothing.

#include <QString>
#include <QStringList>

#include "FuzzCheck.h"
#include "app/SettingsIni.h"

namespace {

const QStringList kKeys = {
    QStringLiteral("Email"),      QStringLiteral("ManualSetup"), QStringLiteral("Server"),
    QStringLiteral("ServerPort"), QStringLiteral("TLS"),         QStringLiteral("SSL"),
    QStringLiteral("Username"),   QStringLiteral("Password"),    QStringLiteral("Directory"),
    QStringLiteral("RangeStart"), QStringLiteral("RangeStop"),   QStringLiteral("FilenameStyle")};

// What the reading rules keep unchanged: no line break, nothing they trim, no enclosing quotes.
bool readsAsWritten(const QString& value) {
    return !value.contains(QLatin1Char('\r')) && !value.contains(QLatin1Char('\n')) &&
           app::profileValue(value) == value;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    const QString& key = kKeys[data[0] % kKeys.size()];
    // The value: up to the first NUL of the rest, taken as UTF-8; the file: what follows.
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const qsizetype cut = rest.indexOf('\0');
    const QString value = QString::fromUtf8(cut < 0 ? rest : rest.first(cut));
    const QByteArray file = cut < 0 ? QByteArray() : rest.sliced(cut + 1);

    for (const QString& k : kKeys) {
        const QString read = app::readProfileString(file, k, QStringLiteral("\x01"));
        FUZZ_CHECK(read.size() <= 2047);
        (void)app::profileInteger(read, -1);
    }
    if (!app::profileValueFits(value))
        return 0;
    const std::optional<QByteArray> written = app::profileWithValue(file, key, value);
    const QByteArray after = written ? *written : file;
    if (readsAsWritten(value))
        FUZZ_CHECK(app::readProfileString(after, key, QString()) == value);
    FUZZ_CHECK(!app::profileWithValue(after, key, value).has_value());
    return 0;
}
