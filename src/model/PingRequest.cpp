/*
 * Builds outgoing pings, each with a fresh id, and formats any ping for log lines.
 */
#include "model/PingRequest.h"

#include <QUuid>

PingRequest PingRequest::compose(const QString& message, bool isUrgent, bool isSilent, PingEffect effect,
                                 const QString& senderId)
{
    PingRequest p;
    // A random UUID without surrounding braces gives each click its own id.
    p.pingId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    p.message = message;
    p.isUrgent = isUrgent;
    p.isSilent = isSilent;
    p.effect = effect;
    p.senderId = senderId;
    return p;
}

PingRequest PingRequest::compose(const QString& message, PingUrgencyMode mode, PingEffect effect,
                                 const QString& senderId)
{
    // Silent mode sets only isSilent, urgent sets only isUrgent and casual sets neither; silent
    // and urgent also replace the effect with none.
    return compose(message, PingUrgencyModes::isUrgent(mode), PingUrgencyModes::isSilent(mode),
                   mode == PingUrgencyMode::casual ? effect : PingEffect::none, senderId);
}

QString PingRequest::logText() const
{
    const auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    // Flags print as true or false, and the effect prints by case name rather than raw value, so
    // doorKnock and not door_knock.
    return message + QStringLiteral(" (urgent: ") + flag(isUrgent) + QStringLiteral(", silent: ") + flag(isSilent)
        + QStringLiteral(", effect: ") + PingEffects::caseName(effect) + QLatin1Char(')');
}
