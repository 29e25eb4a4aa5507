/*
 * A transparent, click-through child stretched over its content widget that hosts a single
 * ToastView and animates it whenever the manager's current toast changes. An event filter on the
 * content keeps the overlay sized to it and raised above children added later. m_in records where
 * the last animation was heading. The animation group is rebuilt on each animate() call, and
 * relayout leaves the view's position alone while that group runs.
 */
#include "ui/ToastOverlay.h"

#include "ui/Spring.h"
#include "ui/ToastView.h"

#include <QEvent>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>

namespace {
constexpr int kTopPadding = 8;

QEasingCurve easeOut()
{
    QEasingCurve c(QEasingCurve::BezierSpline);
    // Cubic bezier with control points (0, 0) and (0.58, 1): a quick start that slows into the
    // end.
    c.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return c;
}
} // namespace

ToastOverlay::ToastOverlay(QWidget* content, ToastManager* manager)
    : QWidget(content)
    , m_manager(manager ? manager : ToastManager::shared())
    , m_view(new ToastView(this))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    m_view->hide();
    content->installEventFilter(this);
    setGeometry(content->rect());
    raise();
    connect(m_manager, &ToastManager::currentToastChanged, this, &ToastOverlay::onToastChanged);
    // A toast that is already current when the overlay is created is animated in at once.
    if (const auto& t = m_manager->currentToast())
        onToastChanged(t, std::nullopt);
}

bool ToastOverlay::isShowingToast() const
{
    // The view is hidden only when the leave animation finishes, so this stays true while the
    // toast slides out.
    return !m_view->isHidden();
}

bool ToastOverlay::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == parent()) {
        switch (e->type()) {
        case QEvent::Resize:
            setGeometry(parentWidget()->rect());
            relayout();
            break;
        case QEvent::ChildAdded:
        case QEvent::ChildPolished:
            // Children added to the content later would stack above the overlay, so each addition
            // puts it back on top.
            raise(); // stays in front of every sibling
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, e);
}

QPoint ToastOverlay::shownPos() const
{
    // Subtracting the view's top shadow margin puts the visible card, not its shadow, 8 pixels
    // below the top edge.
    return QPoint((width() - m_view->width()) / 2, kTopPadding - ToastView::shadowMargins().top());
}

QPoint ToastOverlay::hiddenPos() const
{
    // Placed just above the top edge, so entering is a slide downward.
    return QPoint((width() - m_view->width()) / 2, -m_view->height());
}

void ToastOverlay::relayout()
{
    // Width is capped to the overlay so a long toast never overhangs a narrow content widget.
    m_view->resize(qMin(m_view->sizeHint().width(), width()), m_view->sizeHint().height());
    // Moving the view mid-animation would fight the animation; once it stops, the position follows
    // the latest size.
    if (m_anim && m_anim->state() == QAbstractAnimation::Running)
        return;
    m_view->move(m_in ? shownPos() : hiddenPos());
}

void ToastOverlay::onToastChanged(const std::optional<ToastMessage>& current,
                                  const std::optional<ToastMessage>& previous)
{
    if (current) {
        m_view->setToast(*current);
        m_view->resize(qMin(m_view->sizeHint().width(), width()), m_view->sizeHint().height());
        raise();
        // If the previous toast is still coming in, the animation restarts toward the new
        // shownPos, which can shift with the new width. If it is at rest, the view jumps there.
        if (previous && m_in) {
            // Replacement: the new toast takes the old one's place at once.
            if (!(m_anim && m_anim->state() == QAbstractAnimation::Running))
                m_view->move(shownPos());
            else
                animate(true);
            return;
        }
        animate(true);
    } else if (m_in) {
        animate(false);
    }
}

void ToastOverlay::animate(bool in)
{
    // Read before show() below: only a view that starts hidden is reset to the top edge and zero
    // opacity, while one caught mid-exit turns back from where it is.
    const bool fresh = m_view->isHidden();
    m_in = in;
    if (m_anim) {
        // The previous group is stopped so it no longer drives the view, and freed later with
        // deleteLater.
        m_anim->stop();
        m_anim->deleteLater();
    }
    m_anim = new QParallelAnimationGroup(this);
    auto* pos = new QPropertyAnimation(m_view, "pos", m_anim);
    auto* fade = new QPropertyAnimation(m_view, "opacity", m_anim);
    if (in) {
        if (fresh) {
            m_view->move(hiddenPos());
            m_view->setOpacity(0);
        }
        pos->setEndValue(shownPos());
        fade->setEndValue(1.0);
        for (auto* a : {pos, fade}) {
            // Spring with a 0.3 s response and 0.7 damping. The duration is its settle time, about
            // 518 ms, so the curve reaches 1 just as the animation ends, overshooting a little on
            // the way.
            a->setDuration(spring::durationMs<300, 70>());
            a->setEasingCurve(spring::curve<300, 70>());
        }
        m_view->show();
    } else {
        pos->setEndValue(hiddenPos());
        fade->setEndValue(0.0);
        for (auto* a : {pos, fade}) {
            a->setDuration(200);
            a->setEasingCurve(easeOut());
        }
        // Hides only at the end of the exit. A later animate() stops this group first, and stop()
        // does not emit finished, so a returning toast is not hidden.
        connect(m_anim, &QAbstractAnimation::finished, m_view, &QWidget::hide);
    }
    // Start values come from wherever the view is now, so an interrupted slide or fade continues
    // smoothly.
    pos->setStartValue(m_view->pos());
    fade->setStartValue(m_view->opacity());
    m_anim->start();
}
