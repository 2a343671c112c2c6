/*
 * Answers SRV and MX queries with QDnsLookup. The resolver holds no state: each lookup makes a
 * query object that the caller owns, which starts at once and hands over its records when Qt
 * signals the end.
 */
#include "discovery/Resolver.h"

#include <QDnsLookup>

namespace discovery {
namespace {

class DnsQuery : public Resolver::Query {
public:
    DnsQuery(RecordType type, const QString& name, Resolver::Done done) : m_done(std::move(done)) {
        m_lookup.setType(type == RecordType::Srv ? QDnsLookup::SRV : QDnsLookup::MX);
        m_lookup.setName(name);
        // Connected before the lookup starts, so no end can be missed.
        QObject::connect(&m_lookup, &QDnsLookup::finished, &m_lookup, [this] { finished(); });
        m_lookup.lookup();
    }
    ~DnsQuery() override {
        // abort() emits finished as well, so the signal is cut first; otherwise done would run for
        // a dropped query.
        QObject::disconnect(&m_lookup, nullptr, nullptr, nullptr);
        m_lookup.abort();
    }

private:
    void finished() {
        std::vector<DnsRecord> records;
        if (m_lookup.error() == QDnsLookup::NoError) {
            for (const QDnsServiceRecord& srv : m_lookup.serviceRecords())
                records.push_back({srv.target(), srv.port(), srv.priority(), srv.weight()});
            for (const QDnsMailExchangeRecord& mx : m_lookup.mailExchangeRecords())
                records.push_back({mx.exchange(), 0, mx.preference(), 0});
        }
        // Moved to a local, so the function being run outlives this query if it drops it.
        const Resolver::Done done = std::move(m_done);
        if (done)
            done(std::move(records));
    }

    QDnsLookup m_lookup;
    Resolver::Done m_done;
};

class SystemResolver : public Resolver {
public:
    std::unique_ptr<Query> lookup(RecordType type, const QString& name, Done done) override {
        return std::make_unique<DnsQuery>(type, name, std::move(done));
    }
};

}   // namespace

std::unique_ptr<Resolver> systemResolver() {
    return std::make_unique<SystemResolver>();
}

}   // namespace discovery
