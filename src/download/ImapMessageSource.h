#pragma once
// The download run's view of the program's IMAP client.

#include "download/MessageSource.h"
#include "imap/ImapClient.h"

namespace download {

class ImapMessageSource : public MessageSource {
public:
    explicit ImapMessageSource(imap::ImapClient& client) : m_client(client) {}

    bool connected() const override { return m_client.connected(); }
    std::optional<int> select(const QString& mailbox) override {
        const std::optional<int> count = m_client.select(mailbox);
        m_count = count.value_or(0);
        return count;
    }
    int messageCount() const override { return m_count; }
    std::optional<QByteArray> fetchMessage(int number) override { return m_client.fetchMessage(number); }

private:
    imap::ImapClient& m_client;
    int m_count = 0;   // EXISTS of the last selection
};

}  // namespace download
