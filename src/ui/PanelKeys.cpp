/*
 * Adds keyboard activation, a focus ring and screen-reader roles to chosen widgets through dynamic
 * properties and a named child object instead of subclasses. installOnce registers an
 * accessibility factory, an application-wide key filter and the focus-reason tracker, on the first
 * call to enableKeyboard, setActivation or setAccessible. enableKeyboard marks one window and
 * gives it a FocusRing child. setActivation attaches an Activation child, which activate and the
 * key filter find by its name. setAccessible, setFocusRingRadius and drawsOwnFocusRing store
 * properties that the factory and the ring read later.
 */
#include "ui/PanelKeys.h"

#include "ui/PanelKit.h"
#include "ui/Style.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

namespace panel {

namespace {

// Property names on widgets: the first marks a window passed to enableKeyboard, the second holds
// the accessible role as an int, the third the ring's corner radius, the last opts a widget out of
// the ring.
constexpr const char* kKeyboardWindow = "brelvoKeyboardWindow";
constexpr const char* kRole = "brelvoAccessibleRole";
constexpr const char* kRingRadius = "brelvoFocusRingRadius";
constexpr const char* kOwnRing = "brelvoOwnFocusRing";

// A widget's activation, a child known by its name (it has no meta-object of its own).
const QString kActivationName = QStringLiteral("brelvoActivation");

// Owned by the widget as its child, so it goes when the widget goes; only its object name
// identifies it, which is why activationOf can static_cast what findChild returns.
class Activation : public QObject {
public:
    Activation(std::function<void()> act, QObject* parent) : QObject(parent), fn(std::move(act))
    {
        setObjectName(kActivationName);
    }
    std::function<void()> fn;
};

Activation* activationOf(const QWidget* w)
{
    if (!w)
        return nullptr;
    // Only direct children are searched, so an activation set on a child widget never answers for
    // its parent.
    QObject* child = w->findChild<QObject*>(kActivationName, Qt::FindDirectChildrenOnly);
    return child ? static_cast<Activation*>(child) : nullptr;
}

bool inKeyboardWindow(const QWidget* w)
{
    // Walks up to the top-level widget; a widget counts as inside when it or any ancestor carries
    // the keyboard-window flag.
    for (const QWidget* p = w; p; p = p->parentWidget())
        if (p->property(kKeyboardWindow).toBool())
            return true;
    return false;
}

// Return and Enter press the focused button (Space already does); on other widgets with an
// activation all three run it. A button that is its dialog's default keeps Qt's handling.
class KeyActivation : public QObject {
protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        // Installed on the application, so it sees key presses before their target does; returning
        // false lets the event go on unchanged.
        if (e->type() != QEvent::KeyPress || !o->isWidgetType())
            return false;
        auto* key = static_cast<QKeyEvent*>(e);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        const bool space = key->key() == Qt::Key_Space;
        // Only a bare key counts: the keypad modifier is masked out so keypad Enter works, while
        // any other modifier or an auto-repeat passes the key on. Example: Shift+Return returns
        // false here.
        if ((!enter && !space) || (key->modifiers() & ~Qt::KeypadModifier) || key->isAutoRepeat())
            return false;
        auto* w = static_cast<QWidget*>(o);
        // Limits the action to the focused, enabled widget inside a window given to
        // enableKeyboard.
        if (!w->hasFocus() || !w->isEnabled() || !inKeyboardWindow(w))
            return false;
        if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            // Space on a button is left to Qt, which already clicks it.
            if (!enter)
                return false;
            // An auto-default or default push button is left to the dialog's own handling of
            // Return.
            if (auto* push = qobject_cast<QPushButton*>(w); push && (push->autoDefault() || push->isDefault()))
                return false;
            // Shows the pressed look briefly and then clicks, so Return behaves as Space does.
            button->animateClick();
            return true;
        }
        // Any other widget runs its activation; when it has none the result is false and the key
        // reaches the widget.
        return activate(w);
    }
};

// The ring round the widget that has the focus from the keyboard, drawn over the window's
// content and cut where the widget is scrolled out of its view.
class FocusRing : public QWidget {
public:
    // A child of the window that covers its whole rectangle when shown and lets mouse events
    // through; filtering the window's events makes moves and resizes reposition the ring.
    explicit FocusRing(QWidget* window) : QWidget(window)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setObjectName(QStringLiteral("focusRing"));
        hide();
        window->installEventFilter(this);
        // follow is deferred to the event loop, so it runs after the focus change in progress has
        // finished.
        connect(qApp, &QApplication::focusChanged, this, [this] { QTimer::singleShot(0, this, &FocusRing::follow); });
    }

    QRect ringRect() const { return m_ring; }

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        // Any change that can move, hide or uncover the window or a widget on the target's
        // ancestor chain reschedules follow; the event itself always passes on.
        switch (e->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::EnabledChange:
        case QEvent::ZOrderChange:
            if (o != this)
                QTimer::singleShot(0, this, &FocusRing::follow);
            break;
        default: break;
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override
    {
        if (!m_target)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setClipRect(m_clip);
        p.setPen(QPen(style::withOpacity(style::blue(), 0.85), 2));
        p.setBrush(Qt::NoBrush);
        // Grown by one pixel on each side so the 2-pixel pen sits just outside the widget's edge;
        // the radius grows by one to match.
        const QRectF r = QRectF(m_ring).adjusted(-1, -1, 1, 1);
        // Radius 8 when the widget has none set; a negative radius, as CircleButton sets, draws an
        // ellipse.
        const qreal radius = m_target->property(kRingRadius).isValid() ? m_target->property(kRingRadius).toReal() : 8;
        if (radius < 0)
            p.drawEllipse(r);
        else
            p.drawRoundedRect(r, radius + 1, radius + 1);
    }

private:
    void follow()
    {
        // The filters on the previous target chain go first; the window keeps the filter from the
        // constructor, hence the host check.
        for (const QPointer<QWidget>& w : std::as_const(m_watched))
            if (w && w != parentWidget())
                w->removeEventFilter(this);
        m_watched.clear();
        QWidget* host = parentWidget();
        QWidget* f = QApplication::focusWidget();
        // Only a focus widget strictly inside this window gets a ring; the window itself or a
        // widget elsewhere hides it.
        const bool inside = f && f != host && host->isAncestorOf(f);
        // Also hidden when the target is invisible, draws its own ring, or did not get its focus
        // from the keyboard according to showsFocusRing.
        if (!inside || !f->isVisible() || f->property(kOwnRing).toBool() || !showsFocusRing(f)) {
            m_target = nullptr;
            hide();
            return;
        }
        m_target = f;
        // Watches the target and each ancestor below the window, so a scroll, move or hide
        // anywhere on that chain makes the ring follow.
        for (QWidget* w = f; w && w != host; w = w->parentWidget()) {
            w->installEventFilter(this);
            m_watched << w;
        }
        m_ring = QRect(f->mapTo(host, QPoint(0, 0)), f->size());
        m_clip = host->rect();
        // Intersects the window with every ancestor's rectangle, widened by 3 pixels so the stroke
        // is not cut where the target fills its parent. Example: a row scrolled half out of a
        // viewport gets a ring cut 3 pixels past the viewport's edge.
        for (QWidget* w = f->parentWidget(); w && w != host; w = w->parentWidget())
            m_clip &= QRect(w->mapTo(host, QPoint(0, 0)), w->size()).adjusted(-3, -3, 3, 3);
        // Covers the whole window and is raised above its siblings, so the ring draws over the
        // other content.
        setGeometry(host->rect());
        raise();
        show();
        update();
    }

    QPointer<QWidget> m_target;
    QList<QPointer<QWidget>> m_watched;
    QRect m_ring;
    QRect m_clip;
};

// A widget that is no Qt control, told to a screen reader as its role, with a press when it
// has an activation. Tab-like buttons also report whether they are the selected one.
class RoleAccessible : public QAccessibleWidget {
public:
    RoleAccessible(QWidget* w, QAccessible::Role role) : QAccessibleWidget(w, role) {}

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        // Any checkable button reports both checked and selected from isChecked, which lets
        // tab-like buttons read as the selected one.
        if (auto* b = qobject_cast<QAbstractButton*>(widget()); b && b->isCheckable()) {
            s.checkable = true;
            s.checked = b->isChecked();
            s.selectable = true;
            s.selected = b->isChecked();
        }
        return s;
    }
    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        // Buttons and widgets with an activation offer the press action first.
        if (activationOf(widget()) || qobject_cast<QAbstractButton*>(widget()))
            names.prepend(pressAction());
        return names;
    }
    void doAction(const QString& action) override
    {
        if (action != pressAction()) {
            QAccessibleWidget::doAction(action);
            return;
        }
        // A button gets a direct click so its clicked signal fires; any other widget runs its
        // activation.
        if (auto* b = qobject_cast<QAbstractButton*>(widget()))
            b->click();
        else
            activate(widget());
    }
};

// Returning null for objects without the role property leaves them to Qt's other interfaces.
QAccessibleInterface* roleFactory(const QString&, QObject* o)
{
    if (!o || !o->isWidgetType())
        return nullptr;
    const QVariant role = o->property(kRole);
    if (!role.isValid())
        return nullptr;
    // Turns the int stored by setAccessible back into the role.
    return new RoleAccessible(static_cast<QWidget*>(o), QAccessible::Role(role.toInt()));
}

void installOnce()
{
    // A function-local static runs the installation once per process; the key filter object is
    // never deleted and lives as long as the application.
    static const bool installed = [] {
        QAccessible::installFactory(&roleFactory);
        qApp->installEventFilter(new KeyActivation);
        watchFocusReasons();
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace

void enableKeyboard(QWidget* window)
{
    installOnce();
    // A second call for the same window does nothing, so a window never gets two rings.
    if (window->property(kKeyboardWindow).toBool())
        return;
    window->setProperty(kKeyboardWindow, true);
    new FocusRing(window);
}

void setActivation(QWidget* w, std::function<void()> act)
{
    installOnce();
    // Replacing an activation deletes the old child first, so activationOf never has two to choose
    // from.
    delete activationOf(w);
    new Activation(std::move(act), w);
    // A widget that took no focus becomes reachable by Tab; an existing policy such as StrongFocus
    // is kept.
    if (w->focusPolicy() == Qt::NoFocus)
        w->setFocusPolicy(Qt::TabFocus);
}

bool activate(QWidget* w)
{
    Activation* a = activationOf(w);
    // An empty function counts as no activation, so the key goes on to the widget.
    if (!a || !a->fn)
        return false;
    const std::function<void()> fn = a->fn; // the widget may go in it
    fn();
    return true;
}

void setAccessible(QWidget* w, QAccessible::Role role, const QString& name)
{
    installOnce();
    // Stored as an int, which the factory reads back from the property.
    w->setProperty(kRole, int(role));
    // An interface made before the role was set (Qt makes one as soon as a widget changes
    // while a screen reader listens) is dropped, so the next one is made with the role.
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(w); made && made->role() != role)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    w->setAccessibleName(name);
}

void setFocusRingRadius(QWidget* w, qreal radius)
{
    // Read at each paint of the ring, so a change shows at its next redraw.
    w->setProperty(kRingRadius, radius);
}

void drawsOwnFocusRing(QWidget* w)
{
    // follow checks this flag and hides the ring instead of drawing round the widget.
    w->setProperty(kOwnRing, true);
}

} // namespace panel
