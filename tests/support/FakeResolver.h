#pragma once
// DNS from a table, for the settings lookups: each (type, name) answers its rows at once;
// a name not in the table answers no records; a name marked silent never answers.

#include "discovery/Discovery.h"
#include "discovery/Resolver.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace testsupport {

class FakeResolver : public discovery::Resolver {
public:
    void add(discovery::RecordType type, const QString& name, discovery::DnsRecord record) {
        m_records[{type, name}].push_back(std::move(record));
    }
    void silence(const QString& name) { m_silent.insert(name); }

    // Rows of a file: "SRV name priority weight port target" or "MX name preference exchange";
    // "#" starts a comment. False when the file cannot be read or a row is not understood.
    bool load(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& raw : file.readAll().split('\n')) {
            const QString line = QString::fromUtf8(raw).section(QLatin1Char('#'), 0, 0).simplified();
            if (line.isEmpty())
                continue;
            const QStringList f = line.split(QLatin1Char(' '));
            if (f[0] == QLatin1String("SRV") && f.size() == 6)
                add(discovery::RecordType::Srv, f[1], {f[5], f[4].toInt(), f[2].toInt(), f[3].toInt()});
            else if (f[0] == QLatin1String("MX") && f.size() == 4)
                add(discovery::RecordType::Mx, f[1], {f[3], 0, f[2].toInt(), 0});
            else
                return false;
        }
        return true;
    }

    // Runs at each lookup, before its answer (a test can act while the lookups run).
    std::function<void(const QString& name)> onLookup;
    std::vector<QString> asked;   // every name looked up, in order

    std::unique_ptr<Query> lookup(discovery::RecordType type, const QString& name, Done done) override {
        asked.push_back(name);
        if (onLookup)
            onLookup(name);
        if (m_silent.count(name))
            return std::make_unique<Query>();   // never answers
        const auto found = m_records.find({type, name});
        done(found == m_records.end() ? std::vector<discovery::DnsRecord>{} : found->second);
        return std::make_unique<Query>();
    }

private:
    std::map<std::pair<discovery::RecordType, QString>, std::vector<discovery::DnsRecord>> m_records;
    std::set<QString> m_silent;
};

// Lookups that leave nothing to the network: no records, and every HTTPS request to a
// closed port on 127.0.0.1.
inline discovery::Lookups closedLookups() {
    discovery::Lookups lookups;
    lookups.resolver = std::make_shared<FakeResolver>();
    lookups.https.baseFor = [](const QString&) { return QStringLiteral("https://127.0.0.1:1"); };
    return lookups;
}

}   // namespace testsupport
