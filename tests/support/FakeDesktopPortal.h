#pragma once
// The desktop portal's settings interface on the session bus, serving only the appearance
// namespace's "color-scheme" (0 no preference, 1 dark, 2 light). Without ReadOne it answers
// as portals before version 2 do: only Read, with the value wrapped in one more variant.
#include <QDBusContext>
#include <QDBusVariant>
#include <QObject>

class FakeDesktopPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
    Q_PROPERTY(uint version READ version)
public:
    explicit FakeDesktopPortal(uint colorScheme, bool hasReadOne = true);
    ~FakeDesktopPortal() override;

    // Takes org.freedesktop.portal.Desktop on the session bus.
    bool publish();
    // Changes the value and signals it as the portal does.
    void setColorScheme(uint value);

    uint version() const { return m_hasReadOne ? 2 : 1; }
    int reads() const { return m_reads; }

public slots:
    QDBusVariant Read(const QString& ns, const QString& key);
    QDBusVariant ReadOne(const QString& ns, const QString& key);

signals:
    void SettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

private:
    bool known(const QString& ns, const QString& key);

    uint m_colorScheme;
    bool m_hasReadOne;
    bool m_published = false;
    int m_reads = 0;
};
