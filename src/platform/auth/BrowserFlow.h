#pragma once
// One sign-in through the system browser: a random `state`, the provider's page opened in
// the browser, and a wait for the one callback that carries that state. Callbacks with
// another state (or none) are ignored and change nothing; the flow keeps waiting until the
// right one arrives, the person cancels in the "continue in your browser" note, or a newer
// flow replaces this one.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// The desktop's web browser. The application installs the real one; tests install their own.
class BrowserOpener {
public:
    virtual ~BrowserOpener() = default;
    // False when no browser took the address.
    virtual bool open(const QUrl& url) = 0;

    static BrowserOpener* shared(); // null until one is installed
    static void setShared(BrowserOpener* opener); // not owned
};

// The small note shown while the browser has the page, with its Cancel.
class BrowserWaitPresenter {
public:
    virtual ~BrowserWaitPresenter() = default;
    // Shows the note for `provider` ("google", "zoho"); `cancelled` runs when the person
    // cancels. Returns an id for closeWaiting().
    virtual int showWaiting(const QString& provider, std::function<void()> cancelled) = 0;
    virtual void closeWaiting(int id) = 0;
    // Raises the open notes, if any, above other windows.
    virtual void bringForward() {}

    static BrowserWaitPresenter* shared(); // null until one is installed
    static void setShared(BrowserWaitPresenter* presenter); // not owned
};

struct BrowserCallback {
    enum class Outcome { received, cancelled, replaced, notOpened, noRandom };
    Outcome outcome = Outcome::cancelled;
    QUrl url; // set when received
};

class BrowserFlow : public QObject {
    Q_OBJECT
public:
    // Null opener or presenter: the installed ones, taken when run() starts.
    explicit BrowserFlow(QString provider, BrowserOpener* opener = nullptr,
                         BrowserWaitPresenter* presenter = nullptr, QObject* parent = nullptr);
    ~BrowserFlow() override;

    // A fresh random state (43 base64url characters); empty when the random source failed.
    const QString& state() const { return m_state; }
    bool isWaiting() const { return m_waiting; }

    // Opens `page` and waits for the callback. Once per flow.
    QCoro::Task<BrowserCallback> run(QUrl page);

    // A callback for this flow. True when the flow waits and the first "state" item of the
    // URL's query equals its state (compared in constant time); the flow then ends with it.
    bool offer(const QUrl& callback);
    // Ends a waiting flow as replaced by a newer one.
    void replace();

    static bool stateMatches(const QUrl& callback, const QString& state);

signals:
    void ended();

private:
    void finish(BrowserCallback result);

    QString m_provider;
    BrowserOpener* m_opener;
    BrowserWaitPresenter* m_presenter;
    QString m_state;
    bool m_waiting = false;
    std::optional<int> m_note;
    std::optional<BrowserCallback> m_result;
};
