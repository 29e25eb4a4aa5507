/*
 * Holds at most one toast and emits every change together with the toast it replaced. show()
 * cancels any pending hide, installs a toast with a fresh id and schedules a callback that checks
 * that id before calling dismiss(); dismiss() cancels the pending hide too, so at most one hide
 * task is pending at a time.
 */
#include "services/ToastManager.h"

#include <QCoreApplication>
#include <cmath>
#include <limits>

ToastManager* ToastManager::shared()
{
    static ToastManager* instance = new ToastManager(nullptr, QCoreApplication::instance());
    return instance;
}

ToastManager::ToastManager(std::unique_ptr<ToastScheduler> scheduler, QObject* parent)
    : QObject(parent)
    , m_scheduler(scheduler ? std::move(scheduler) : std::make_unique<TimerToastScheduler>())
{
    // Registered so the type can travel through queued signal connections.
    qRegisterMetaType<ToastMessage>();
}

ToastManager::~ToastManager() = default;

void ToastManager::cancelPending()
{
    if (m_dismissTask) {
        m_scheduler->cancel(*m_dismissTask);
        m_dismissTask.reset();
    }
}

void ToastManager::show(const QString& message, const std::optional<QString>& icon,
                        double durationSeconds)
{
    // Cancel first, so a stale timer can never remove the toast set below.
    cancelPending();

    const auto previous = m_current;
    m_current = ToastMessage{QUuid::createUuid(), message, icon};
    const QUuid id = m_current->id;
    emit currentToastChanged(m_current, previous);

    // Positive infinity keeps the toast and schedules nothing; negative infinity falls through and
    // counts as 0 below.
    if (std::isinf(durationSeconds) && durationSeconds > 0)
        return;
    const double seconds = (std::isnan(durationSeconds) || durationSeconds < 0) ? 0.0
                                                                                 : durationSeconds;
    // Capped before rounding so llround cannot overflow; 2.5 s gives 2500 ms.
    const double ms = std::min(seconds * 1000.0, double(std::numeric_limits<qint64>::max() / 2));
    m_dismissTask = m_scheduler->schedule(qint64(std::llround(ms)), [this, id] {
        // Only the timer of the toast still shown may take it away.
        if (!m_current || m_current->id != id)
            return;
        // The handle is spent once the timer fires, so it is dropped before dismiss() would cancel
        // it.
        m_dismissTask.reset();
        dismiss();
    });
}

void ToastManager::dismiss()
{
    cancelPending();
    if (!m_current)
        return;
    const auto previous = m_current;
    m_current.reset();
    emit currentToastChanged(m_current, previous);
}
