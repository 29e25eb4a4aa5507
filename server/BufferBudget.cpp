/*
 * Tracks the bytes each holder keeps and sums them per client and in total; hold replaces a
 * holder's earlier count, then refuses the largest holders until both limits are met.
 */
#include "BufferBudget.h"

void BufferBudget::hold(const void* holder, const QString& client, qint64 bytes, const Refuse& refuse)
{
    // Dropping first makes hold a replacement: holding 100 and then 40 leaves 40, not 140, and
    // zero or less just removes the holder.
    drop(holder);
    if (bytes <= 0)
        return;
    m_holders.insert(holder, Holder{client, bytes, refuse});
    m_total += bytes;
    m_perClient[client] += bytes;
    // A limit of zero or less turns that check off.
    while (m_perClientLimit > 0 && m_perClient.value(client) > m_perClientLimit)
        refuseHolder(greediest(&client));
    while (m_limit > 0 && m_total > m_limit && !m_holders.isEmpty())
        refuseHolder(greediest(nullptr));
}

const void* BufferBudget::greediest(const QString* client) const
{
    const void* found = nullptr;
    qint64 most = -1;
    for (auto it = m_holders.cbegin(); it != m_holders.cend(); ++it)
        if ((!client || it->client == *client) && it->bytes > most) {
            found = it.key();
            most = it->bytes;
        }
    return found;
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
    // Copied before drop erases the entry, so the holder is already out of the budget when refuse
    // runs.
    const Refuse refuse = m_holders.value(holder).refuse;
    drop(holder);
    if (refuse)
        refuse();
}
