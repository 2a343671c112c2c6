#pragma once
// Settings for an address whose provider has no built-in preset, found the ways providers
// publish them, in this order, the first that answers winning: the provider's autoconfig
// file, the public ISP database, DNS SRV records (RFC 6186, RFC 8314), the domain's MX.
// The steps run side by side within one time limit; the pump runs between short waits.

#include "discovery/HttpsFetch.h"
#include "discovery/Resolver.h"
#include "imap/ConnectionSettings.h"
#include "platform/Pump.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace discovery {

// The public ISP database; the domain is appended. The one lookup that sends the domain
// to a third party, hence the PublicSettingsLookup setting.
inline constexpr char kPublicDatabaseAddress[] = "https://autoconfig.thunderbird.net/v1.1/";

enum class Source {
    ProviderFile,     // autoconfig.<domain> or <domain>/.well-known
    PublicDatabase,   // the public ISP database, for the address's domain
    Srv,              // _imaps._tcp / _imap._tcp
    GoogleMx,         // the domain's mail goes to Google: the Gmail preset
    MicrosoftMx,      // ... to Microsoft 365: the Microsoft preset, Browser sign-in
    HosterMx,         // ... to a hoster the public ISP database knows
};

struct FoundSettings {
    QString server;
    int port = 993;
    imap::TlsMode tls = imap::TlsMode::Implicit;
    bool browserSignIn = false;   // OAuth2
    QString username;
    Source source = Source::ProviderFile;
};

struct Outcome {
    QString domain;
    std::optional<FoundSettings> settings;
    QString problem;   // when nothing was found: the first reason worth telling, if any
    bool timedOut = false;
    bool cancelled = false;
};

struct Limits {
    int totalMs = 5000;   // the whole lookup
    int stepMs = 4000;    // one HTTPS request
    int sliceMs = 25;     // the longest wait between two pumps
};

// Where the lookups go: the program leaves the defaults, tests give a table of records and
// local HTTPS stubs.
struct Lookups {
    std::shared_ptr<Resolver> resolver;   // empty: systemResolver()
    HttpsSetup https;
    bool publicLookup = true;   // PublicSettingsLookup: the public ISP database may be asked
    Limits limits;
};

// Whether the address gets a lookup: a usable domain and no built-in preset.
bool shouldDiscover(const QString& address);

// Runs the lookups for the address; cancelled is asked between waits.
Outcome discover(const QString& address, const Lookups& lookups, const platform::Pump& pump,
                 const std::function<bool()>& cancelled = {});

// The status line: the source of what was found, or why nothing was.
QString statusText(const Outcome& outcome);
// "Looking up the settings for example.org..."
QString lookingUpText(const QString& address);

}   // namespace discovery
