#pragma once
// DNS for the lookups, behind an interface: the real one asks the system's resolver, tests
// give a table.

#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace discovery {

enum class RecordType { Srv, Mx };

struct DnsRecord {
    QString target;     // SRV target or MX exchange, as the answer gives it ("." included)
    int port = 0;       // SRV only
    int priority = 0;   // SRV priority or MX preference: lower first
    int weight = 0;     // SRV only: higher first among equal priorities
};

class Resolver {
public:
    // The answer's records; empty for no records, no such name and failure alike.
    using Done = std::function<void(std::vector<DnsRecord>)>;
    // A running query; dropping it abandons the query and done is not called after.
    class Query {
    public:
        virtual ~Query() = default;
    };

    virtual ~Resolver() = default;
    // Starts a query. done runs once, from the pump (or before lookup returns).
    virtual std::unique_ptr<Query> lookup(RecordType type, const QString& name, Done done) = 0;
};

// QDnsLookup on the calling thread's event loop: its answers arrive while the pump runs.
std::unique_ptr<Resolver> systemResolver();

}   // namespace discovery
