/*
 * Supplies the panel's per-appearance colours, each built from a single dark-or-light test,
 * shortens drawn text, and animates widgets. A fade installs an opacity effect owned by the widget
 * and animates it with an animation owned by that effect, then removes the effect so the widget
 * paints directly again. A hover helper builds one reusable animation per owner, and animateTo
 * restarts it between two levels.
 */
#include "ui/PanelStyle.h"

#include "ui/Appearance.h"
#include "ui/Style.h"

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QVariantAnimation>

namespace panelstyle {

QColor background()
{
    return appearance::isDark() ? QColor(0, 0, 0) : QColor::fromRgbF(0.98f, 0.98f, 0.98f);
}

QColor tint(qreal darkOpacity, qreal lightOpacity)
{
    return appearance::isDark() ? QColor::fromRgbF(1, 1, 1, float(darkOpacity))
                                : QColor::fromRgbF(0, 0, 0, float(lightOpacity));
}

QColor divider() { return tint(0.10, 0.10); }
QColor hoverFill() { return tint(0.12, 0.06); }
QColor mutedSymbol() { return tint(0.60, 0.50); }
QColor mutedGray() { return style::withOpacity(style::gray(), appearance::isDark() ? 0.6 : 0.5); }

QString capped(const QString& text)
{
    // Text of up to 120 characters comes back unchanged; a 130-character text becomes its first
    // 120 characters plus an ellipsis, 121 in all.
    if (text.size() <= kMaxShownTextLength)
        return text;
    int n = kMaxShownTextLength;
    // If the 120th character is a high surrogate, only 119 are kept, so the cut never leaves half
    // of a pair before the ellipsis.
    if (text.at(n - 1).isHighSurrogate())
        --n; // keep a surrogate pair whole
    return text.left(n) + QChar(0x2026);
}

void fadeIn(QWidget* w, int ms)
{
    auto* effect = new QGraphicsOpacityEffect(w);
    effect->setOpacity(0);
    // Installing an effect replaces any effect already on w, such as one a fade still running put
    // there.
    w->setGraphicsEffect(effect);
    // Parenting the animation to the effect ties its life to the effect's.
    auto* anim = new QPropertyAnimation(effect, "opacity", effect);
    anim->setDuration(ms);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    anim->setEasingCurve(QEasingCurve::InOutQuad);
    QPointer<QWidget> target(w);
    QObject::connect(anim, &QPropertyAnimation::finished, w, [target] {
        if (target)
            target->setGraphicsEffect(nullptr);
    });
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void fadeOut(QWidget* w, int ms)
{
    auto* effect = new QGraphicsOpacityEffect(w);
    effect->setOpacity(1);
    w->setGraphicsEffect(effect);
    auto* anim = new QPropertyAnimation(effect, "opacity", effect);
    anim->setDuration(ms);
    anim->setStartValue(1.0);
    anim->setEndValue(0.0);
    anim->setEasingCurve(QEasingCurve::InOutQuad);
    QPointer<QWidget> target(w);
    QObject::connect(anim, &QPropertyAnimation::finished, w, [target] {
        if (!target)
            return;
        target->hide();
        target->setGraphicsEffect(nullptr);
    });
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

QVariantAnimation* hoverAnimation(QObject* owner, int ms, std::function<void(double)> apply)
{
    auto* anim = new QVariantAnimation(owner);
    anim->setDuration(ms);
    anim->setEasingCurve(QEasingCurve::InOutQuad);
    // The connection's context is owner, so steps stop reaching apply once owner is destroyed.
    QObject::connect(anim, &QVariantAnimation::valueChanged, owner, [apply](const QVariant& v) { apply(v.toDouble()); });
    return anim;
}

void animateTo(QVariantAnimation* anim, double from, double to)
{
    // Stopping first lets a running animation restart cleanly at `from` instead of carrying on
    // with its old run.
    anim->stop();
    anim->setStartValue(from);
    anim->setEndValue(to);
    anim->start();
}

} // namespace panelstyle

PanelDivider::PanelDivider(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void PanelDivider::paintEvent(QPaintEvent*)
{
    // The colour is asked for at every paint, so the line follows an appearance change on its next
    // repaint.
    QPainter(this).fillRect(rect(), panelstyle::divider());
}
