#pragma once
// The one current toast: a short notice at the top of the panel that goes away by itself.
#include "services/ToastScheduler.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUuid>
#include <memory>
#include <optional>

struct ToastMessage {
    QUuid id;
    QString message;
    std::optional<QString> icon; // symbol name shown before the message

    bool operator==(const ToastMessage&) const = default;
};
Q_DECLARE_METATYPE(ToastMessage)

class ToastManager : public QObject {
    Q_OBJECT
public:
    static ToastManager* shared();

    explicit ToastManager(std::unique_ptr<ToastScheduler> scheduler = nullptr,
                          QObject* parent = nullptr);
    ~ToastManager() override;

    const std::optional<ToastMessage>& currentToast() const { return m_current; }

    // Replaces any current toast at once and hides the new one durationSeconds from now.
    // A negative or NaN duration counts as 0; an infinite one keeps the toast until the next
    // show() or dismiss().
    void show(const QString& message, const std::optional<QString>& icon, double durationSeconds);
    void dismiss();

signals:
    // Emitted after every change of currentToast. `previous` is the toast that was shown
    // before (none when there was none), so views can tell a new toast from a replacement.
    void currentToastChanged(const std::optional<ToastMessage>& current,
                             const std::optional<ToastMessage>& previous);

private:
    void cancelPending();

    std::unique_ptr<ToastScheduler> m_scheduler;
    std::optional<ToastMessage> m_current;
    std::optional<ToastScheduler::Handle> m_dismissTask;
};
