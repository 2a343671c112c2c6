#pragma once
// quarvel-cli run in this process: its streams in memory, its folders below a throwaway home.

#include "cli/Cli.h"

#include "FakeResolver.h"
#include "LocalHostLookup.h"

#include <QBuffer>
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace clitest {

struct Outcome {
    int status = -1;
    QString out, err;
};

// A run's surroundings with its program, config and Desktop folders below home, host names
// looked up on this machine only, and settings lookups that find nothing off the network.
inline cli::Surroundings surroundingsIn(const QString& home) {
    cli::Surroundings where;
    where.transports = testsupport::localTransports();
    where.lookups = testsupport::closedLookups();
    where.programFolder = home + QStringLiteral("/program");
    where.configFolder = home + QStringLiteral("/config");
    where.desktopFolder = home + QStringLiteral("/Desktop");
    where.executable = QStringLiteral(QUARVEL_CLI_PATH);
    return where;
}

inline Outcome runCli(const QStringList& args, const cli::Surroundings& where, const QByteArray& input = {},
                      bool terminal = false) {
    QByteArray inBytes = input, outBytes, errBytes;
    QBuffer in(&inBytes), out(&outBytes), err(&errBytes);
    in.open(QIODevice::ReadOnly);
    out.open(QIODevice::WriteOnly);
    err.open(QIODevice::WriteOnly);
    cli::Streams streams{in, out, err, terminal};
    Outcome o;
    o.status = cli::run(args, streams, where);
    o.out = QString::fromUtf8(outBytes);
    o.err = QString::fromUtf8(errBytes);
    return o;
}

}   // namespace clitest
