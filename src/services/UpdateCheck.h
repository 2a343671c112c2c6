#pragma once
// The once-per-start update check: asks the maker's site which version is current and
// where to get it, keeps the answer in the per-user update state and decides whether the
// popup is shown. Runs on one worker thread (TChecker) and touches no window.

#include <QDate>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>
#include <optional>

#include "platform/AppIdentity.h"
#include "platform/UpdateState.h"
#include "services/MakerRequest.h"

namespace services {

inline const QString kUpdateCheckPath = QStringLiteral("/php/check2.php");
constexpr int kUpdateCheckTimeoutMs = 10000;
// Accepted replies per calendar day; the last of them never raises the popup.
constexpr int kMaxAcceptedRepliesPerDay = 5;

// What the worker needs, copied on the window thread before it starts.
struct UpdateCheckContext {
    platform::TAppIdentity identity;
    QString makerHost;                    // host[:port] for both schemes
    QString makerCaFile;                  // certificates trusted instead of the system's (tests)
    QString stateFolder;                  // per-user config folder that holds the state file
    QString machineIdFile;                // empty: the system's
    QLocale locale = QLocale::system();   // the locale as the program started: date text, tag
    QDate today;                          // null: the date when the check runs
    int timeoutMs = kUpdateCheckTimeoutMs;
};

// Written by the worker; the window thread reads the other fields only after it has seen
// Finished (published with release, read with acquire).
struct UpdateCheckResult {
    std::atomic<bool> Finished{false};
    bool UpdateAvailable = false;
    int ShowUpdate = 1;
    QString ReplyVersion;
    QString ReplyURL;   // always https on the maker's host: see isMakerDownloadAddress
    // The opened state store, for the "Update Notifications" item; empty when it failed.
    std::optional<platform::UpdateState> State;
};

// Steps of one check; sets Finished as its very last write. Never throws.
void RunUpdateCheck(const UpdateCheckContext& context, UpdateCheckResult& result);

// The worker thread: runs RunUpdateCheck once and ends; nobody waits for it.
class TChecker {
public:
    static void Start(UpdateCheckContext context, std::shared_ptr<UpdateCheckResult> result);
};

// The request fields: cmd, appname, version, os, local, guid.
FormFields updateCheckFields(const platform::TAppIdentity& identity, const QString& os, const QString& local,
                             const QString& guid);

// The reply's lines, split at CR LF, LF or CR; a break at the very end starts no line.
QStringList replyLines(const QString& reply);

// The text between "<tag>" and "</tag>" when the line is exactly that; nothing trimmed.
QString ReadTagValue(const QString& line, const QString& tag);

// Whether the announced version raises the popup: different from the running one and
// a whole number once its points are removed.
bool isOfferedVersion(const QString& replyVersion, const QString& appVersion);

// Whether the popup may open an announced address: https on the maker's own host and port,
// nothing that a browser could read another way (no user part, no blanks or backslashes).
bool isMakerDownloadAddress(const QString& url, const QString& makerHost);
// Where the popup leads when the announced address is missing or cannot be trusted: the
// maker's own site over HTTPS, where the download is offered.
QString makerDownloadPage(const QString& makerHost);

// The reversible scrambler used for the stored download address.
QString ScrambleText(const QString& text);
QString UnscrambleText(const QString& text);

}   // namespace services
