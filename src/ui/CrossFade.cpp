/*
 * Cross-fades part of the parent. capture renders the leaving widgets into one pixmap and places
 * this overlay over the area. start gives each incoming widget an opacity effect and runs a 0-to-1
 * eased animation. Each value sets the effects to the progress and repaints the picture at its
 * complement. When the animation finishes it calls finish, which removes the effects, drops the
 * picture and hides the overlay.
 */
#include "ui/CrossFade.h"

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QVariantAnimation>

CrossFade::CrossFade(QWidget* parent) : QWidget(parent), m_anim(new QVariantAnimation(this))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    hide();
    m_anim->setStartValue(0.0);
    m_anim->setEndValue(1.0);
    m_anim->setEasingCurve(QEasingCurve::InOutQuad);
    connect(m_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { apply(v.toReal()); });
    connect(m_anim, &QVariantAnimation::finished, this, &CrossFade::finish);
}

void CrossFade::capture(const QList<QWidget*>& leaving, const QRect& area)
{
    // Ending any earlier fade first returns its widgets to plain drawing and clears its picture
    // before the new one is taken.
    finish();
    const qreal dpr = parentWidget() ? parentWidget()->devicePixelRatioF() : 1.0;
    // Sized in device pixels: an area of 100×50 at ratio 2 gives a 200×100 pixmap, which still
    // draws as 100×50.
    QPixmap picture(area.size() * dpr);
    picture.setDevicePixelRatio(dpr);
    picture.fill(Qt::transparent);
    for (QWidget* w : leaving) {
        // Only visible widgets are drawn, each at its offset from the area's corner: a widget at
        // (30, 20) in an area at (10, 10) lands at (20, 10).
        if (w && w->isVisible())
            w->render(&picture, w->pos() - area.topLeft(), QRegion(), QWidget::DrawChildren);
    }
    m_picture = picture;
    setGeometry(area);
}

void CrossFade::start(const QList<QWidget*>& incoming, int ms)
{
    m_incoming.clear();
    for (QWidget* w : incoming) {
        if (!w)
            continue;
        m_incoming << w;
        auto* effect = new QGraphicsOpacityEffect(w);
        effect->setOpacity(0);
        // This replaces any effect the widget already had; finish later sets it to none.
        w->setGraphicsEffect(effect);
    }
    // Progress 0 shows the picture fully and the incoming widgets not at all until the first
    // animation value.
    m_progress = 0;
    show();
    // Raised so that the picture lies above the incoming siblings it fades out over.
    raise();
    m_anim->setDuration(ms);
    m_anim->start();
}

void CrossFade::finish()
{
    m_anim->stop();
    for (const QPointer<QWidget>& w : std::as_const(m_incoming)) {
        if (w)
            w->setGraphicsEffect(nullptr);
    }
    m_incoming.clear();
    m_picture = QPixmap();
    m_progress = 1;
    hide();
}

bool CrossFade::isRunning() const
{
    return m_anim->state() == QAbstractAnimation::Running;
}

qreal CrossFade::incomingOpacity(const QWidget* w) const
{
    for (const QPointer<QWidget>& in : m_incoming) {
        if (in == w)
            return m_progress;
    }
    return 1;
}

void CrossFade::apply(qreal progress)
{
    m_progress = progress;
    for (const QPointer<QWidget>& w : std::as_const(m_incoming)) {
        if (!w)
            continue;
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect()))
            effect->setOpacity(progress);
    }
    update();
}

void CrossFade::paintEvent(QPaintEvent*)
{
    if (m_picture.isNull())
        return;
    QPainter p(this);
    // The picture is drawn at the complement of the incoming opacity: at progress 0.3 the picture
    // is at 0.7 and the new widgets are at 0.3.
    p.setOpacity(1 - m_progress);
    p.drawPixmap(0, 0, m_picture);
}
