#pragma once
// The live listeners of one server by the collection they watch: a change finds the listeners
// of its collection at once, without walking every connection. An owner (a connection) names
// its listeners by its own ids.
#include <QHash>
#include <QString>

#include <set>
#include <utility>
#include <vector>

template<class Owner>
class ListenerMap {
public:
    using Key = std::pair<Owner, qint64>;

    void add(const QString& collection, Owner owner, qint64 id)
    {
        if (m_map[collection].insert({owner, id}).second)
            ++m_size;
    }
    void remove(const QString& collection, Owner owner, qint64 id)
    {
        auto it = m_map.find(collection);
        if (it == m_map.end() || it->erase({owner, id}) == 0)
            return;
        --m_size;
        if (it->empty())
            m_map.erase(it);
    }
    // The listeners of one collection, in owner and id order (a copy: the map may change
    // while they are served).
    std::vector<Key> of(const QString& collection) const
    {
        auto it = m_map.constFind(collection);
        if (it == m_map.cend())
            return {};
        return std::vector<Key>(it->cbegin(), it->cend());
    }
    qsizetype size() const { return m_size; }
    qsizetype collections() const { return m_map.size(); }

private:
    QHash<QString, std::set<Key>> m_map;
    qsizetype m_size = 0;
};
