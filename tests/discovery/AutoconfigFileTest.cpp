/*
 * Checks how a provider's autoconfig XML becomes a list of IMAP servers, and how the username
 * pattern in it becomes a login name. The tables run readAutoconfigFile() on small documents, most
 * of them built by wrapped(). A file that was read may still yield no servers, when none of its
 * entries is usable. A refused file yields a reason and an empty list, even if a good server came
 * before the fault.
 */
#include "discovery/AutoconfigFile.h"

#include "QtPrinters.h"

#include <gtest/gtest.h>

namespace {

using discovery::SocketType;

// Puts the given XML, unescaped, into the single emailProvider of an otherwise complete file. A
// case can therefore break the document on purpose through its argument.
QByteArray wrapped(const char* servers) {
    return QByteArray(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<clientConfig version=\"1.1\">"
               "<emailProvider id=\"example.org\"><domain>example.org</domain>") +
           servers + "</emailProvider></clientConfig>";
}

// The reader judges each server on its own: a bad host, a port such as 99999 or -1, an unknown
// socket type or a missing hostname drops that entry and not the file. Blanks around a number are
// trimmed, so " 993 " gives 993. A server inside an unknown element is skipped along with it.
// Plain servers are still reported here; turning them down is left to the lookup.
TEST(AutoconfigFile, ReadsTheImapServers) {
    const struct {
        const char* name;
        QByteArray file;
        // Host, port, socket type, username pattern and authentication methods, in the order of
        // the file. What the file does not give is expected empty, as the username and methods of
        // old.example.org are.
        std::vector<std::tuple<const char*, int, SocketType, const char*, QStringList>> servers;
    } kCases[] = {
        {"one SSL server",
         wrapped("<incomingServer type=\"imap\"><hostname>imap.example.org</hostname><port>993</port>"
                 "<socketType>SSL</socketType><username>%EMAILADDRESS%</username>"
                 "<authentication>password-cleartext</authentication></incomingServer>"),
         {{"imap.example.org", 993, SocketType::Ssl, "%EMAILADDRESS%", {QStringLiteral("password-cleartext")}}}},
        {"order kept, POP3 and SMTP left out, methods in order",
         wrapped("<incomingServer type=\"pop3\"><hostname>pop.example.org</hostname><port>995</port>"
                 "<socketType>SSL</socketType></incomingServer>"
                 "<incomingServer type=\"imap\"><hostname>imap.example.org</hostname><port>143</port>"
                 "<socketType>STARTTLS</socketType><username>%EMAILLOCALPART%</username>"
                 "<authentication>OAuth2</authentication><authentication>password-cleartext</authentication>"
                 "</incomingServer>"
                 "<outgoingServer type=\"smtp\"><hostname>smtp.example.org</hostname><port>465</port>"
                 "<socketType>SSL</socketType></outgoingServer>"
                 "<incomingServer type=\"imap\"><hostname>old.example.org</hostname><port>143</port>"
                 "<socketType>plain</socketType></incomingServer>"),
         {{"imap.example.org",
           143,
           SocketType::StartTls,
           "%EMAILLOCALPART%",
           {QStringLiteral("OAuth2"), QStringLiteral("password-cleartext")}},
          {"old.example.org", 143, SocketType::Plain, "", {}}}},
        {"unknown elements skipped wherever they are",
         wrapped("<future><incomingServer type=\"imap\"><hostname>hidden.example.org</hostname><port>1</port>"
                 "<socketType>SSL</socketType></incomingServer></future>"
                 "<incomingServer type=\"imap\"><hostname>imap.example.org</hostname><oauth2><scope>x</scope>"
                 "</oauth2><port> 993 </port><socketType>SSL</socketType><password>ignored</password>"
                 "</incomingServer>"),
         {{"imap.example.org", 993, SocketType::Ssl, "", {}}}},
        {"servers with a bad part left out",
         wrapped("<incomingServer type=\"imap\"><hostname>imap.example.org/x</hostname><port>993</port>"
                 "<socketType>SSL</socketType></incomingServer>"
                 "<incomingServer type=\"imap\"><hostname>a.example.org</hostname><port>99999</port>"
                 "<socketType>SSL</socketType></incomingServer>"
                 "<incomingServer type=\"imap\"><hostname>b.example.org</hostname><port>993</port>"
                 "<socketType>TLS</socketType></incomingServer>"
                 "<incomingServer type=\"imap\"><port>993</port><socketType>SSL</socketType></incomingServer>"
                 "<incomingServer type=\"imap\"><hostname>c.example.org</hostname><port>-1</port>"
                 "<socketType>SSL</socketType></incomingServer>"),
         {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const discovery::AutoconfigFile file = discovery::readAutoconfigFile(c.file);
        // A file whose servers were all left out still counts as read, with an empty list and no
        // refusal.
        ASSERT_TRUE(file.read()) << file.refusal.toStdString();
        // Must stop the test on a mismatch, because the loop indexes both lists by the expected
        // size.
        ASSERT_EQ(file.imapServers.size(), c.servers.size());
        for (std::size_t i = 0; i < c.servers.size(); ++i) {
            const auto& [host, port, socket, user, auths] = c.servers[i];
            EXPECT_EQ(file.imapServers[i].hostname, QString::fromUtf8(host));
            EXPECT_EQ(file.imapServers[i].port, port);
            EXPECT_EQ(file.imapServers[i].socketType, socket);
            EXPECT_EQ(file.imapServers[i].username, QString::fromUtf8(user));
            EXPECT_EQ(file.imapServers[i].authentication, auths);
        }
    }
}

TEST(AutoconfigFile, RefusesHostileFiles) {
    // A valid server, so that a case using it is refused for its own fault and not for the
    // server's.
    const QByteArray server =
        "<incomingServer type=\"imap\"><hostname>imap.example.org</hostname><port>993</port>"
        "<socketType>SSL</socketType></incomingServer>";
    // The padding alone is 130 * 1024 = 133120 bytes, over the cap of 128 * 1024 = 131072. The
    // rest of the file is valid, which leaves the size as the only ground for refusal.
    QByteArray huge = wrapped(QByteArray("<displayName>") + QByteArray(130 * 1024, 'x') + "</displayName>" + server);
    const struct {
        const char* name;
        QByteArray file;
        // Compared word for word, since the lookup's status text quotes these reasons to the user.
        const char* refusal;
    } kCases[] = {
        {"larger than the cap", huge, "the settings file is larger than 128 KB"},
        {"internal entities (XML bomb)",
         "<?xml version=\"1.0\"?><!DOCTYPE clientConfig [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
         "<clientConfig><emailProvider id=\"x\"><incomingServer type=\"imap\"><hostname>&b;</hostname>"
         "<port>993</port><socketType>SSL</socketType></incomingServer></emailProvider></clientConfig>",
         "the settings file declares a DTD"},
        {"external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE clientConfig [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
         "<clientConfig><emailProvider id=\"x\"><incomingServer type=\"imap\"><hostname>&x;</hostname>"
         "</incomingServer></emailProvider></clientConfig>",
         "the settings file declares a DTD"},
        {"undeclared entity", wrapped("<incomingServer type=\"imap\"><hostname>&x;</hostname></incomingServer>"),
         "the settings file is not well-formed XML"},
        {"cut short", wrapped("").left(60) + server, "the settings file is not a mail settings file"},
        {"another document", "<html><body>Not here</body></html>", "the settings file is not a mail settings file"},
        {"broken after a good server", wrapped(server.constData()).replace("</clientConfig>", "</clientConfi>"),
         "the settings file is not well-formed XML"},
        {"empty", "", "the settings file is not a mail settings file"},
    };
    // In the "cut short" case the XML declaration and its newline take 39 bytes, so 60 bytes end
    // inside the clientConfig start tag, after the word version. The root element is never
    // completed, which is why the refusal says it is no mail settings file rather than that it is
    // malformed.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const discovery::AutoconfigFile file = discovery::readAutoconfigFile(c.file);
        EXPECT_EQ(file.refusal, QString::fromUtf8(c.refusal));
        // Matters most for the file broken after a good server: that server was complete before
        // the error, and must be dropped all the same.
        EXPECT_TRUE(file.imapServers.empty());
    }
}

TEST(AutoconfigFile, FillsTheUsernamePattern) {
    const struct {
        const char* pattern;
        const char* user;
    } kCases[] = {
        {"%EMAILADDRESS%", "ann.lee@example.org"},
        {"%EMAILLOCALPART%", "ann.lee"},
        {"%EMAILLOCALPART%@%EMAILDOMAIN%", "ann.lee@example.org"},
        {"mail\\%EMAILLOCALPART%", "mail\\ann.lee"},
        {"fixed", "fixed"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(discovery::expandUsername(QString::fromUtf8(c.pattern), QStringLiteral("ann.lee@example.org")),
                  QString::fromUtf8(c.user));
    }
}

}   // namespace
