#pragma once
// A local HTTPS stub for the settings lookups: a request for https://HOST/PATH arrives as
// /HOST/PATH and is answered from fixtures/https/HOST/PATH (404 when there is no such
// file), unless the test answers it first.

#include "FakeResolver.h"
#include "HttpTestServer.h"

#include "discovery/Discovery.h"

#include <QFile>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace discoverytest {

class SettingsStub {
public:
    // Answers a request first; nothing leaves it to the fixture files.
    std::function<std::optional<testsupport::HttpReply>(const std::string& hostAndPath)> answer;

    SettingsStub() {
        m_server.setHandler([this](const testsupport::HttpRequest& request) {
            const std::string target = request.target.substr(0, request.target.find('?'));
            if (answer) {
                if (auto reply = answer(target.substr(1)))
                    return *reply;
            }
            QFile file(QStringLiteral(FIXTURE_DIR "/https") + QString::fromStdString(target));
            if (target.find("..") != std::string::npos || !file.open(QIODevice::ReadOnly)) {
                testsupport::HttpReply missing;
                missing.status = 404;
                missing.reason = "Not Found";
                return missing;
            }
            return testsupport::HttpReply::text(file.readAll().toStdString(), "application/xml");
        });
        resolver->load(QStringLiteral(FIXTURE_DIR "/dns.txt"));
    }

    discovery::Lookups lookups() const {
        discovery::Lookups l;
        l.resolver = resolver;
        const QString base = QStringLiteral("https://%1/").arg(QString::fromStdString(m_server.host()));
        l.https.baseFor = [base](const QString& host) { return base + host; };
        l.https.caFile = QString::fromStdString(m_server.caFile());
        return l;
    }
    // Request targets without the query, in order ("/autoconfig.example/mail/config-v1.1.xml").
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : m_server.requests())
            out.push_back(r.target.substr(0, r.target.find('?')));
        return out;
    }
    std::vector<testsupport::HttpRequest> requests() const { return m_server.requests(); }
    std::string host() const { return m_server.host(); }

    std::shared_ptr<testsupport::FakeResolver> resolver = std::make_shared<testsupport::FakeResolver>();

private:
    testsupport::HttpTestServer m_server{testsupport::HttpTestServer::Tls::On};
};

}   // namespace discoverytest
