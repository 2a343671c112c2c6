/*
 * Asks the maker's site for the current version on a detached thread and leaves the outcome in a
 * shared UpdateCheckResult. TChecker::Start hands copies to RunUpdateCheck, which calls runSteps
 * to read the stored state, post the request, store the accepted reply and decide on the popup.
 * RunUpdateCheck then settles the download address and publishes everything through Finished, so
 * the fields must be written before that flag. The remaining functions parse and judge the reply
 * and scramble the stored address.
 */
#include "services/UpdateCheck.h"

#include <QUrl>
#include <exception>
#include <thread>

#include "platform/Error.h"
#include "platform/MachineId.h"
#include "platform/SystemInfo.h"

namespace services {
namespace {

// Scrambler constants: fixed for good, since a stored address must unscramble later.
constexpr quint16 kScrambleSeed = 0x6A3D;
constexpr quint16 kScrambleMultiplier = 0x41C5;
constexpr quint16 kScrambleAddend = 0x2F17;

// The next key depends on the scrambled byte, which both directions know, so ScrambleText and
// UnscrambleText step through the same keys. The largest product, (65535 + 255) * 16837, fits in
// 32 bits before the cut to 16.
quint16 nextKey(quint16 key, quint8 scrambled) {
    return static_cast<quint16>((static_cast<quint32>(key + scrambled) * kScrambleMultiplier + kScrambleAddend) &
                                0xFFFF);
}

// Gives -1 for lower-case letters too; UnscrambleText raises the case first.
int hexDigit(QChar c) {
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        return c.unicode() - '0';
    if (c >= QLatin1Char('A') && c <= QLatin1Char('F'))
        return c.unicode() - 'A' + 10;
    return -1;
}

// toInt rejects an empty text, a lone sign and values outside int, such as "2147483648"; the loop
// then rejects the surrounding blanks that toInt tolerates.
bool isWholeNumber(const QString& text) {
    bool ok = false;
    (void)text.toInt(&ok);
    if (!ok)
        return false;
    // Digits only, with an optional sign: no blanks, no other letters.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const bool sign = i == 0 && (c == QLatin1Char('-') || c == QLatin1Char('+'));
        if (!sign && !(c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            return false;
    }
    return true;
}

const QString kLastUpdateCheck = QStringLiteral("LastUpdateCheck");
const QString kLastUpdateCheckCount = QStringLiteral("LastUpdateCheckCount");
const QString kCurrentVersion = QStringLiteral("CurrentVersion");
const QString kCurrentURL = QStringLiteral("CurrentURL");
const QString kShowUpdate = QStringLiteral("ShowUpdate");

// Returns early at several points, and showUpdate is a reference so that a value already read
// reaches RunUpdateCheck even then, or after an exception.
void runSteps(const UpdateCheckContext& context, UpdateCheckResult& result, int& showUpdate) {
    bool failed = false;
    QString guid;
    try {
        guid = context.machineIdFile.isEmpty() ? platform::ReadMachineGuid()
                                               : platform::ReadMachineGuid(context.machineIdFile);
    } catch (const std::exception&) {
        // The failure is only noted: the request still goes out, with an empty guid. If HTTPS then
        // delivers, the noted failure makes the function return before the reply is stored or
        // used.
        failed = true;
    }
    try {
        result.State = platform::UpdateState::open(context.stateFolder, context.identity.AppTitle);
    } catch (const std::exception&) {
        failed = true;
    }

    QString lastCheck;
    int count = 0;
    if (result.State) {
        lastCheck = result.State->readString(kLastUpdateCheck);
        count = result.State->readInteger(kLastUpdateCheckCount, 0);
        // The stored address serves as the default when a secure reply has no second line.
        result.ReplyURL = UnscrambleText(result.State->readString(kCurrentURL));
        showUpdate = result.State->readInteger(kShowUpdate, 1);
    }
    if (showUpdate == 0)
        return;   // notifications off: no request at all
    const QDate today = context.today.isValid() ? context.today : QDate::currentDate();
    const QString todayText = context.locale.toString(today, QLocale::ShortFormat);
    // The day is compared as text in the context's locale, so a changed short date format also
    // looks like a new day.
    if (lastCheck == todayText && count >= kMaxAcceptedRepliesPerDay)
        return;

    const FormFields fields = updateCheckFields(context.identity, platform::operatingSystemDescription(),
                                                platform::GetLocaleTag(context.locale), guid);
    const MakerReply reply =
        postWithFallback(context.makerHost, kUpdateCheckPath, fields, context.timeoutMs, context.makerCaFile);
    // A needed and successful plain attempt clears earlier failures too.
    if (reply.fellBack)
        failed = !reply.delivered;
    if (reply.text.startsWith(QLatin1String("ERROR")))
        failed = true;
    if (failed)
        return;

    // The first accepted reply of a day counts as 1, a later one adds to the stored count. It is
    // stored before the lines are read, so a reply without a usable version uses up one of the
    // day's replies too.
    const int newCount = lastCheck != todayText ? 1 : count + 1;
    if (result.State) {
        (void)result.State->writeString(kLastUpdateCheck, todayText);   // write errors are ignored
        (void)result.State->writeInteger(kLastUpdateCheckCount, newCount);
    }
    const QStringList lines = replyLines(reply.text);
    // The reply is read by position: version tag on the first line, url tag on the second.
    if (lines.size() >= 1) {
        result.ReplyVersion = ReadTagValue(lines[0], QStringLiteral("version"));
        if (result.State)
            (void)result.State->writeString(kCurrentVersion, result.ReplyVersion);
    }
    if (!reply.secure) {
        // Anyone on the way could have written a plain reply: its address is neither kept
        // nor opened, the popup leads to the maker's own page.
        result.ReplyURL = makerDownloadPage(context.makerHost);
    } else if (lines.size() >= 2) {
        const QString url = ReadTagValue(lines[1], QStringLiteral("url"));
        if (isMakerDownloadAddress(url, context.makerHost)) {
            result.ReplyURL = url;
            if (result.State)
                (void)result.State->writeString(kCurrentURL, ScrambleText(url));
        } else {
            result.ReplyURL = makerDownloadPage(context.makerHost);
        }
    }
    // With 4 replies already stored today, this one makes newCount 5, and 5 < 5 is false, so no
    // popup. A new day passes by the date test alone. Values of showUpdate other than 0 and 1
    // still send the request but raise no popup.
    result.UpdateAvailable = isOfferedVersion(result.ReplyVersion, context.identity.AppVersion) && showUpdate == 1 &&
                             (lastCheck != todayText || newCount < kMaxAcceptedRepliesPerDay);
}

}   // namespace

void RunUpdateCheck(const UpdateCheckContext& context, UpdateCheckResult& result) {
    // Relaxed is enough here, as this store publishes no other field.
    result.Finished.store(false, std::memory_order_relaxed);
    result.UpdateAvailable = false;
    int showUpdate = 1;
    try {
        runSteps(context, result, showUpdate);
    } catch (...) {
        result.UpdateAvailable = false;   // background work never reports; the next start tries again
    }
    // A stored address from an older version, or none: the maker's own page instead.
    if (!isMakerDownloadAddress(result.ReplyURL, context.makerHost))
        result.ReplyURL = makerDownloadPage(context.makerHost);
    result.ShowUpdate = showUpdate;
    // The release store makes the fields written above visible to a thread that reads true with
    // acquire; a field written after it would lack that guarantee.
    result.Finished.store(true, std::memory_order_release);
    result.Finished.notify_all();   // for a thread that waits rather than looks at each tick
}

void TChecker::Start(UpdateCheckContext context, std::shared_ptr<UpdateCheckResult> result) {
    // Detached: the thread owns its copies and ends by itself; the program never waits.
    std::thread([context = std::move(context), result = std::move(result)] {
        RunUpdateCheck(context, *result);
    }).detach();
}

FormFields updateCheckFields(const platform::TAppIdentity& identity, const QString& os, const QString& local,
                             const QString& guid) {
    return {{QStringLiteral("cmd"), QStringLiteral("check")},
            {QStringLiteral("appname"), identity.AppTitle},
            {QStringLiteral("version"), identity.AppVersion},
            {QStringLiteral("os"), os},
            {QStringLiteral("local"), local},
            {QStringLiteral("guid"), guid}};
}

// "a", CR, LF, "b", LF gives "a" and "b"; two LFs in a row give an empty line between them, which
// keeps later lines at their positions.
QStringList replyLines(const QString& reply) {
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < reply.size(); ++i) {
        if (reply[i] != QLatin1Char('\r') && reply[i] != QLatin1Char('\n'))
            continue;
        lines.append(reply.mid(start, i - start));
        // Steps over the LF of a CR LF pair, which would otherwise end an extra empty line.
        if (reply[i] == QLatin1Char('\r') && i + 1 < reply.size() && reply[i + 1] == QLatin1Char('\n'))
            ++i;
        start = i + 1;
    }
    if (start < reply.size())
        lines.append(reply.mid(start));
    return lines;
}

QString ReadTagValue(const QString& line, const QString& tag) {
    if (line.isEmpty() || tag.isEmpty())
        return {};
    // The tag is lowered but the line is not, so "<VERSION>" in a reply does not match. A mismatch
    // and an empty element both give an empty text.
    const QString t = tag.toLower();
    const QString open = QLatin1Char('<') + t + QLatin1Char('>');
    const QString close = QStringLiteral("</") + t + QLatin1Char('>');
    if (line.size() < open.size() + close.size() || !line.startsWith(open) || !line.endsWith(close))
        return {};
    return line.mid(open.size(), line.size() - open.size() - close.size());
}

bool isOfferedVersion(const QString& replyVersion, const QString& appVersion) {
    if (replyVersion == appVersion)
        return false;
    QString digits = replyVersion;
    digits.remove(QLatin1Char('.'));
    return isWholeNumber(digits);
}

bool isMakerDownloadAddress(const QString& url, const QString& makerHost) {
    if (!url.startsWith(QLatin1String("https://")))
        return false;
    // Runs on the raw text before QUrl interprets it, and refuses control characters and
    // everything outside ASCII as well.
    for (const QChar c : url) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7F || c == QLatin1Char('\\'))
            return false;
    }
    const QUrl address(url, QUrl::StrictMode);
    const QUrl maker(QStringLiteral("https://") + makerHost + QLatin1Char('/'), QUrl::StrictMode);
    // A missing port counts as 443 on both sides, so a host with ":443" equals one without, while
    // a makerHost with ":8443" requires that port in the address.
    return address.isValid() && maker.isValid() && address.userInfo().isEmpty() && !address.host().isEmpty() &&
           address.host().compare(maker.host(), Qt::CaseInsensitive) == 0 && address.port(443) == maker.port(443);
}

QString makerDownloadPage(const QString& makerHost) {
    return QStringLiteral("https://") + makerHost + QLatin1Char('/');
}

// Each UTF-8 byte is XORed with the key's high byte and written as two hex digits. For "ht" the
// first key 0x6A3D gives 0x68 ^ 0x6A = 02, the next key is 0xF092, and 0x74 ^ 0xF0 = 84, so the
// result is "0284".
QString ScrambleText(const QString& text) {
    static const char kHex[] = "0123456789ABCDEF";
    QString out;
    quint16 key = kScrambleSeed;
    for (const char ch : text.toUtf8()) {
        const auto scrambled = static_cast<quint8>(static_cast<quint8>(ch) ^ (key >> 8));
        key = nextKey(key, scrambled);
        out.append(QLatin1Char(kHex[scrambled >> 4]));
        out.append(QLatin1Char(kHex[scrambled & 0x0F]));
    }
    return out;
}

QString UnscrambleText(const QString& text) {
    const QString upper = text.toUpper();
    QByteArray bytes;
    quint16 key = kScrambleSeed;
    for (qsizetype i = 0; i + 1 < upper.size(); i += 2) {   // an odd last digit is ignored
        const int high = hexDigit(upper[i]);
        const int low = hexDigit(upper[i + 1]);
        // One bad digit discards the whole text; RunUpdateCheck replaces an empty address with the
        // maker's page.
        if (high < 0 || low < 0)
            return {};
        const auto scrambled = static_cast<quint8>(high * 16 + low);
        bytes.append(static_cast<char>(scrambled ^ (key >> 8)));
        // Advances with the byte as stored, not the recovered one, to match ScrambleText.
        key = nextKey(key, scrambled);
    }
    return QString::fromUtf8(bytes);
}

}   // namespace services
