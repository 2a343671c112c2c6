#pragma once
// A private Dovecot on free 127.0.0.1 ports, with a generated CA and a certificate for
// "localhost", one user, Maildir storage that tests fill directly. Rootless: under root
// the whole instance runs as an unprivileged user (Dovecot never serves mail as uid 0).
//
//   auto dovecot = DovecotFixture::start(&why);   // nullptr (and why) when it cannot run
//   dovecot->createMailbox("Archive");             // names as IMAP sends them (modified UTF-7)
//   dovecot->addMessage("INBOX", bytes);
//
// Tests that need it use QUARVEL_REQUIRE_DOVECOT: without Dovecot they fail with the
// reason when CI=true and skip with the reason otherwise.

#include "LocalHostLookup.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace testsupport {

struct DovecotOptions {
    // Sign-in by OAuth2 bearer token as well (XOAUTH2, OAUTHBEARER), each token checked at
    // this RFC 7662 introspection address; the password keeps working.
    QString oauthIntrospectionUrl;
    // A self-signed "localhost" certificate instead of one from the generated CA.
    bool selfSignedCertificate = false;
};

class DovecotFixture {
public:
    static std::unique_ptr<DovecotFixture> start(QString* whyNot, const DovecotOptions& options = {});
    ~DovecotFixture();   // stops the instance it started (by its PID)
    DovecotFixture(const DovecotFixture&) = delete;
    DovecotFixture& operator=(const DovecotFixture&) = delete;

    // The name the certificate carries; clients reach it with testsupport::localTransports().
    QString host() const { return QStringLiteral("localhost"); }
    quint16 port() const { return m_port; }         // plain and STARTTLS
    quint16 tlsPort() const { return m_tlsPort; }   // implicit TLS
    QString caFile() const;                         // the generated CA, to trust in the client
    QByteArray certificateDer() const;              // the server's certificate, DER
    QString user() const { return QStringLiteral("quarvel"); }
    QString password() const { return m_password; }

    // Another user of the same instance, with the same password and a mail store of its own.
    void addUser(const QString& name);

    // `mailbox` as IMAP names it on the wire ("INBOX", "Archive", "Entw&APw-rfe", "a/b");
    // `user`: one added with addUser, else the first.
    void createMailbox(const QByteArray& mailbox, const QString& user = {});
    void addMessage(const QByteArray& mailbox, const QByteArray& bytes, const QString& user = {});
    // A mailbox the server has not opened yet gets this UIDVALIDITY when it first does, as
    // mailboxes made in the same second get on a real server.
    void presetUidValidity(const QByteArray& mailbox, quint32 uidValidity, const QString& user = {});
    // Deletes a mailbox (not INBOX) with its index and control files and creates it empty:
    // the server gives it a new UIDVALIDITY, as after DELETE and CREATE.
    void recreateMailbox(const QByteArray& mailbox);
    QString mailDirectory(const QByteArray& mailbox, const QString& user = {}) const;

private:
    DovecotFixture() = default;
    bool launch(QString* whyNot);
    void handOver(const QString& path) const;   // to the user Dovecot runs as

    DovecotOptions m_options;
    QTemporaryDir m_work{QStringLiteral("/tmp/quarvel-dovecot-XXXXXX")};
    QProcess m_process;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
    QString m_password;
    QString m_runUser;
    uint m_uid = 0;
    uint m_gid = 0;
    unsigned m_counter = 0;
};

inline bool runningUnderCi() {
    return qEnvironmentVariable("CI") == QLatin1String("true");
}

}   // namespace testsupport

#define QUARVEL_REQUIRE_DOVECOT(fixture, why)                                     \
    do {                                                                          \
        if (!(fixture)) {                                                         \
            if (::testsupport::runningUnderCi())                                  \
                FAIL() << "Dovecot is needed under CI: " << (why).toStdString();  \
            else                                                                  \
                GTEST_SKIP() << "Dovecot not available: " << (why).toStdString(); \
        }                                                                         \
    } while (0)
