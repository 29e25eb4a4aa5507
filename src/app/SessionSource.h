#pragma once
// What the root view needs to know of the account: is someone signed in, and does their
// profile still need setting up. The authentication view model drives it once accounts exist;
// until then ManualSessionSource (signed out) stands in.
#include <QObject>

class SessionSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SessionSource() override = default;

    virtual bool hasUserSession() const = 0;
    virtual bool needsProfileSetup() const = 0;

signals:
    // Emitted after either value changed.
    void changed();
};

// A session whose two values are set from outside.
class ManualSessionSource final : public SessionSource {
    Q_OBJECT
public:
    using SessionSource::SessionSource;

    bool hasUserSession() const override { return m_session; }
    bool needsProfileSetup() const override { return m_profileSetup; }

    void setHasUserSession(bool v)
    {
        if (v != m_session) {
            m_session = v;
            emit changed();
        }
    }
    void setNeedsProfileSetup(bool v)
    {
        if (v != m_profileSetup) {
            m_profileSetup = v;
            emit changed();
        }
    }

private:
    bool m_session = false;
    bool m_profileSetup = false;
};
