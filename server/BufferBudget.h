#pragma once
// The bytes held in unfinished frames and messages, for the whole server and for each client
// (by `ServerLimits::clientKey`). While a client is over its share, its connection holding the
// most is refused; while the server is over its total, the connection holding the most of all is:
// one greedy connection never pushes out the small frames of the others.
#include <QHash>
#include <QString>

#include <functional>

class BufferBudget {
public:
    using Refuse = std::function<void()>;

    void setLimits(qint64 total, qint64 perClient)
    {
        m_limit = total;
        m_perClientLimit = perClient;
    }
    // What `holder` (a connection of `client`) holds now. `refuse` is called, at most once, when
    // it is to go; it is out of the budget from then on.
    void hold(const void* holder, const QString& client, qint64 bytes, const Refuse& refuse);
    void drop(const void* holder);
    qint64 total() const { return m_total; }

private:
    struct Holder {
        QString client;
        qint64 bytes = 0;
        Refuse refuse;
    };
    void refuseHolder(const void* holder);
    // The holder with the most bytes (of `client`, when given).
    const void* greediest(const QString* client) const;

    qint64 m_limit = 0;
    qint64 m_perClientLimit = 0;
    qint64 m_total = 0;
    QHash<const void*, Holder> m_holders; // those holding anything
    QHash<QString, qint64> m_perClient;
};
