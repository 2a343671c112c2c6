#pragma once
// Proof Key for Code Exchange (RFC 7636) and the `state` value of an authorization request.

#include <QByteArray>

namespace auth {

// 43 characters of base64url from 32 random bytes: the verifier RFC 7636 4.1 recommends.
QByteArray makeCodeVerifier();
// BASE64URL(SHA256(verifier)) without padding, the S256 method (RFC 7636 4.2).
QByteArray codeChallengeS256(const QByteArray& verifier);
// An unguessable value that ties the redirect to this request (RFC 6749 10.12).
QByteArray makeState();

}   // namespace auth
