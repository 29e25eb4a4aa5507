#include "BufferBudget.h"

void BufferBudget::hold(const void* holder, const QString& client, qint64 bytes, const Refuse& refuse)
{
    drop(holder);
    if (bytes <= 0)
        return;
    m_holders.insert(holder, Holder{client, bytes, refuse});
    m_total += bytes;
    const qint64 mine = m_perClient[client] += bytes;
    if (m_perClientLimit > 0 && mine > m_perClientLimit) {
        refuseHolder(holder);
        return;
    }
    while (m_limit > 0 && m_total > m_limit && !m_holders.isEmpty()) {
        auto greediest = m_holders.cbegin();
        for (auto it = m_holders.cbegin(); it != m_holders.cend(); ++it)
            if (it->bytes > greediest->bytes)
                greediest = it;
        refuseHolder(greediest.key());
    }
}

void BufferBudget::drop(const void* holder)
{
    auto it = m_holders.find(holder);
    if (it == m_holders.end())
        return;
    m_total -= it->bytes;
    auto client = m_perClient.find(it->client);
    if (client != m_perClient.end() && (client.value() -= it->bytes) <= 0)
        m_perClient.erase(client);
    m_holders.erase(it);
}

void BufferBudget::refuseHolder(const void* holder)
{
    const Refuse refuse = m_holders.value(holder).refuse;
    drop(holder);
    if (refuse)
        refuse();
}
