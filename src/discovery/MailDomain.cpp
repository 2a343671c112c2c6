/*
 * Reduces an address or a host name to a lowered ASCII name fit for queries and URLs, or to
 * nothing. Both entry points cut their input down to the bare name and pass it to one shared
 * check, so the same rules hold for typed text and for DNS answers. Finding the domain a host
 * belongs to is separate text work that expects an already checked name.
 */
#include "discovery/MailDomain.h"

#include <QStringList>
#include <QUrl>

namespace discovery {
namespace {

// Expects lowered ASCII, as checkedName passes it: a capital letter would be refused. 63 is the
// DNS limit for one label.
bool isLabel(const QString& label) {
    if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-')))
        return false;
    for (const QChar c : label) {
        const bool ok = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                        (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-');
        if (!ok)
            return false;
    }
    return true;
}

bool allDigits(const QString& text) {
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

std::optional<QString> checkedName(const QString& name) {
    // Non-ASCII names go to their IDNA form; QUrl::toAce refuses what IDNA does not allow.
    const QString ace = QString::fromLatin1(QUrl::toAce(name)).toLower();
    if (ace.isEmpty() || ace.size() > 253)
        return std::nullopt;
    // Splitting keeps empty parts, so "a..example" yields an empty label and isLabel refuses it.
    const QStringList labels = ace.split(QLatin1Char('.'));
    if (labels.size() < 2 || allDigits(labels.back()))   // "10.0.0.1" is no domain
        return std::nullopt;
    for (const QString& label : labels) {
        if (!isLabel(label))
            return std::nullopt;
    }
    return ace;
}

}   // namespace

std::optional<QString> mailDomain(const QString& typed) {
    const QString address = typed.trimmed();
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    // Covers both no "@" (-1) and nothing before it (0).
    if (at <= 0)
        return std::nullopt;
    return checkedName(address.mid(at + 1));
}

std::optional<QString> hostName(const QString& name) {
    QString host = name;
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    return checkedName(host);
}

QString registrableDomain(const QString& host) {
    const QStringList labels = host.split(QLatin1Char('.'));
    // Second levels that country registries hand out below themselves.
    static const QStringList kShared = {QStringLiteral("co"),  QStringLiteral("com"), QStringLiteral("net"),
                                        QStringLiteral("org"), QStringLiteral("ac"),  QStringLiteral("gov"),
                                        QStringLiteral("edu"), QStringLiteral("ne"),  QStringLiteral("or")};
    qsizetype keep = 2;
    // "mx1.mail.example.com" ends in three letters and keeps two labels, "example.com";
    // "mx.example.co.jp" keeps three. The size test leaves a bare "co.jp" as it is.
    if (labels.size() >= 3 && labels.back().size() == 2 && kShared.contains(labels[labels.size() - 2]))
        keep = 3;
    return labels.mid(std::max<qsizetype>(0, labels.size() - keep)).join(QLatin1Char('.'));
}

}   // namespace discovery
