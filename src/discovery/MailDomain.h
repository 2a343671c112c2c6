#pragma once
// Which names the lookups may use: the address's domain and the hosts DNS answers with go
// into URLs and queries, so only plain host names pass.

#include <QString>

#include <optional>

namespace discovery {

// The domain after the last "@", lowered and in its ASCII (IDNA) form, when it is a host
// name of at least two labels (letters, digits, inner "-"); nothing otherwise, including
// for IP addresses and anything that could reach into a URL's syntax.
std::optional<QString> mailDomain(const QString& address);

// The same rules for a host name given by DNS or a file (a trailing "." allowed); returns
// it lowered without the trailing dot.
std::optional<QString> hostName(const QString& name);

// The domain a mail exchanger belongs to: its last two labels, or three under a country
// code's shared second level ("mx.example.co.uk" -> "example.co.uk").
QString registrableDomain(const QString& host);

}   // namespace discovery
