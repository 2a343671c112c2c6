/*
 * Runs the whole settings lookup against a stub for web requests and DNS, and checks the settings
 * found, their source, the status text and what was asked of whom. Each test takes Lookups from a
 * stub, may change its answers, limits or the public lookup switch, and passes it to discover(),
 * which returns once there is an outcome, a timeout or a cancellation. The stub's record of
 * requests and names is read afterwards. Together the cases fix the order of trust: a provider's
 * own file wins over DNS, and mail exchangers serve as a hint when nothing more direct is found.
 */
#include "SettingsStub.h"

#include "QtPrinters.h"

#include "discovery/Discovery.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using discovery::Source;
using imap::TlsMode;

// Blocks until the lookup is over. The empty third argument takes the place of the callback that
// other tests use to count or act while the lookup waits.
discovery::Outcome lookUp(const discovery::Lookups& lookups, const char* address) {
    return discovery::discover(QString::fromUtf8(address), lookups, {});
}

// What the providers publish (fixtures/https and fixtures/dns.txt), and what an address at
// each domain should get.
const struct {
    const char* address;
    const char* server;   // nullptr: nothing found
    // Rows with a null server leave this and the members after it at zero; the test moves on
    // before comparing them.
    int port;
    TlsMode tls;
    // True where the account signs in through the browser instead of with a password.
    bool browser;
    const char* username;
    Source source;
} kDomains[] = {
    {"ann@fastmail.com", "imap.fastmail.com", 993, TlsMode::Implicit, false, "ann@fastmail.com", Source::Srv},
    {"ann@gmx.net", "imap.gmx.net", 993, TlsMode::Implicit, false, "ann@gmx.net", Source::PublicDatabase},
    {"ann@gmx.de", "imap.gmx.net", 993, TlsMode::Implicit, false, "ann@gmx.de", Source::PublicDatabase},
    {"ann@gmx.com", "imap.gmx.com", 993, TlsMode::Implicit, false, "ann@gmx.com", Source::PublicDatabase},
    {"ann@web.de", "imap.web.de", 993, TlsMode::Implicit, false, "ann@web.de", Source::PublicDatabase},
    {"ann@icloud.com", "imap.mail.me.com", 993, TlsMode::Implicit, false, "ann", Source::PublicDatabase},
    {"ann@zoho.com", "imap.zoho.com", 993, TlsMode::Implicit, false, "ann@zoho.com", Source::PublicDatabase},
    {"ann@aol.com", "imap.aol.com", 993, TlsMode::Implicit, true, "ann@aol.com", Source::PublicDatabase},
    {"ann@yandex.com", "imap.yandex.com", 993, TlsMode::Implicit, false, "ann@yandex.com", Source::PublicDatabase},
    {"ann@mail.ru", "imap.mail.ru", 993, TlsMode::Implicit, false, "ann@mail.ru", Source::PublicDatabase},
    {"ann@t-online.de", "secureimap.t-online.de", 993, TlsMode::Implicit, false, "ann@t-online.de",
     Source::PublicDatabase},
    {"ann@posteo.de", "posteo.de", 993, TlsMode::Implicit, false, "ann@posteo.de", Source::ProviderFile},
    {"ann@mailbox.org", "imap.mailbox.org", 993, TlsMode::Implicit, false, "ann@mailbox.org", Source::ProviderFile},
    {"ann@both.example", "imap.both.example", 993, TlsMode::Implicit, false, "ann@both.example", Source::ProviderFile},
    {"ann@starttls.example", "mail.starttls.example", 143, TlsMode::Require, false, "ann@starttls.example",
     Source::ProviderFile},
    {"ann@contoso.com", "outlook.office365.com", 993, TlsMode::Implicit, true, "ann@contoso.com", Source::MicrosoftMx},
    {"ann@acme.example", "imap.gmail.com", 993, TlsMode::Implicit, false, "ann@acme.example", Source::GoogleMx},
    {"ann@baeckerei.example", "imap.ionos.de", 993, TlsMode::Implicit, false, "ann@baeckerei.example",
     Source::HosterMx},
    {"ann@uni.example", "mail.uni.example", 993, TlsMode::Implicit, false, "ann@uni.example", Source::Srv},
    {"ann@small.example", "imap.small.example", 143, TlsMode::Require, false, "ann@small.example", Source::Srv},
    {"ann@prio.example", "first.prio.example", 993, TlsMode::Implicit, false, "ann@prio.example", Source::Srv},
    {"ann@srvmx.example", "imap.srvmx.example", 993, TlsMode::Implicit, false, "ann@srvmx.example", Source::Srv},
    {"Ann@Mailbox.ORG ", "imap.mailbox.org", 993, TlsMode::Implicit, false, "Ann@Mailbox.ORG", Source::ProviderFile},
    {"ann@nothing.example", nullptr},
    {"ann@plain.example", nullptr},
};

TEST(Discovery, FindsWhatEachProviderPublishes) {
    // One stub serves all the rows, so an outcome must not depend on the addresses looked up
    // before it.
    discoverytest::SettingsStub stub;
    for (const auto& c : kDomains) {
        SCOPED_TRACE(c.address);
        const discovery::Outcome outcome = lookUp(stub.lookups(), c.address);
        if (!c.server) {
            // The streamed text is evaluated only when the check fails, which is just when
            // settings holds a value to read.
            EXPECT_FALSE(outcome.settings.has_value()) << outcome.settings->server.toStdString();
            continue;
        }
        // Ends the whole test on failure, since the checks below read the settings.
        ASSERT_TRUE(outcome.settings.has_value()) << discovery::statusText(outcome).toStdString();
        EXPECT_EQ(outcome.settings->server, QString::fromUtf8(c.server));
        EXPECT_EQ(outcome.settings->port, c.port);
        EXPECT_EQ(outcome.settings->tls, c.tls);
        EXPECT_EQ(outcome.settings->browserSignIn, c.browser);
        EXPECT_EQ(outcome.settings->username, QString::fromUtf8(c.username));
        EXPECT_EQ(outcome.settings->source, c.source);
        EXPECT_FALSE(outcome.timedOut);
    }
}

TEST(Discovery, AsksThePlacesProvidersPublishAt) {
    discoverytest::SettingsStub stub;
    (void)lookUp(stub.lookups(), "ann@nothing.example");
    // Sorted because the places may be asked in any order; the test fixes which ones are asked,
    // not when.
    std::vector<std::string> targets = stub.targets();
    std::sort(targets.begin(), targets.end());
    // The first path segment is the host that was meant, as the stub answers for all hosts under
    // one address. These targets come without the query, which is why the e-mail address is
    // checked separately on the full request.
    EXPECT_EQ(targets, (std::vector<std::string>{"/autoconfig.nothing.example/mail/config-v1.1.xml",
                                                 "/autoconfig.thunderbird.net/v1.1/nothing.example",
                                                 "/nothing.example/.well-known/autoconfig/mail/config-v1.1.xml"}));
    for (const auto& request : stub.requests()) {
        EXPECT_TRUE(request.secure) << request.target;
        EXPECT_EQ(request.method, "GET");
    }
    // Kept in one variable so that begin(), end() and the iterator found all belong to the same
    // vector.
    const std::vector<testsupport::HttpRequest> requests = stub.requests();
    const auto autoconfig = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
        return r.target.rfind("/autoconfig.nothing.example/", 0) == 0;
    });
    ASSERT_NE(autoconfig, requests.end());
    // The provider's own host gets the full address, with @ encoded as %40. The public database
    // gets the bare domain in its path, as the list above shows.
    EXPECT_EQ(autoconfig->target,
              "/autoconfig.nothing.example/mail/config-v1.1.xml?emailaddress=ann%40nothing.example");
    std::vector<QString> asked = stub.resolver->asked;
    std::sort(asked.begin(), asked.end());
    // The two SRV names cover IMAP with STARTTLS and IMAP over TLS; the bare domain is asked for
    // its mail exchangers. Nothing else may be asked.
    EXPECT_EQ(asked,
              (std::vector<QString>{QStringLiteral("_imap._tcp.nothing.example"),
                                    QStringLiteral("_imaps._tcp.nothing.example"), QStringLiteral("nothing.example")}));
}

TEST(Discovery, PublicLookupOffSendsTheDomainToNoThirdParty) {
    const struct {
        const char* address;
        const char* serverWithIt;   // found with the public database; without it nothing
    } kCases[] = {
        {"ann@gmx.net", "imap.gmx.net"},
        {"ann@baeckerei.example", "imap.ionos.de"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.address);
        discoverytest::SettingsStub stub;
        discovery::Lookups lookups = stub.lookups();
        // A control run: the server is found with the public database on, so the empty result
        // below can only come from switching it off.
        ASSERT_EQ(lookUp(lookups, c.address).settings.value_or(discovery::FoundSettings{}).server,
                  QString::fromUtf8(c.serverWithIt));
        // A fresh stub is needed because the first one has already recorded a request to the
        // public database, which would fail the check on the targets.
        discoverytest::SettingsStub quiet;
        lookups = quiet.lookups();
        // For baeckerei.example the database is asked about the domain of its mail host rather
        // than its own, so the switch has to stop that second way in as well.
        lookups.publicLookup = false;
        const discovery::Outcome outcome = lookUp(lookups, c.address);
        EXPECT_FALSE(outcome.settings.has_value());
        for (const std::string& target : quiet.targets())
            EXPECT_EQ(target.find("thunderbird"), std::string::npos) << target;
    }
}

// shouldDiscover() decides from the address alone, before anything is sent. A domain with a path,
// query or port is turned down because it becomes part of the URLs asked for. An international
// name passes, as it has an ASCII form.
TEST(Discovery, OnlyAddressesWithoutAPresetAndWithADomainAreLookedUp) {
    const struct {
        const char* address;
        bool looked;
    } kCases[] = {
        {"ann@fastmail.com", true},
        {"ann@gmail.com", false},
        {"ann@yahoo.com", false},
        {"ann@hotmail.com", false},
        {"ann", false},
        {"ann@localhost", false},
        {"ann@10.0.0.1", false},
        {"ann@[10.0.0.1]", false},
        {"ann@evil.example/x?y", false},
        {"ann@host:8080.com", false},
        {"ann@bücher.example", true},
        {"@example.org", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(discovery::shouldDiscover(QString::fromUtf8(c.address)), c.looked);
    }
}

// Hostile or broken answers: nothing is taken, and the status says why.
TEST(Discovery, HostileAnswersEndInAClearStatus) {
    // Each entity repeats the one before ten times: a has 10 characters, b 100, c 1000, d 10000
    // and e 100000. The expected status names the DTD, so the file must be refused for declaring
    // one, before any of this is expanded into the hostname.
    const std::string bomb =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE clientConfig [\n<!ENTITY a \"aaaaaaaaaa\">\n"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n"
        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">\n<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">\n]>\n"
        "<clientConfig><emailProvider id=\"x\"><incomingServer type=\"imap\"><hostname>imap.bomb.example&e;"
        "</hostname><port>993</port><socketType>SSL</socketType></incomingServer></emailProvider></clientConfig>\n";
    // Grows past 300 KB, more than twice the cap of 128 KB. The valid server comes last, behind
    // all the padding.
    std::string huge = "<?xml version=\"1.0\"?>\n<clientConfig><emailProvider id=\"x\">";
    while (huge.size() < 300 * 1024)
        huge += "<displayName>padding padding padding padding padding</displayName>\n";
    huge +=
        "<incomingServer type=\"imap\"><hostname>imap.huge.example</hostname><port>993</port>"
        "<socketType>SSL</socketType></incomingServer></emailProvider></clientConfig>\n";

    discoverytest::SettingsStub stub;
    // Targets arrive here without the leading slash that the recorded requests have. Returning
    // nullopt leaves a request to the stub's usual answers, which the plain.example case relies
    // on.
    stub.answer = [&](const std::string& target) -> std::optional<testsupport::HttpReply> {
        if (target.rfind("autoconfig.huge.example/", 0) == 0)
            return testsupport::HttpReply::text(huge, "application/xml");
        if (target.rfind("autoconfig.bomb.example/", 0) == 0)
            return testsupport::HttpReply::text(bomb, "application/xml");
        if (target.rfind("autoconfig.moved.example/", 0) == 0) {
            testsupport::HttpReply moved;
            moved.status = 302;
            moved.reason = "Found";
            // Points at the stub itself over plain HTTP, so a lookup that followed the redirect
            // would be recorded and fail the check on secure requests at the end.
            moved.headers = {{"Location", "http://" + stub.host() + "/autoconfig.posteo.de/mail/config-v1.1.xml"}};
            return moved;
        }
        return std::nullopt;
    };
    // "." (RFC 2782): decidedly no service; the MX must not be taken as a guess then.
    stub.resolver->add(discovery::RecordType::Srv, QStringLiteral("_imaps._tcp.noimap.example"),
                       {QStringLiteral("."), 0, 0, 0});
    // This exchanger would otherwise lead to Google's settings, as it does for a domain such as
    // acme.example.
    stub.resolver->add(discovery::RecordType::Mx, QStringLiteral("noimap.example"),
                       {QStringLiteral("aspmx.l.google.com."), 0, 1, 0});

    const struct {
        const char* address;
        const char* status;
    } kCases[] = {
        {"ann@huge.example",
         "No settings found for huge.example (the settings file is larger than 128 KB); fill in "
         "Manual Setup."},
        {"ann@bomb.example",
         "No settings found for bomb.example (the settings file declares a DTD); fill in Manual "
         "Setup."},
        {"ann@moved.example",
         "No settings found for moved.example (a redirect to plain HTTP was refused); fill in "
         "Manual Setup."},
        {"ann@noimap.example",
         "No settings found for noimap.example (the domain's DNS says it offers no IMAP "
         "service); fill in Manual Setup."},
        {"ann@plain.example",
         "No settings found for plain.example (the settings file offers IMAP only without "
         "encryption); fill in Manual Setup."},
        {"ann@nothing.example", "No settings found for nothing.example; fill in Manual Setup."},
    };
    discovery::Lookups lookups = stub.lookups();
    // Keeps the public database out, so each status depends just on the provider's file and DNS.
    lookups.publicLookup = false;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.address);
        const discovery::Outcome outcome = lookUp(lookups, c.address);
        EXPECT_FALSE(outcome.settings.has_value());
        // The reason in brackets appears only when something was found and turned down. For
        // nothing.example there was no answer to judge, so the status has none.
        EXPECT_EQ(discovery::statusText(outcome), QString::fromUtf8(c.status));
    }
    for (const auto& request : stub.requests())
        EXPECT_TRUE(request.secure) << "plain HTTP request: " << request.target;
}

TEST(Discovery, SilentServersEndAtTheTimeLimit) {
    discoverytest::SettingsStub stub;
    // Web requests are accepted but never completed, and the loop below silences DNS too, so that
    // nothing except the time limit can end the lookup.
    stub.answer = [](const std::string&) {
        testsupport::HttpReply stall;
        stall.mode = testsupport::HttpReply::Mode::Stall;
        return std::optional<testsupport::HttpReply>(stall);
    };
    for (const char* name : {"_imaps._tcp.slow.example", "_imap._tcp.slow.example", "slow.example"})
        stub.resolver->silence(QString::fromLatin1(name));
    discovery::Lookups lookups = stub.lookups();
    // Short limits in place of the defaults keep the test quick: 400 ms for a step, 600 ms for the
    // whole lookup.
    lookups.limits.totalMs = 600;
    lookups.limits.stepMs = 400;
    // Counts the calls made while waiting. A window depends on them to handle its events during a
    // lookup that blocks.
    int pumps = 0;
    const discovery::Outcome outcome =
        discovery::discover(QStringLiteral("ann@slow.example"), lookups, [&] { ++pumps; });
    EXPECT_FALSE(outcome.settings.has_value());
    // Tells a lookup that ran out of time from one where every place answered with nothing; the
    // status text differs accordingly.
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_GT(pumps, 0);
    EXPECT_EQ(discovery::statusText(outcome),
              QStringLiteral("No settings found for slow.example (no answer in time); fill in Manual Setup."));
}

TEST(Discovery, AnEarlierStepThatAnswersLateStillWinsWithinTheLimit) {
    // The provider's file comes after the DNS answers: its settings still win.
    discoverytest::SettingsStub stub;
    // A competing DNS answer. If the first answer to arrive won, the server would be
    // srv.posteo.example instead of posteo.de.
    stub.resolver->add(discovery::RecordType::Srv, QStringLiteral("_imaps._tcp.posteo.de"),
                       {QStringLiteral("srv.posteo.example"), 993, 0, 0});
    const discovery::Outcome outcome = lookUp(stub.lookups(), "ann@posteo.de");
    ASSERT_TRUE(outcome.settings.has_value());
    EXPECT_EQ(outcome.settings->server, QStringLiteral("posteo.de"));
    EXPECT_EQ(discovery::statusText(outcome), QStringLiteral("Settings from the provider's autoconfig file"));
}

TEST(Discovery, CancelledWhileWaiting) {
    discoverytest::SettingsStub stub;
    stub.resolver->silence(QStringLiteral("slow.example"));
    // Set by the waiting callback and read by the cancel check, so the lookup is cancelled once it
    // has really waited. No timer is involved, and the silenced name keeps it from finishing
    // first.
    bool cancel = false;
    const discovery::Outcome outcome = discovery::discover(
        QStringLiteral("ann@slow.example"), stub.lookups(), [&] { cancel = true; }, [&] { return cancel; });
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_FALSE(outcome.settings.has_value());
    EXPECT_EQ(discovery::statusText(outcome),
              QStringLiteral("Looking up the settings for slow.example was cancelled; fill in Manual Setup."));
}

// Once settings are present, the status depends on their source alone; the other members keep
// their defaults here. HosterMx names the public database because the settings come from there,
// even though DNS led to it.
TEST(Discovery, StatusNamesTheSource) {
    const struct {
        Source source;
        const char* text;
    } kCases[] = {
        {Source::ProviderFile, "Settings from the provider's autoconfig file"},
        {Source::PublicDatabase, "Settings from the public ISP database"},
        {Source::Srv, "Settings from DNS"},
        {Source::GoogleMx, "Settings from DNS: the domain's mail goes to Google"},
        {Source::MicrosoftMx, "Settings from DNS: the domain's mail goes to Microsoft 365"},
        {Source::HosterMx, "Settings from the public ISP database, for the domain's mail host"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        discovery::Outcome outcome;
        outcome.settings = discovery::FoundSettings{};
        outcome.settings->source = c.source;
        EXPECT_EQ(discovery::statusText(outcome), QString::fromUtf8(c.text));
    }
}

}   // namespace
