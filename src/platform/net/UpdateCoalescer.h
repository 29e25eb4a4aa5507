#pragma once
// Folds a burst of change notices into one call: the first poke arms a short single-shot
// timer, later pokes before it fires are absorbed.
#include <QObject>
#include <QTimer>
#include <functional>

class UpdateCoalescer : public QObject {
    Q_OBJECT
public:
    UpdateCoalescer(int windowMs, std::function<void()> fire, QObject* parent = nullptr);

    void poke();
    void cancel();

private:
    QTimer m_timer;
    std::function<void()> m_fire;
};
