#pragma once
// The application's settings, kept in an INI file (QSettings). Every getter reads the
// store at the moment of use, the file read again once it changed (a change notice of the
// file system; without one, a look at the file at each read); a missing key, or a value of the wrong type, reads as the
// key's default, is logged once, and is left in the file untouched. A file the INI reader
// reports malformed (checked before every write, so also after a hand edit made while the
// program runs) is copied to <file>.malformed before the write replaces it. Main thread only.
#include "model/KeyboardShortcutConfig.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSettings>
#include <QString>
#include <optional>

class AppNotifications;
class QFileSystemWatcher;

class UserPreferences : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool lanEnabled READ lanEnabled WRITE setLanEnabled NOTIFY lanEnabledChanged)
    Q_PROPERTY(QString lanPriorityRawValue READ lanPriorityRawValue WRITE setLanPriorityRawValue NOTIFY lanPriorityRawValueChanged)
    Q_PROPERTY(bool showLANIndicator READ showLANIndicator WRITE setShowLANIndicator NOTIFY showLANIndicatorChanged)
    Q_PROPERTY(bool dndEnabled READ dndEnabled WRITE setDndEnabled NOTIFY dndEnabledChanged)
    Q_PROPERTY(QString flashStyleRawValue READ flashStyleRawValue WRITE setFlashStyleRawValue NOTIFY flashStyleRawValueChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(bool focusProtectionEnabled READ focusProtectionEnabled WRITE setFocusProtectionEnabled NOTIFY focusProtectionEnabledChanged)
    Q_PROPERTY(bool queueDuringScreenShare READ queueDuringScreenShare WRITE setQueueDuringScreenShare NOTIFY queueDuringScreenShareChanged)
    Q_PROPERTY(bool globalShortcutsEnabled READ globalShortcutsEnabled WRITE setGlobalShortcutsEnabled NOTIFY globalShortcutsEnabledChanged)
    Q_PROPERTY(QByteArray panelToggleShortcutData READ panelToggleShortcutData WRITE setPanelToggleShortcutData NOTIFY panelToggleShortcutDataChanged)

public:
    enum class LANPriority { lanFirst, firebaseOnly, askEachTime };
    Q_ENUM(LANPriority)
    enum class FlashStyle { classic, siri };
    Q_ENUM(FlashStyle)

    // Key names in the settings file.
    static constexpr const char* kLanEnabledKey = "lan_enabled";
    static constexpr const char* kLanPriorityKey = "lan_priority";
    static constexpr const char* kShowLANIndicatorKey = "show_lan_indicator";
    static constexpr const char* kDndEnabledKey = "dnd_enabled";
    static constexpr const char* kFlashStyleKey = "flash_style";
    static constexpr const char* kLaunchAtLoginKey = "launch_at_login";
    static constexpr const char* kFocusProtectionEnabledKey = "focus_protection_enabled";
    static constexpr const char* kQueueDuringScreenShareKey = "queue_during_screen_share";
    static constexpr const char* kGlobalShortcutsEnabledKey = "global_shortcuts_enabled";
    static constexpr const char* kPanelToggleShortcutDataKey = "panel_toggle_shortcut_data";
    // Where the embedded cloud database lives; empty means the default path.
    static constexpr const char* kCloudDatabasePathKey = "cloud_database_path";

    // Settings in the given INI file; "panelShortcutDidChange" goes to notifications
    // (AppNotifications::shared() when null).
    explicit UserPreferences(const QString& settingsFile, AppNotifications* notifications = nullptr,
                             QObject* parent = nullptr);
    ~UserPreferences() override;

    // The process-wide instance over settingsFilePath(), created on first use.
    static UserPreferences* shared();

    QString fileName() const;

    bool lanEnabled() const;
    QString lanPriorityRawValue() const;
    bool showLANIndicator() const;
    bool dndEnabled() const;
    QString flashStyleRawValue() const;
    QString cloudDatabasePath() const;
    bool launchAtLogin() const;
    bool focusProtectionEnabled() const;
    bool queueDuringScreenShare() const;
    bool globalShortcutsEnabled() const;
    QByteArray panelToggleShortcutData() const;

    void setLanEnabled(bool on);
    void setLanPriorityRawValue(const QString& raw);
    void setShowLANIndicator(bool on);
    void setDndEnabled(bool on);
    void setFlashStyleRawValue(const QString& raw);
    void setLaunchAtLogin(bool on);
    void setFocusProtectionEnabled(bool on);
    void setQueueDuringScreenShare(bool on);
    void setGlobalShortcutsEnabled(bool on);
    void setPanelToggleShortcutData(const QByteArray& data);

    // The case whose raw value equals lanPriorityRawValue(), lanFirst when none does.
    LANPriority lanPriority() const;
    void setLanPriority(LANPriority priority);

    // No value when the stored text is neither raw value.
    std::optional<FlashStyle> flashStyle() const;
    void setFlashStyle(FlashStyle style);

    // Decoded afresh on every read; empty or undecodable data gives Command+Shift+P.
    // JSON written into the file by hand without quotes is read as written.
    KeyboardShortcutConfig panelToggleShortcut() const;
    // Stores the shortcut and posts panelShortcutDidChange, also when it is unchanged.
    // A shortcut that cannot be encoded changes nothing.
    void setPanelToggleShortcut(const KeyboardShortcutConfig& shortcut);

    static QString rawValue(LANPriority priority);
    static std::optional<LANPriority> lanPriorityFromRawValue(const QString& raw);
    static const QList<LANPriority>& allLANPriorities();

    static QString rawValue(FlashStyle style);
    static std::optional<FlashStyle> flashStyleFromRawValue(const QString& raw);
    static const QList<FlashStyle>& allFlashStyles();

signals:
    void lanEnabledChanged(bool on);
    void lanPriorityRawValueChanged(const QString& raw);
    void showLANIndicatorChanged(bool on);
    void dndEnabledChanged(bool on);
    void flashStyleRawValueChanged(const QString& raw);
    void launchAtLoginChanged(bool on);
    void focusProtectionEnabledChanged(bool on);
    void queueDuringScreenShareChanged(bool on);
    void globalShortcutsEnabledChanged(bool on);
    void panelToggleShortcutDataChanged(const QByteArray& data);

private:
    QVariant stored(const char* key) const;
    bool readBool(const char* key, bool fallback) const;
    QString readText(const char* key, const QString& fallback) const;
    void write(const char* key, const QVariant& value);
    void noteInvalid(const char* key) const;
    void watchFile();

    QSettings* m_settings;
    AppNotifications* m_notifications;
    QFileSystemWatcher* m_watcher;
    bool m_watchingFolder = false;
    // Whether the file may have changed since it was last read.
    mutable bool m_fileChanged = true;
    mutable QSet<QString> m_reportedInvalid;
};

inline size_t qHash(UserPreferences::LANPriority p, size_t seed = 0)
{
    return qHash(UserPreferences::rawValue(p), seed);
}
inline size_t qHash(UserPreferences::FlashStyle s, size_t seed = 0)
{
    return qHash(UserPreferences::rawValue(s), seed);
}
