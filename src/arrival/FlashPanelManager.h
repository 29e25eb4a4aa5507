#pragma once
// Puts a ping on every screen: one flash panel per screen, its content, and its dismissal.
#include "model/PingEffect.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AudioManager;
class QScreen;
class ScreenLockState;

class FlashPanelManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString currentMessage READ currentMessage NOTIFY currentMessageChanged)
    Q_PROPERTY(QString senderName READ senderName NOTIFY senderNameChanged)
    Q_PROPERTY(bool isShowing READ isShowing NOTIFY isShowingChanged)
    Q_PROPERTY(bool isUrgent READ isUrgent NOTIFY isUrgentChanged)

public:
    // A pending one-shot timer; destroying it cancels it.
    class Timer {
    public:
        virtual ~Timer() = default;
    };
    using TimerFactory =
        std::function<std::unique_ptr<Timer>(double seconds, std::function<void()> fire)>;

    // What the manager reads of the system; tests pass their own.
    struct Environment {
        std::function<QString()> flashStyle;       // the flash-style setting, read per panel
        std::function<QList<QScreen*>()> screens;  // the screens, in the system's order
        TimerFactory timers;                       // one-shot timers on the main thread
        // The screen's lock state (none: never locked). While it is obscured no panel is
        // shown or raised; a flash that is up waits hidden until the unlock, and its
        // dismissal timer waits with it.
        std::function<ScreenLockState*()> screenLock;
        // Seconds on a steady clock (none: the system's), for the time a held timer has left.
        std::function<double()> now;
    };
    // The real system: the preferences, the application's screens and Qt timers.
    static Environment systemEnvironment();

    static FlashPanelManager* shared();

    explicit FlashPanelManager(std::unique_ptr<AudioManager> audio, Environment env,
                               QObject* parent = nullptr);
    ~FlashPanelManager() override;

    QString currentMessage() const { return m_currentMessage; }
    QString senderName() const { return m_senderName; }
    bool isShowing() const { return m_isShowing; }
    bool isUrgent() const { return m_isUrgent; }
    PingEffect currentEffect() const { return m_currentEffect; }
    // The open panels, one per screen, in the order of the screen list.
    QList<QWidget*> flashPanels() const;
    Timer* dismissTimer() const { return m_dismissTimer.get(); }
    // Seconds the timed dismissal has left while it waits for the unlock (none: not held).
    std::optional<double> heldDismissal() const { return m_heldDismissal; }
    double defaultDuration() const { return m_defaultDuration; }
    AudioManager* audioPlayer() const { return m_audio.get(); }

    // Shows a flash (or replaces the content of the one showing). Safe from any thread: the
    // work always runs later on the main thread, in call order. duration: seconds a
    // non-urgent flash stays (default 5).
    void show(const QString& message, const QString& senderName, bool isUrgent, PingEffect effect,
              std::optional<double> duration = std::nullopt);
    // Closes every panel and clears the content; also queued on the main thread.
    void dismiss();

    // Prepares what a flash needs that is small, so that the first flash of the process
    // appears as fast as later ones: the glow profile of every screen's size, the fonts and
    // glyphs of the text, the drawing code and tables, the vector animations' data. Meant
    // for a quiet moment after start-up; no full-screen buffer is kept.
    void prepare();
    // prepare() once the event loop has been idle for delayMs.
    void prepareSoon(int delayMs = 1500);

    // Closes any open panels and opens one per screen.
    void createPanels();
    // A new panel covering screen, hosting the flash view of the chosen style.
    QWidget* makePanel(QScreen* screen);
    // Replaces the pending dismissal with one after the given seconds.
    void scheduleDismiss(double seconds);

signals:
    void currentMessageChanged();
    void senderNameChanged();
    void isShowingChanged();
    void isUrgentChanged();
    void currentEffectChanged();
    // Panels were opened (after createPanels) or closed (after dismiss).
    void panelsChanged();

private:
    void showNow(const QString& message, const QString& senderName, bool isUrgent,
                 PingEffect effect, std::optional<double> duration);
    void dismissNow();
    void closePanels();
    void returnMemorySoon();
    bool screenObscured() const;
    void watchScreenLock();
    void screenLockChanged();
    double now() const;
    void holdDismissal();
    void releaseDismissal();
    void setCurrentMessage(const QString& v);
    void setSenderName(const QString& v);
    void setIsShowing(bool v);
    void setIsUrgent(bool v);
    void setCurrentEffect(PingEffect v);

    QString m_currentMessage;
    QString m_senderName;
    bool m_isShowing = false;
    bool m_isUrgent = false;
    PingEffect m_currentEffect = PingEffect::none;
    QList<QPointer<QWidget>> m_flashPanels;
    std::unique_ptr<Timer> m_dismissTimer;
    double m_dismissDue = 0;                 // when the pending timer fires (now())
    std::optional<double> m_heldDismissal;   // seconds left, while the screen is obscured
    double m_defaultDuration = 5.0;
    std::unique_ptr<AudioManager> m_audio;
    Environment m_env;
    QPointer<ScreenLockState> m_watchedLock;
    QMetaObject::Connection m_lockConnection;
};
