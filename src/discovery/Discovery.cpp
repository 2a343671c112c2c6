/*
 * Looks up IMAP settings for a mail address by asking several sources at the same time: two
 * autoconfig URLs, the public database, SRV records and MX records. discover() builds a Run, whose
 * callbacks write their results into one array of step states while its loop polls, pumps the
 * caller's events and checks for cancellation and the time limit. The order of the steps, not the
 * order in which answers arrive, decides which result wins. statusText() then turns the Outcome
 * into a sentence for the user.
 */
#include "discovery/Discovery.h"

#include "discovery/AutoconfigFile.h"
#include "discovery/MailDomain.h"

#include "app/Choices.h"
#include "app/Presets.h"

#include <QElapsedTimer>
#include <QUrl>

#include <algorithm>
#include <array>

namespace discovery {
namespace {

// The order is the precedence: decide() walks m_steps by these values, so moving an entry changes
// which source wins. kStepCount sizes the array and has to stay last.
enum Step { ProviderHost, WellKnown, PublicDb, SrvStep, MxStep, kStepCount };

// A step has to reach done on every path, including the ones that find nothing; otherwise decide()
// waits for it until the total limit runs out.
struct StepState {
    bool done = false;
    std::optional<FoundSettings> found;
    QString problem;
    bool timedOut = false;
};

// The settings of a file's preferred IMAP server: implicit TLS, else STARTTLS; a server
// without TLS is never taken, the password would travel in the clear.
std::optional<FoundSettings> fromFile(const AutoconfigFile& file, const QString& address, Source source,
                                      QString& problem) {
    if (!file.read()) {
        problem = file.refusal;
        return std::nullopt;
    }
    const IncomingServer* chosen = nullptr;
    // The wanted type is the outer loop, so the type outranks the file's order, which counts only
    // among servers of the same type. A file listing STARTTLS on 143 and then SSL on 993 yields
    // 993.
    for (const SocketType wanted : {SocketType::Ssl, SocketType::StartTls}) {
        for (const IncomingServer& server : file.imapServers) {
            if (!chosen && server.socketType == wanted)
                chosen = &server;
        }
    }
    if (!chosen) {
        // A file without any IMAP server leaves problem as the caller set it; only a list made up
        // entirely of plain servers is reported.
        if (!file.imapServers.empty())
            problem = QStringLiteral("the settings file offers IMAP only without encryption");
        return std::nullopt;
    }
    FoundSettings settings;
    settings.server = chosen->hostname;
    settings.port = chosen->port;
    settings.tls = chosen->socketType == SocketType::Ssl ? imap::TlsMode::Implicit : imap::TlsMode::Require;
    // The first method listed that we offer is the provider's preference.
    for (const QString& method : chosen->authentication) {
        // Methods we do not offer are passed over: for "GSSAPI", "OAuth2", "password-cleartext"
        // the second entry sets browserSignIn and ends the search. With no known method the field
        // is left untouched.
        if (method == QLatin1String("OAuth2") || method == QLatin1String("password-cleartext")) {
            settings.browserSignIn = method == QLatin1String("OAuth2");
            break;
        }
    }
    settings.username =
        expandUsername(chosen->username.isEmpty() ? QStringLiteral("%EMAILADDRESS%") : chosen->username, address);
    settings.source = source;
    return settings;
}

// A built-in preset for a domain that hands its mail to that provider.
FoundSettings presetFor(const QString& providerAddress, const QString& address, Source source) {
    // providerAddress serves only to select the preset; the username below is the user's own
    // address at their own domain.
    const app::AccountGuess guess = app::GuessServerSettings(providerAddress);
    FoundSettings settings;
    settings.server = guess.Server.value_or(QString());
    settings.port = guess.Port;
    settings.tls = app::tlsChoiceAt(guess.TlsIndex).mode;
    settings.browserSignIn = source == Source::MicrosoftMx;
    settings.username = address;
    settings.source = source;
    return settings;
}

bool isNoService(const QString& target) {
    return target.isEmpty() || target == QLatin1String(".");   // RFC 2782: "." means no service
}

// The callbacks capture this, so a Run must stay where it was built until it is destroyed. It
// keeps a reference to the Lookups, which therefore has to outlive it.
class Run {
public:
    // A single fetch gets no more time than the whole run: with stepMs 5000 and totalMs 3000 the
    // fetch limit is 3000.
    Run(const QString& address, const QString& domain, const Lookups& lookups)
        : m_address(address), m_domain(domain), m_lookups(lookups),
          m_resolver(lookups.resolver ? lookups.resolver : std::shared_ptr<Resolver>(systemResolver())),
          m_fetches(lookups.https, std::min(lookups.limits.stepMs, lookups.limits.totalMs)) {}

    Outcome go(const platform::Pump& pump, const std::function<bool()>& cancelled) {
        QElapsedTimer clock;
        clock.start();
        startAll();
        Outcome outcome;
        outcome.domain = m_domain;
        for (;;) {
            // Asked before the cancel check, so a result that is already settled is returned even
            // if the user cancels in the same round. When it returns false it has not touched
            // outcome.
            if (decide(false, outcome))
                return outcome;
            if (cancelled && cancelled()) {
                outcome.cancelled = true;
                return outcome;
            }
            const qint64 left = m_lookups.limits.totalMs - clock.elapsed();
            // Out of time: the final call accepts the best finished step, and if there is none,
            // marks the outcome as timed out for the steps still running.
            if (left <= 0) {
                decide(true, outcome);
                return outcome;
            }
            // The slice bounds how long window events wait for the next pump, and near the end the
            // remaining time bounds it instead: with 30 ms left and a slice of 50, poll gets 30.
            m_fetches.poll(int(std::min<qint64>(left, m_lookups.limits.sliceMs)));
            if (pump)
                pump();   // Re-entrancy: window handlers run here (Esc, Connect)
        }
    }

private:
    // Everything starts together although the results are ranked, so a slow early source does not
    // delay the start of a later one.
    void startAll() {
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(m_address));
        fetchFile(ProviderHost, QStringLiteral("autoconfig.") + m_domain,
                  QStringLiteral("/mail/config-v1.1.xml?emailaddress=") + encoded, Source::ProviderFile);
        fetchFile(WellKnown, m_domain, QStringLiteral("/.well-known/autoconfig/mail/config-v1.1.xml"),
                  Source::ProviderFile);
        if (m_lookups.publicLookup)
            fetchPublic(PublicDb, m_domain, Source::PublicDatabase);
        else
            m_steps[PublicDb].done = true;
        m_srvImaps = m_resolver->lookup(RecordType::Srv, QStringLiteral("_imaps._tcp.") + m_domain,
                                        [this](std::vector<DnsRecord> r) { srvAnswer(true, std::move(r)); });
        m_srvImap = m_resolver->lookup(RecordType::Srv, QStringLiteral("_imap._tcp.") + m_domain,
                                       [this](std::vector<DnsRecord> r) { srvAnswer(false, std::move(r)); });
        m_mx =
            m_resolver->lookup(RecordType::Mx, m_domain, [this](std::vector<DnsRecord> r) { mxAnswer(std::move(r)); });
    }

    void fetchFile(Step step, const QString& host, const QString& path, Source source) {
        m_fetches.start(host, path, [this, step, source](FetchResult result) {
            StepState& state = m_steps[step];
            state.done = true;
            state.timedOut = result.timedOut;
            state.problem = result.problem;
            // The fetch's own problem is stored first, and fromFile() may replace it, so a file
            // that arrived but was refused still explains itself.
            if (result.ok)
                state.found = fromFile(readAutoconfigFile(result.body), m_address, source, state.problem);
        });
    }

    void fetchPublic(Step step, const QString& domain, Source source) {
        const QUrl base(QString::fromLatin1(kPublicDatabaseAddress));
        fetchFile(step, base.host(), base.path() + domain, source);
    }

    // The best usable record: lowest priority, then highest weight (RFC 2782).
    static std::optional<DnsRecord> bestSrv(std::vector<DnsRecord> records) {
        std::sort(records.begin(), records.end(), [](const DnsRecord& a, const DnsRecord& b) {
            return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
        });
        // A record with an unusable host name or port is skipped and the next one tried. The
        // result carries the name as hostName() returned it, not the raw target.
        for (const DnsRecord& record : records) {
            const auto host = hostName(record.target);
            if (host && record.port >= 1 && record.port <= 65535)
                return DnsRecord{*host, record.port, record.priority, record.weight};
        }
        return std::nullopt;
    }

    // Runs once for each of the two SRV queries, in whichever order they answer. If _imap answers
    // first, its record waits in m_imap until _imaps has answered; a usable _imaps record settles
    // the step at once.
    void srvAnswer(bool implicitTls, std::vector<DnsRecord> records) {
        SrvHalf& half = implicitTls ? m_imaps : m_imap;
        half.answered = true;
        // The size test comes first because front() on an empty list is undefined. This line must
        // also stay above the next one, which moves the records away.
        half.noService = records.size() == 1 && isNoService(records.front().target);
        half.best = half.noService ? std::nullopt : bestSrv(std::move(records));
        // RFC 8314 5.1: implicit TLS first, whatever the priorities say.
        StepState& state = m_steps[SrvStep];
        // The step is already settled, so the later answer changes nothing; a "." for _imap does
        // not undo settings taken from _imaps.
        if (state.done)
            return;
        const auto take = [&](const DnsRecord& record, imap::TlsMode tls) {
            FoundSettings settings;
            settings.server = record.target;
            settings.port = record.port;
            settings.tls = tls;
            settings.username = m_address;   // RFC 6186 3.2: the whole address first
            settings.source = Source::Srv;
            state.found = settings;
            state.done = true;
        };
        if (m_imaps.best)
            return take(*m_imaps.best, imap::TlsMode::Implicit);
        if (!m_imaps.answered || !m_imap.answered)
            return;
        if (m_imap.best)
            return take(*m_imap.best, imap::TlsMode::Require);
        state.done = true;
        if (m_imaps.noService || m_imap.noService) {
            // The domain says it has no IMAP service: its MX is not asked to guess one.
            state.problem = QStringLiteral("the domain's DNS says it offers no IMAP service");
            // The MX answer may come before or after this point. finishMx() discards what it
            // already found, and the flag stops a later answer or a hoster fetch still under way
            // from adding settings.
            m_noImapService = true;
            finishMx();
        }
    }

    void mxAnswer(std::vector<DnsRecord> records) {
        std::sort(records.begin(), records.end(),
                  [](const DnsRecord& a, const DnsRecord& b) { return a.priority < b.priority; });
        std::optional<QString> exchange;
        for (const DnsRecord& record : records) {
            if ((exchange = hostName(record.target)))
                break;
        }
        if (!exchange || m_noImapService)
            return finishMx();
        const QString mx = *exchange;
        StepState& state = m_steps[MxStep];
        // The leading dot makes the match end at a label: aspmx.l.google.com fits, while
        // mx.notgoogle.com does not.
        if (mx.endsWith(QLatin1String(".google.com")) || mx.endsWith(QLatin1String(".googlemail.com"))) {
            state.found = presetFor(QStringLiteral("@gmail.com"), m_address, Source::GoogleMx);
        } else if (mx.endsWith(QLatin1String(".mail.protection.outlook.com"))) {
            state.found = presetFor(QStringLiteral("@hotmail.com"), m_address, Source::MicrosoftMx);
        } else if (const QString hoster = registrableDomain(mx); m_lookups.publicLookup && hoster != m_domain) {
            m_fetches.start(
                QUrl(QString::fromLatin1(kPublicDatabaseAddress)).host(),
                QUrl(QString::fromLatin1(kPublicDatabaseAddress)).path() + hoster, [this](FetchResult result) {
                    StepState& mxState = m_steps[MxStep];
                    // The flag is tested again because the SRV answers may have arrived while this
                    // fetch was running.
                    if (result.ok && !m_noImapService) {
                        QString ignored;   // a hoster's file is a guess: its faults are not told
                        mxState.found = fromFile(readAutoconfigFile(result.body), m_address, Source::HosterMx, ignored);
                    }
                    mxState.timedOut = result.timedOut;
                    mxState.done = true;
                });
            // The step stays open until the fetch's callback closes it; falling through would mark
            // it done before the file had arrived.
            return;
        }
        state.done = true;
    }

    void finishMx() {
        m_steps[MxStep].found.reset();
        m_steps[MxStep].done = true;
    }

    // The first step in order that found settings, once every step before it has ended;
    // at the end (final), steps still running are passed over.
    bool decide(bool final, Outcome& outcome) {
        for (const StepState& state : m_steps) {
            // An unfinished step blocks those after it. If SRV has settings while WellKnown is
            // still running, the answer is false; once the earlier steps end empty, SRV wins.
            if (!state.done && !final)
                return false;
            if (state.done && state.found) {
                outcome.settings = state.found;
                return true;
            }
        }
        // Reached only when no finished step has settings. The first problem in step order is
        // kept, and timeouts only set the flag, so a concrete reason is not hidden by a slow
        // source.
        for (const StepState& state : m_steps) {
            if (outcome.problem.isEmpty() && !state.problem.isEmpty() && !state.timedOut)
                outcome.problem = state.problem;
            if (!state.done || state.timedOut)
                outcome.timedOut = true;
        }
        return true;
    }

    struct SrvHalf {
        bool answered = false;
        bool noService = false;
        std::optional<DnsRecord> best;
    };

    const QString m_address;
    const QString m_domain;
    const Lookups& m_lookups;
    const std::shared_ptr<Resolver> m_resolver;
    std::array<StepState, kStepCount> m_steps;
    SrvHalf m_imaps, m_imap;
    bool m_noImapService = false;
    // Members are destroyed in reverse order, so the queries and fetches go before m_steps and the
    // SRV halves that their callbacks write to. Keep them declared below that state.
    HttpsFetches m_fetches;
    std::unique_ptr<Resolver::Query> m_srvImaps, m_srvImap, m_mx;
};

}   // namespace

bool shouldDiscover(const QString& address) {
    return mailDomain(address).has_value() && !app::hasBuiltInPreset(address);
}

// Returns only when the lookup has ended, but pump runs window handlers meanwhile, so the caller's
// own state can change during the call. An address without a mail domain returns an empty Outcome
// with nothing started.
Outcome discover(const QString& address, const Lookups& lookups, const platform::Pump& pump,
                 const std::function<bool()>& cancelled) {
    const std::optional<QString> domain = mailDomain(address);
    if (!domain)
        return Outcome{};
    Run run(address.trimmed(), *domain, lookups);
    return run.go(pump, cancelled);
}

QString lookingUpText(const QString& address) {
    return QStringLiteral("Looking up the settings for %1...").arg(mailDomain(address).value_or(address));
}

QString statusText(const Outcome& outcome) {
    if (outcome.settings) {
        // There is no default case; a source not listed here would fall through to the failure
        // texts below.
        switch (outcome.settings->source) {
            case Source::ProviderFile:
                return QStringLiteral("Settings from the provider's autoconfig file");
            case Source::PublicDatabase:
                return QStringLiteral("Settings from the public ISP database");
            case Source::Srv:
                return QStringLiteral("Settings from DNS");
            case Source::GoogleMx:
                return QStringLiteral("Settings from DNS: the domain's mail goes to Google");
            case Source::MicrosoftMx:
                return QStringLiteral("Settings from DNS: the domain's mail goes to Microsoft 365");
            case Source::HosterMx:
                return QStringLiteral("Settings from the public ISP database, for the domain's mail host");
        }
    }
    if (outcome.cancelled)
        return QStringLiteral("Looking up the settings for %1 was cancelled; fill in Manual Setup.")
            .arg(outcome.domain);
    // A concrete problem takes precedence over the timeout: if one file was refused and another
    // source was too slow, the refusal is shown.
    QString reason = outcome.problem;
    if (reason.isEmpty() && outcome.timedOut)
        reason = QStringLiteral("no answer in time");
    if (reason.isEmpty())
        return QStringLiteral("No settings found for %1; fill in Manual Setup.").arg(outcome.domain);
    // Both values go into one arg() call, which fills them in a single pass, so a "%1" or "%2"
    // inside the domain or reason is not replaced in turn.
    return QStringLiteral("No settings found for %1 (%2); fill in Manual Setup.").arg(outcome.domain, reason);
}

}   // namespace discovery
