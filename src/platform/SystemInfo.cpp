/*
 * Builds the operating system text and the locale tag from os-release, uname and QLocale.
 * operatingSystemDescription() collects the facts and passes them to formatOsDescription(); the
 * parsing helpers take plain text, so they work without touching the system. Missing sources do
 * not raise errors: defaults stand in for them.
 */
#include "platform/SystemInfo.h"

#include <sys/utsname.h>

#include <QFile>
#include <QList>
#include <QRegularExpression>

namespace platform {
namespace {

// os-release values are shell-style: optionally in double or single quotes, with
// backslash escapes inside double quotes.
QString unquote(const QByteArray& raw) {
    QByteArray v = raw.trimmed();
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'')
        return QString::fromUtf8(v.mid(1, v.size() - 2));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        QByteArray out;
        for (qsizetype i = 1; i + 1 < v.size(); ++i) {
            // A backslash is dropped and the character after it kept, so "a\"b" in double quotes
            // gives a"b. The bound keeps a backslash right before the closing quote as an ordinary
            // character; skipping it would append the quote itself.
            if (v[i] == '\\' && i + 2 < v.size())
                ++i;
            out.append(v[i]);
        }
        return QString::fromUtf8(out);
    }
    return QString::fromUtf8(v);
}

}   // namespace

QString formatOsDescription(const OsFacts& facts) {
    return QStringLiteral("%1 (Version %2.%3, Build %4, %5)")
        .arg(facts.productName)
        .arg(facts.major)
        .arg(facts.minor)
        .arg(facts.build)
        .arg(facts.is64Bit ? QStringLiteral("64-bit Edition") : QStringLiteral("32-bit Edition"));
}

QString osReleaseName(const QByteArray& osReleaseText) {
    QString pretty;
    QString name;
    for (const QByteArray& line : osReleaseText.split('\n')) {
        const qsizetype eq = line.indexOf('=');
        // Skips comments, lines without "=" and lines that start with it.
        if (eq <= 0 || line.trimmed().startsWith('#'))
            continue;
        const QByteArray field = line.left(eq).trimmed();
        // A repeated field overwrites the earlier one, so the last assignment counts.
        if (field == "PRETTY_NAME")
            pretty = unquote(line.mid(eq + 1));
        else if (field == "NAME")
            name = unquote(line.mid(eq + 1));
    }
    if (!pretty.isEmpty())
        return pretty;
    return name.isEmpty() ? QStringLiteral("Linux") : name;
}

void parseKernelRelease(const QString& release, OsFacts& facts) {
    // Only the leading number is required: "6.8-rc1" gives 6, 8 and build 0, because a group that
    // did not match is empty and toInt() returns 0 for it.
    static const QRegularExpression kNumbers(QStringLiteral("^(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?"));
    const QRegularExpressionMatch m = kNumbers.match(release);
    facts.major = m.captured(1).toInt();
    facts.minor = m.captured(2).toInt();
    facts.build = m.captured(3).toInt();
}

// Names such as x86_64, aarch64 and ppc64le carry "64"; the two compared in full are 64-bit
// machines whose names do not.
bool isMachine64Bit(const QString& machine) {
    return machine.contains(QLatin1String("64")) || machine == QLatin1String("s390x") ||
           machine == QLatin1String("alpha");
}

QString operatingSystemDescription() {
    OsFacts facts;
    QByteArray text;
    // The first file that opens is used, even if it is empty. If neither opens, osReleaseName()
    // gets empty text and answers "Linux".
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly)) {
            text = file.readAll();
            break;
        }
    }
    facts.productName = osReleaseName(text);
    struct utsname names {};
    // If uname fails, the version numbers stay 0 and the description says 32-bit.
    if (::uname(&names) == 0) {
        parseKernelRelease(QString::fromUtf8(names.release), facts);
        facts.is64Bit = isMachine64Bit(QString::fromUtf8(names.machine));
    }
    return formatOsDescription(facts);
}

QString GetLocaleTag(const QLocale& locale) {
    const QLocale::Language language = locale.language();
    const QLocale::Territory territory = locale.territory();
    if (language == QLocale::C || language == QLocale::AnyLanguage || territory == QLocale::AnyTerritory)
        return QStringLiteral("xx");
    const QString languageCode = QLocale::languageToCode(language);
    const QString territoryCode = QLocale::territoryToCode(territory);
    if (languageCode.isEmpty() || territoryCode.isEmpty())
        return QStringLiteral("xx");
    return languageCode + QLatin1Char('-') + territoryCode;
}

}   // namespace platform
