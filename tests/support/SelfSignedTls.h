#pragma once
// The TLS side of the loopback test servers: a throwaway key and a self-signed CA
// certificate that is also the server's own.

#include <openssl/types.h>

#include <string>

namespace testsupport {

// A server context for commonName and altNames ("DNS:localhost,IP:127.0.0.1"); the
// certificate is also written as PEM to pemPath, for clients to trust. Throws
// std::runtime_error when the file cannot be written.
SSL_CTX* selfSignedServerContext(const char* commonName, const char* altNames, const std::string& pemPath);

}   // namespace testsupport
