/*
 * Checks how a domain is taken from an e-mail address, how host names in DNS answers are cleaned
 * up, and how a mail host is traced to the domain it belongs to. The lookup builds URLs and DNS
 * names from such results, so anything but a plain host name must give no value.
 */
#include "discovery/MailDomain.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

namespace {

// The last @ splits the address, so a quoted local part may contain one. Labels may not be empty,
// begin with a hyphen or exceed the 63 characters DNS allows. An international name is turned into
// its xn-- form before it is used.
TEST(MailDomain, TakesOnlyPlainHostNames) {
    const struct {
        const char* name;
        const char* address;
        const char* domain;   // nullptr: none
    } kCases[] = {
        {"lowered", "Ann@Example.ORG", "example.org"},
        {"last @ counts", "\"a@b\"@example.org", "example.org"},
        {"international name in its ASCII form", "ann@bücher.example", "xn--bcher-kva.example"},
        {"blanks around", " ann@example.org ", "example.org"},
        {"one label", "ann@localhost", nullptr},
        {"IPv4 address", "ann@192.168.1.1", nullptr},
        {"address literal", "ann@[192.168.1.1]", nullptr},
        {"path", "ann@example.org/evil", nullptr},
        {"query", "ann@example.org?x=1", nullptr},
        {"port", "ann@example.org:443", nullptr},
        {"empty label", "ann@example..org", nullptr},
        {"hyphen at a label's edge", "ann@-example.org", nullptr},
        {"no at", "example.org", nullptr},
        {"nothing before the at", "@example.org", nullptr},
        {"label too long", "ann@aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.org", nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::optional<QString> domain = discovery::mailDomain(QString::fromUtf8(c.address));
        if (c.domain)
            EXPECT_EQ(domain, std::optional<QString>(QString::fromUtf8(c.domain)));
        else
            EXPECT_FALSE(domain.has_value()) << domain->toStdString();
    }
}

TEST(MailDomain, HostNamesFromAnswersLoseTheRootDot) {
    EXPECT_EQ(discovery::hostName(QStringLiteral("IMAP.Example.org.")),
              std::optional<QString>(QStringLiteral("imap.example.org")));
    // A lone root dot leaves nothing once the dot is removed, so there is no host; SRV records use
    // it to say that a service is not offered.
    EXPECT_FALSE(discovery::hostName(QStringLiteral(".")).has_value());
    EXPECT_FALSE(discovery::hostName(QStringLiteral("imap example.org")).has_value());
}

// Usually the last two labels count, so mx00.ionos.de gives ionos.de. Under a two-part suffix such
// as co.uk three are needed, or mx.example.co.uk would end up as co.uk.
TEST(MailDomain, TheDomainAMailExchangerBelongsTo) {
    const struct {
        const char* host;
        const char* domain;
    } kCases[] = {
        {"mx00.ionos.de", "ionos.de"},         {"mx-ha02.web.de", "web.de"},
        {"mx.example.co.uk", "example.co.uk"}, {"mail.example.com.au", "example.com.au"},
        {"example.org", "example.org"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(discovery::registrableDomain(QString::fromUtf8(c.host)), QString::fromUtf8(c.domain));
    }
}

}   // namespace
