// quarvel-cli as its own process against a server that floods it: each case must end in a
// clear error and a non-zero exit with the process's peak memory close to that of an honest
// run of the same mailbox.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ScriptedImapServer.h"

extern char** environ;

namespace {

using testsupport::ScriptedImapServer;
using Script = std::vector<std::string>;

// What a flood may cost beyond an honest run: far below what keeping the flood would take.
constexpr long kMaxExtraKb = 64 * 1024;

Script join(std::initializer_list<Script> parts) {
    Script all;
    for (const Script& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::string repeated(const std::string& unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

const Script kSignIn{"S: * OK ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1", "S: C1 OK in"};
const Script kList{"C: C2 LIST \"\" *", "S: * LIST () \"/\" INBOX", "S: C2 OK done"};
const Script kExamine{"C: C3 EXAMINE \"INBOX\"", "S: * 2 EXISTS", "S: * OK [UIDVALIDITY 7] UIDs",
                      "S: C3 OK [READ-ONLY] done"};
const Script kSearch{"C: C4 UID SEARCH ALL", "S: * SEARCH 1 2", "S: C4 OK done"};

struct Child {
    int exitCode = -1;
    long maxRssKb = 0;
};

// Starts quarvel-cli from a small process forked before any flood is made. A child's peak
// memory counts the memory of whatever it was started from until its exec, so starting it
// from this process, which holds the floods for the scripted server, would measure those.
class Launcher {
public:
    Launcher() {
        int requests[2], answers[2];
        if (::pipe(requests) != 0 || ::pipe(answers) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(requests[1]);
            ::close(answers[0]);
            serve(requests[0], answers[1]);
            ::_exit(0);
        }
        ::close(requests[0]);
        ::close(answers[1]);
        m_requests = requests[1];
        m_answers = answers[0];
    }
    ~Launcher() {
        ::close(m_requests);
        ::close(m_answers);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // args[0] is the file for the child's stderr, args[1] the program.
    Child run(const std::vector<std::string>& args) const {
        std::string block;
        for (const std::string& a : args)
            block += a + '\0';
        const std::uint32_t size = std::uint32_t(block.size());
        Child child;
        if (!writeAll(m_requests, &size, sizeof size) || !writeAll(m_requests, block.data(), block.size()) ||
            !readAll(m_answers, &child, sizeof child))
            ADD_FAILURE() << "the launcher is gone";
        return child;
    }

private:
    static bool writeAll(int fd, const void* data, std::size_t size) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd, p, size);
            if (n <= 0)
                return false;
            p += n;
            size -= std::size_t(n);
        }
        return true;
    }
    static bool readAll(int fd, void* data, std::size_t size) {
        char* p = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t n = ::read(fd, p, size);
            if (n <= 0)
                return false;
            p += n;
            size -= std::size_t(n);
        }
        return true;
    }
    // The forked side: one child per request, its exit status and peak memory (wait4's
    // rusage of that child alone) back.
    static void serve(int requests, int answers) {
        std::uint32_t size = 0;
        while (readAll(requests, &size, sizeof size)) {
            std::string block(size, '\0');
            if (!readAll(requests, block.data(), size))
                return;
            std::vector<char*> argv;
            for (std::size_t at = 0; at < block.size(); at = block.find('\0', at) + 1)
                argv.push_back(block.data() + at);
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 2, argv[0], O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            Child child;
            pid_t pid = 0;
            if (posix_spawn(&pid, argv[1], &actions, nullptr, argv.data() + 1, environ) == 0) {
                int status = 0;
                rusage usage{};
                if (::wait4(pid, &status, 0, &usage) == pid) {
                    child.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    child.maxRssKb = usage.ru_maxrss;
                }
            }
            posix_spawn_file_actions_destroy(&actions);
            if (!writeAll(answers, &child, sizeof child))
                return;
        }
    }

    pid_t m_pid = -1;
    int m_requests = -1;
    int m_answers = -1;
};

class CliHostileServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        QFile pw(m_home.filePath(QStringLiteral("pw")));
        ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
        pw.write("secret\n");
    }

    std::vector<std::string> verifyArgs(const char* tls) const {
        return {QUARVEL_CLI_PATH, "verify", "--all", "--no-settings", "--server", "127.0.0.1", "--port",
                std::to_string(server.port()), "--tls", tls, "--user", "ann", "--password-file",
                m_home.filePath(QStringLiteral("pw")).toStdString(), "--dest",
                m_home.filePath(QStringLiteral("out")).toStdString(),
                // One session's memory is measured: a BYE from the server would otherwise
                // be met by connecting again, to a script that has ended.
                "--no-retries"};
    }

    // Runs quarvel-cli to its end: its exit status, peak memory and what it wrote to stderr.
    Child runChild(const std::vector<std::string>& args, QString& err) const {
        const QString errFile = m_home.filePath(QStringLiteral("stderr"));
        std::vector<std::string> request{errFile.toStdString()};
        request.insert(request.end(), args.begin(), args.end());
        const Child child = launcher().run(request);
        QFile file(errFile);
        err = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        return child;
    }

    static const Launcher& launcher() {
        static const Launcher kLauncher;   // forked at the first run, before any flood is made
        return kLauncher;
    }

    QTemporaryDir m_home;
    mutable ScriptedImapServer server;
};

}   // namespace

TEST_F(CliHostileServerTest, FloodsEndInAnErrorWithinBoundedMemory) {
    (void)launcher();
    server.play(join({kSignIn, kList, kExamine, kSearch, {"C: C5 LOGOUT", "S: * BYE bye", "S: C5 OK done"}}));
    QString err;
    const Child honest = runChild(verifyArgs("none"), err);
    EXPECT_EQ(server.finish(), "");
    ASSERT_GT(honest.maxRssKb, 0);

    // Each flood is made when its case runs: together they would weigh on this process.
    const struct {
        const char* name;
        const char* tls;
        std::function<Script()> script;
        const char* error;
    } kCases[] = {
        {"EXISTS flood in an EXAMINE reply", "none",
         [] {
             return join({kSignIn, kList, {"C: C3 EXAMINE \"INBOX\"", "B:" + repeated("* 1 EXISTS\r\n", 1200 * 1000)}});
         },
         "more than a command's answer may hold"},
        {"SEARCH flood on one line", "none",
         [] {
             return join({kSignIn,
                          kList,
                          kExamine,
                          {"C: C4 UID SEARCH ALL", "B:* SEARCH " + repeated("1 ", 10 * 1000 * 1000) + "\r\n"}});
         },
         "Max line length exceeded."},
        {"SEARCH flood over many lines", "none",
         [] {
             return join(
                 {kSignIn,
                  kList,
                  kExamine,
                  {"C: C4 UID SEARCH ALL", "B:" + repeated("* SEARCH " + repeated("7 ", 500) + "\r\n", 40 * 1000)}});
         },
         "more than a command's answer may hold"},
        {"message data nobody asked for", "none",
         [] {
             return join({kSignIn,
                          kList,
                          {"C: C3 EXAMINE \"INBOX\"", "S: * 2 EXISTS", "S: * 9 FETCH (RFC822 {100000000}",
                           "B:" + std::string(100 * 1000 * 1000, 'x'), "S: )", "S: * BYE going away"}});
         },
         "Server has gracefully disconnected you"},
        {"untagged lines before STARTTLS", "explicit",
         [] {
             return Script{"S: * OK ready", "C: C1 CAPABILITY", "B:" + repeated("* OK still here\r\n", 500 * 1000)};
         },
         "more than a command's answer may hold"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        server.play(c.script());
        const Child hostile = runChild(verifyArgs(c.tls), err);
        server.finish();   // the client hung up in the middle of the flood
        EXPECT_NE(hostile.exitCode, 0);
        EXPECT_TRUE(err.contains(QLatin1String(c.error))) << err.toStdString();
#ifndef __SANITIZE_ADDRESS__   // AddressSanitizer keeps freed blocks in quarantine: its RSS says nothing of ours
        EXPECT_LT(hostile.maxRssKb, honest.maxRssKb + kMaxExtraKb)
            << hostile.maxRssKb << " kB against " << honest.maxRssKb << " kB honest";
#endif
    }
}
