#pragma once
// The desktop's light or dark preference, live. First the XDG desktop portal's setting
// "color-scheme" in "org.freedesktop.appearance" (0 no preference, 1 dark, 2 light), followed
// through the portal's SettingChanged signal; when no portal answers, GNOME's
// org.gnome.desktop.interface color-scheme key, read and followed in this process.
#include <QDBusVariant>
#include <QObject>

#include <memory>

class GSettingsKey;

class DesktopColorScheme : public QObject {
    Q_OBJECT
public:
    enum class Scheme { noPreference, dark, light };
    Q_ENUM(Scheme)

    explicit DesktopColorScheme(QObject* parent = nullptr);
    ~DesktopColorScheme() override;

    // Asks the desktop; the answer, and every later change, arrive through changed().
    void start();
    Scheme scheme() const { return m_scheme; }

    // The portal's value (0, 1 or 2; anything else is no preference).
    static Scheme fromPortalValue(uint value);
    // GNOME's value: "prefer-dark", "prefer-light" or "default".
    static Scheme fromGnomeValue(const QString& value);

signals:
    void changed(DesktopColorScheme::Scheme scheme);

private slots:
    void onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

private:
    void readPortal(const QString& method);
    void startGnome();
    void set(Scheme scheme);

    Scheme m_scheme = Scheme::noPreference;
    std::unique_ptr<GSettingsKey> m_gnome;
    bool m_gnomeStarted = false;
};
