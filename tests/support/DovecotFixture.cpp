/*
 * Runs a private Dovecot on loopback ports and edits its mail store directly on disk. start()
 * calls launch(), which makes certificates, accounts and a configuration in a work folder, starts
 * the program and waits until both ports accept. After that, tests add users, mailboxes and
 * messages by writing Maildir files, with the paths coming from mailDirectory(). Under root the
 * server runs as another account, so what is written for it passes through handOver(). The
 * destructor stops the process.
 */
#include "DovecotFixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>

#include <QFileInfo>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

// These folders are often missing from an ordinary user's PATH, yet daemons such as dovecot are
// installed there.
const QStringList kSbin = {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"), QStringLiteral("/sbin")};

// PATH wins over kSbin; an empty result means the program was found in neither.
QString findProgram(const QString& name) {
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, kSbin);
    return path;
}

// Binds to port 0, which makes the kernel choose an unused port, and reads the choice back. The
// socket is closed again, so nothing reserves the port until Dovecot binds it.
quint16 freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        socklen_t len = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// A connection that opens is proof enough that the server listens; it is closed without a word of
// IMAP.
bool accepts(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Both output channels are merged so that *whyNot carries the tool's error text. A program that
// cannot start or runs longer than 60 seconds fails as well; *whyNot is left alone on success.
bool runTool(const QString& program, const QStringList& args, QString* whyNot) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *whyNot = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAll());
        return false;
    }
    return true;
}

// Replaces an existing file, and counts a short write as a failure.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

}   // namespace

// Each attempt has a fixture of its own, and a failed one is destroyed, its process included,
// before the next begins. *whyNot holds the reason of the last failure and may be set even when a
// later attempt succeeds, so read it only when the result is null.
std::unique_ptr<DovecotFixture> DovecotFixture::start(QString* whyNot, const DovecotOptions& options) {
    // The free ports are picked before Dovecot binds them; another test may take one in
    // between, so a failed start is tried again on new ports.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::unique_ptr<DovecotFixture> fixture(new DovecotFixture);
        fixture->m_options = options;
        if (fixture->launch(whyNot))
            return fixture;
    }
    return nullptr;
}

// The CA is created in both certificate modes, but with selfSignedCertificate it has not signed
// the server's certificate.
QString DovecotFixture::caFile() const {
    return m_work.filePath(QStringLiteral("tls/ca.pem"));
}

QByteArray DovecotFixture::certificateDer() const {
    QFile file(m_work.filePath(QStringLiteral("tls/server.pem")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray pem = file.readAll();
    // The BIO reads straight from pem without copying, so pem must outlive it; being declared
    // first, it does.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    // Starting from null makes i2d_X509 allocate the buffer itself, which is why it is released
    // with OPENSSL_free after the bytes are copied.
    unsigned char* der = nullptr;
    const int size = cert ? i2d_X509(cert.get(), &der) : -1;
    if (size <= 0)
        return {};
    QByteArray bytes(reinterpret_cast<const char*>(der), size);
    OPENSSL_free(der);
    return bytes;
}

// Only computes the path and creates nothing. For the first user "Work/Plans" gives
// mail/Maildir/.Work.Plans, for another user bob mail-bob/Maildir/.Work.Plans; INBOX, in any
// letter case, is the Maildir root itself.
QString DovecotFixture::mailDirectory(const QByteArray& mailbox, const QString& user) const {
    const QString root = user.isEmpty() || user == this->user()
                             ? m_work.filePath(QStringLiteral("mail/Maildir"))
                             : m_work.filePath(QStringLiteral("mail-") + user + QStringLiteral("/Maildir"));
    if (mailbox.compare("INBOX", Qt::CaseInsensitive) == 0)
        return root;
    // Maildir++: one dot-folder per mailbox, the hierarchy separator "/" stored as ".".
    QByteArray folder = mailbox;
    folder.replace('/', '.');
    return root + QStringLiteral("/.") + QString::fromLatin1(folder);
}

// Files made by root would be closed to the account Dovecot runs as. When not running as root they
// already have the right owner and nothing is done. The colon after the name makes chown set that
// account's login group too. m_runUser must be set first, which launch() does, and a failing chown
// is not reported.
void DovecotFixture::handOver(const QString& path) const {
    if (::getuid() != 0)
        return;
    QString ignored;
    runTool(QStringLiteral("chown"), {QStringLiteral("-R"), m_runUser + QLatin1Char(':'), path}, &ignored);
}

// Can be called once launch() has written the passwd file, to which it appends a line. The new
// user shares the first user's password and system account; only the home differs.
void DovecotFixture::addUser(const QString& name) {
    const QString home = m_work.filePath(QStringLiteral("mail-") + name);
    for (const char* sub : {"cur", "new", "tmp"})
        QDir().mkpath(home + QStringLiteral("/Maildir/") + QLatin1String(sub));
    handOver(home);
    // Index and control files in the user's own Maildir: nothing shared with the first user.
    QFile passwd(m_work.filePath(QStringLiteral("dovecot/passwd")));
    if (!passwd.open(QIODevice::Append))
        throw std::runtime_error("DovecotFixture: cannot add a user");
    // The fields are name, password, uid, gid, an empty comment, home, an empty shell and extras.
    // For bob with uid and gid 1000 the line reads
    // "bob:{PLAIN}pw-...:1000:1000::<home>::userdb_mail=maildir:~/Maildir". The last field
    // overrides the mail location for this user.
    passwd.write(QStringLiteral("%1:{PLAIN}%2:%3:%4::%5::userdb_mail=maildir:~/Maildir\n")
                     .arg(name, m_password)
                     .arg(m_uid)
                     .arg(m_gid)
                     .arg(home)
                     .toUtf8());
}

// Replaces a list that is already there, and with it the UIDs it had assigned, so use it before
// messages have been numbered.
void DovecotFixture::presetUidValidity(const QByteArray& mailbox, quint32 uidValidity, const QString& user) {
    createMailbox(mailbox, user);
    // The uidlist's header (version 3): UIDVALIDITY and the next UID. The first user keeps
    // it in the control folder, others in the mail folder itself.
    QString control = mailDirectory(mailbox, user);
    if (user.isEmpty() || user == this->user()) {
        // The last path part is the dot-folder name, such as ".Work.Plans", which the control
        // folder repeats. INBOX has no such part and keeps its list directly in control.
        const QString folder = QFileInfo(mailDirectory(mailbox)).fileName();
        control = m_work.path() + QStringLiteral("/dovecot/control") +
                  (mailbox.compare("INBOX", Qt::CaseInsensitive) == 0 ? QString() : QLatin1Char('/') + folder);
        QDir().mkpath(control);
        handOver(control);
    }
    const QString uidlist = control + QStringLiteral("/dovecot-uidlist");
    // For 42 the file reads "3 V42 N1": the first message found gets UID 1 under UIDVALIDITY 42.
    writeFile(uidlist, "3 V" + QByteArray::number(uidValidity) + " N1\n");
    handOver(uidlist);
}

// Calling it for an existing mailbox is harmless: mkpath accepts folders that are there, and
// messages stay.
void DovecotFixture::createMailbox(const QByteArray& mailbox, const QString& user) {
    const QString dir = mailDirectory(mailbox, user);
    for (const char* sub : {"cur", "new", "tmp"})
        QDir().mkpath(dir + QLatin1Char('/') + QLatin1String(sub));
    // An empty marker file by which Maildir++ tells a subfolder from a whole Maildir.
    writeFile(dir + QStringLiteral("/maildirfolder"), {});
    handOver(dir);
}

// Works on the first user's mailboxes. Removing the mail alone would not do: with the old uidlist
// left behind, the new mailbox would come back under its former UIDVALIDITY.
void DovecotFixture::recreateMailbox(const QByteArray& mailbox) {
    QDir(mailDirectory(mailbox)).removeRecursively();
    // Index and control files sit apart from the mail (mail_location below), per mailbox
    // under the same dot-folder name; the UIDVALIDITY lives in the control folder's uidlist.
    const QString folder = QFileInfo(mailDirectory(mailbox)).fileName();
    for (const char* kind : {"index", "control"})
        QDir(m_work.path() + QStringLiteral("/dovecot/") + QLatin1String(kind) + QLatin1Char('/') + folder)
            .removeRecursively();
    createMailbox(mailbox);
}

void DovecotFixture::addMessage(const QByteArray& mailbox, const QByteArray& bytes, const QString& user) {
    const QString dir = mailDirectory(mailbox, user);
    if (!QDir(dir + QStringLiteral("/new")).exists())
        createMailbox(mailbox, user);
    // Maildir delivery: write under tmp/, then rename into new/.
    const QString name = QStringLiteral("%1.M%2P%3Q%4.quarvel-test")
                             .arg(QDateTime::currentSecsSinceEpoch())
                             .arg(QDateTime::currentMSecsSinceEpoch() % 1000000)
                             .arg(::getpid())
                             .arg(++m_counter);
    const QString tmp = dir + QStringLiteral("/tmp/") + name;
    if (!writeFile(tmp, bytes))
        throw std::runtime_error("DovecotFixture: cannot write a message");
    // The owner changes before the rename, because Dovecot may open the file as soon as it shows
    // up in new/. The rename stays within one mailbox, so a half-written message is not seen
    // there.
    handOver(tmp);
    QFile::rename(tmp, dir + QStringLiteral("/new/") + name);
}

// The order matters: the account is settled before files are handed over, and everything Dovecot
// reads is written before it starts. On failure *whyNot says why and the caller drops the fixture,
// whose destructor stops a process that did start.
bool DovecotFixture::launch(QString* whyNot) {
    const QString dovecot = findProgram(QStringLiteral("dovecot"));
    const QString openssl = findProgram(QStringLiteral("openssl"));
    if (dovecot.isEmpty()) {
        *whyNot = QStringLiteral("the dovecot program is not installed (dovecot-imapd)");
        return false;
    }
    if (openssl.isEmpty()) {
        *whyNot = QStringLiteral("the openssl program is not installed");
        return false;
    }
    if (!m_work.isValid()) {
        *whyNot = QStringLiteral("cannot create a work folder");
        return false;
    }
    const QString w = m_work.path();
    QDir().mkpath(w + QStringLiteral("/tls"));
    const QString tls = w + QStringLiteral("/tls/");

    // CA and a localhost certificate signed by it.
    if (!runTool(openssl,
                 {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                  QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-sha256"),
                  QStringLiteral("-subj"), QStringLiteral("/CN=Quarvel test CA"), QStringLiteral("-keyout"),
                  tls + QStringLiteral("ca.key"), QStringLiteral("-out"), tls + QStringLiteral("ca.pem"),
                  QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                  QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                 whyNot))
        return false;
    // Makes the key and a signing request without extensions; those come from server.ext when the
    // request is signed. With -nodes the key is stored unencrypted, so Dovecot can load it without
    // a passphrase.
    if (!runTool(openssl,
                 {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                  QStringLiteral("-nodes"), QStringLiteral("-sha256"), QStringLiteral("-subj"),
                  QStringLiteral("/CN=localhost"), QStringLiteral("-keyout"), tls + QStringLiteral("server.key"),
                  QStringLiteral("-out"), tls + QStringLiteral("server.csr")},
                 whyNot))
        return false;
    writeFile(tls + QStringLiteral("server.ext"),
              "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // Both branches sign the same request and write server.pem, so the configuration and
    // certificateDer() work the same way in either mode.
    if (m_options.selfSignedCertificate) {
        // Signed by its own key: no CA vouches for it, so only trusting it can let it pass.
        if (!runTool(
                openssl,
                {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                 tls + QStringLiteral("server.csr"), QStringLiteral("-signkey"), tls + QStringLiteral("server.key"),
                 QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-sha256"), QStringLiteral("-extfile"),
                 tls + QStringLiteral("server.ext"), QStringLiteral("-out"), tls + QStringLiteral("server.pem")},
                whyNot))
            return false;
    } else if (!runTool(
                   openssl,
                   {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                    tls + QStringLiteral("server.csr"), QStringLiteral("-CA"), tls + QStringLiteral("ca.pem"),
                    QStringLiteral("-CAkey"), tls + QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                    QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-sha256"), QStringLiteral("-extfile"),
                    tls + QStringLiteral("server.ext"), QStringLiteral("-out"), tls + QStringLiteral("server.pem")},
                   whyNot))
        return false;

    // Who Dovecot runs as: ourselves, or under root an unprivileged account.
    QStringList launcher;
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (uid == 0) {
        const QString runUser = qEnvironmentVariableIsEmpty("QUARVEL_TEST_RUN_USER")
                                    ? QStringLiteral("nobody")
                                    : qEnvironmentVariable("QUARVEL_TEST_RUN_USER");
        const passwd* pw = ::getpwnam(runUser.toLocal8Bit().constData());
        if (!pw) {
            *whyNot = QStringLiteral("running as root, and the user %1 to run Dovecot as does not exist").arg(runUser);
            return false;
        }
        const QString setpriv = findProgram(QStringLiteral("setpriv"));
        if (setpriv.isEmpty()) {
            *whyNot = QStringLiteral("running as root, and setpriv (util-linux) is missing");
            return false;
        }
        m_runUser = runUser;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        // Goes in front of the dovecot command. setpriv replaces itself with the command, so the
        // PID that m_process knows is Dovecot's own. Clearing the groups drops root's
        // supplementary groups, which a change of uid and gid alone would keep.
        launcher = {setpriv,
                    QStringLiteral("--reuid"),
                    QString::number(uid),
                    QStringLiteral("--regid"),
                    QString::number(gid),
                    QStringLiteral("--clear-groups"),
                    QStringLiteral("--")};
        // Execute without read lets the other account pass through the work folder to the paths
        // below it, but not list it.
        QFile::setPermissions(
            w, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    } else {
        m_runUser = QString::fromLocal8Bit(::getpwuid(uid)->pw_name);
    }

    // Kept for addUser(), which writes the same ids into its passwd lines.
    m_uid = uid;
    m_gid = gid;
    const QString d = w + QStringLiteral("/dovecot");
    for (const char* sub : {"run", "state", "index", "control"})
        QDir().mkpath(d + QLatin1Char('/') + QLatin1String(sub));
    for (const char* sub : {"cur", "new", "tmp"})
        QDir().mkpath(w + QStringLiteral("/mail/Maildir/") + QLatin1String(sub));

    // Sixteen hex digits padded with zeros, so 255 would give pw-00000000000000ff. There is no
    // colon in it, which would split the passwd line.
    m_password = QStringLiteral("pw-%1").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
    m_port = freePort();
    m_tlsPort = freePort();
    // The first port was released again, so the kernel may hand out the same number twice.
    while (m_tlsPort == m_port)
        m_tlsPort = freePort();

    // Same fields as in addUser() but with no extras, so the first user's mail location is not
    // overridden here.
    writeFile(d + QStringLiteral("/passwd"), QStringLiteral("%1:{PLAIN}%2:%3:%4::%5::\n")
                                                 .arg(user(), m_password)
                                                 .arg(uid)
                                                 .arg(gid)
                                                 .arg(w + QStringLiteral("/mail"))
                                                 .toUtf8());
    // The file holds a plain password, so only its owner may read it; under root this makes the
    // handover further down necessary.
    QFile::setPermissions(d + QStringLiteral("/passwd"), QFile::ReadOwner | QFile::WriteOwner);
    const bool oauth = !m_options.oauthIntrospectionUrl.isEmpty();
    QFile templateFile(QStringLiteral(QUARVEL_DOVECOT_CONF_TEMPLATE));
    if (!templateFile.open(QIODevice::ReadOnly)) {
        *whyNot = QStringLiteral("cannot read ") + templateFile.fileName();
        return false;
    }
    QString conf = QString::fromUtf8(templateFile.readAll());
    // Only the name is needed; a gid without an entry in the group database falls back to
    // "nogroup".
    const char* group = ::getgrgid(gid) ? ::getgrgid(gid)->gr_name : "nogroup";
    // The leading "@" belongs to each name and keeps @PORT@ from matching inside @TLS_PORT@. The
    // passdb block carries the real folder path instead of @BASE@, since that name has already
    // been replaced when the block goes in. Without OAuth its place is left empty.
    const std::pair<const char*, QString> values[] = {
        {"@INSTANCE@", QStringLiteral("quarvel-test-") + QFileInfo(w).fileName()},
        {"@BASE@", d},
        {"@MAIL@", w + QStringLiteral("/mail")},
        {"@TLS@", w + QStringLiteral("/tls")},
        {"@RUN_USER@", m_runUser},
        {"@RUN_GROUP@", QString::fromLocal8Bit(group)},
        {"@UID@", QString::number(uid)},
        {"@GID@", QString::number(gid)},
        {"@PORT@", QString::number(m_port)},
        {"@TLS_PORT@", QString::number(m_tlsPort)},
        {"@AUTH_MECHANISMS@",
         oauth ? QStringLiteral("plain login xoauth2 oauthbearer") : QStringLiteral("plain login")},
        {"@OAUTH_PASSDB@",
         oauth ? QStringLiteral("passdb {\n  driver = oauth2\n  args = %1/oauth2.conf\n}").arg(d) : QString()},
    };
    for (const auto& [name, value] : values)
        conf.replace(QLatin1String(name), value);
    writeFile(d + QStringLiteral("/dovecot.conf"), conf.toUtf8());
    if (oauth) {
        // A token that is not a password tries this passdb next; it asks the introspection
        // address (RFC 7662) and takes the token when it is active for this user.
        writeFile(d + QStringLiteral("/oauth2.conf"), QStringLiteral("introspection_mode = post\n"
                                                                     "introspection_url = %1\n"
                                                                     "username_attribute = username\n"
                                                                     "active_attribute = active\n"
                                                                     "active_value = true\n")
                                                          .arg(m_options.oauthIntrospectionUrl)
                                                          .toUtf8());
    }
    // Comes after the last file is written, as chown reaches only what exists by then. The CA's
    // key is not handed over, since Dovecot has no use for it.
    if (::getuid() == 0) {
        handOver(d);
        handOver(w + QStringLiteral("/mail"));
        handOver(tls + QStringLiteral("server.key"));
        handOver(tls + QStringLiteral("server.pem"));
    }

    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(d + QStringLiteral("/dovecot.stdout"));
    QStringList args = launcher;
    // With -F Dovecot stays in the foreground as our child, so m_process can watch and stop it; a
    // daemon would detach and look like an early exit.
    args << dovecot << QStringLiteral("-F") << QStringLiteral("-c") << d + QStringLiteral("/dovecot.conf");
    // This is setpriv under root and dovecot itself otherwise, as launcher is empty then.
    const QString program = args.takeFirst();
    m_process.start(program, args);
    if (!m_process.waitForStarted(10000)) {
        *whyNot = QStringLiteral("dovecot did not start: ") + m_process.errorString();
        return false;
    }
    // Until both ports accept; the generous limit only ends a start that will never come up
    // (a loaded machine can take many seconds).
    for (int i = 0; i < 600; ++i) {
        if (accepts(m_port) && accepts(m_tlsPort))
            return true;
        // Doubles as the pause between probes: 600 rounds of 100 ms make about a minute. True
        // means that Dovecot has exited, so waiting longer is pointless.
        if (m_process.waitForFinished(100))
            break;
    }
    // The log is appended after the standard output and only the last 2000 characters are kept, so
    // a long output loses its beginning and the newest log lines remain.
    QFile log(d + QStringLiteral("/dovecot.log"));
    QFile out(d + QStringLiteral("/dovecot.stdout"));
    log.open(QIODevice::ReadOnly);
    out.open(QIODevice::ReadOnly);
    *whyNot =
        QStringLiteral("dovecot did not come up: ") + QString::fromLocal8Bit(out.readAll() + log.readAll()).right(2000);
    return false;
}

// Also runs for a fixture whose launch failed, where the process may not have started at all.
// SIGTERM gives Dovecot's main process the chance to stop its children; only after 10 seconds
// without an exit is it killed.
DovecotFixture::~DovecotFixture() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();   // SIGTERM to the PID we started
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

}   // namespace testsupport
