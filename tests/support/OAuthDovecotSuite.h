#pragma once
// A test suite's own Dovecot whose sign-in takes OAuth2 tokens, checked through a local
// authorization server: both started once for the suite and stopped after it.

#include "AuthorizationServerStub.h"
#include "DovecotFixture.h"

#include <QString>

#include <gtest/gtest.h>

namespace testsupport {

// Suite: the deriving test class, so that each suite has servers of its own.
// selfSigned: Dovecot shows a self-signed certificate instead of one from the test CA.
template <typename Suite, bool selfSigned = false>
class OAuthDovecotSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_stub = new AuthorizationServerStub;
        DovecotOptions options;
        options.oauthIntrospectionUrl = s_stub->introspectionUrl();
        options.selfSignedCertificate = selfSigned;
        s_dovecot = DovecotFixture::start(&s_why, options).release();
    }
    static void TearDownTestSuite() {
        delete s_dovecot;
        delete s_stub;
        s_dovecot = nullptr;
        s_stub = nullptr;
    }

    static inline AuthorizationServerStub* s_stub = nullptr;
    static inline DovecotFixture* s_dovecot = nullptr;
    static inline QString s_why;
};

}   // namespace testsupport
