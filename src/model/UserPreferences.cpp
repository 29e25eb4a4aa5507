#include "model/UserPreferences.h"

#include "model/AppNotifications.h"
#include "model/SettingsPath.h"
#include "platform/log/Log.h"

#include <QFile>

namespace {
const QString kDefaultLanPriority = QStringLiteral("lan_first");
const QString kDefaultFlashStyle = QStringLiteral("siri");

QString key(const char* k) { return QString::fromLatin1(k); }

// Settings files found unparseable in this process. QSettings parses a file once per process
// and shares the result, so only the first object over a file sees the error.
QSet<QString>& malformedFiles()
{
    static QSet<QString> files;
    return files;
}
} // namespace

UserPreferences::UserPreferences(const QString& settingsFile, AppNotifications* notifications,
                                 QObject* parent)
    : QObject(parent)
    , m_settings(new QSettings(settingsFile, QSettings::IniFormat, this))
    , m_notifications(notifications ? notifications : AppNotifications::shared())
{
    if (m_settings->status() == QSettings::FormatError) {
        malformedFiles().insert(m_settings->fileName());
        logLine(QStringLiteral("UserPreferences: Settings file %1 is malformed, unreadable entries use their defaults")
                    .arg(settingsFile));
    }
}

UserPreferences::~UserPreferences() = default;

UserPreferences* UserPreferences::shared()
{
    static UserPreferences* instance = new UserPreferences(settingsFilePath());
    return instance;
}

QString UserPreferences::fileName() const { return m_settings->fileName(); }

QVariant UserPreferences::stored(const char* k) const
{
    // Picks up edits made to the file since the last read (a stat when there are none).
    m_settings->sync();
    return m_settings->value(key(k));
}

void UserPreferences::noteInvalid(const char* k) const
{
    if (m_reportedInvalid.contains(key(k)))
        return;
    m_reportedInvalid.insert(key(k));
    logLine(QStringLiteral("UserPreferences: Ignoring invalid value of %1, using its default").arg(key(k)));
}

bool UserPreferences::readBool(const char* k, bool fallback) const
{
    const QVariant v = stored(k);
    if (!v.isValid())
        return fallback;
    if (v.metaType().id() == QMetaType::Bool)
        return v.toBool();
    if (v.metaType().id() == QMetaType::QString) {
        const QString s = v.toString().trimmed();
        if (s.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || s == QLatin1String("1"))
            return true;
        if (s.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || s == QLatin1String("0"))
            return false;
    }
    noteInvalid(k);
    return fallback;
}

QString UserPreferences::readText(const char* k, const QString& fallback) const
{
    const QVariant v = stored(k);
    if (!v.isValid())
        return fallback;
    if (v.metaType().id() == QMetaType::QString)
        return v.toString();
    noteInvalid(k);
    return fallback;
}

void UserPreferences::write(const char* k, const QVariant& value)
{
    if (malformedFiles().remove(m_settings->fileName())) {
        const QString file = m_settings->fileName();
        const QString copy = file + QStringLiteral(".malformed");
        QFile::remove(copy);
        if (QFile::copy(file, copy))
            logLine(QStringLiteral("UserPreferences: Kept the unreadable settings file as %1").arg(copy));
    }
    m_settings->setValue(key(k), value);
    m_reportedInvalid.remove(key(k));
    m_settings->sync();
    if (m_settings->status() == QSettings::AccessError)
        logLine(QStringLiteral("UserPreferences: Could not save settings to %1").arg(m_settings->fileName()));
}

#define BRELVO_BOOL_SETTING(getter, setter, keyConst, fallback)                                    \
    bool UserPreferences::getter() const { return readBool(keyConst, fallback); }                  \
    void UserPreferences::setter(bool on)                                                          \
    {                                                                                              \
        const bool before = getter();                                                              \
        write(keyConst, on);                                                                       \
        if (before != on)                                                                          \
            emit getter##Changed(on);                                                              \
    }

BRELVO_BOOL_SETTING(lanEnabled, setLanEnabled, kLanEnabledKey, true)
BRELVO_BOOL_SETTING(showLANIndicator, setShowLANIndicator, kShowLANIndicatorKey, true)
BRELVO_BOOL_SETTING(dndEnabled, setDndEnabled, kDndEnabledKey, false)
BRELVO_BOOL_SETTING(launchAtLogin, setLaunchAtLogin, kLaunchAtLoginKey, true)
BRELVO_BOOL_SETTING(focusProtectionEnabled, setFocusProtectionEnabled, kFocusProtectionEnabledKey, true)
BRELVO_BOOL_SETTING(queueDuringScreenShare, setQueueDuringScreenShare, kQueueDuringScreenShareKey, true)
BRELVO_BOOL_SETTING(globalShortcutsEnabled, setGlobalShortcutsEnabled, kGlobalShortcutsEnabledKey, true)

#undef BRELVO_BOOL_SETTING

QString UserPreferences::lanPriorityRawValue() const { return readText(kLanPriorityKey, kDefaultLanPriority); }

void UserPreferences::setLanPriorityRawValue(const QString& raw)
{
    const QString before = lanPriorityRawValue();
    write(kLanPriorityKey, raw);
    if (before != raw)
        emit lanPriorityRawValueChanged(raw);
}

QString UserPreferences::flashStyleRawValue() const { return readText(kFlashStyleKey, kDefaultFlashStyle); }
QString UserPreferences::cloudDatabasePath() const { return readText(kCloudDatabasePathKey, QString()); }

void UserPreferences::setFlashStyleRawValue(const QString& raw)
{
    const QString before = flashStyleRawValue();
    write(kFlashStyleKey, raw);
    if (before != raw)
        emit flashStyleRawValueChanged(raw);
}

QByteArray UserPreferences::panelToggleShortcutData() const
{
    const QVariant v = stored(kPanelToggleShortcutDataKey);
    if (!v.isValid())
        return {};
    switch (v.metaType().id()) {
    case QMetaType::QString:
        return v.toString().toUtf8();
    case QMetaType::QByteArray:
        return v.toByteArray();
    default:
        // Read as the default shortcut, silently.
        return {};
    }
}

void UserPreferences::setPanelToggleShortcutData(const QByteArray& data)
{
    const QByteArray before = panelToggleShortcutData();
    // Kept as readable text in the file unless the bytes are not UTF-8.
    const QString text = QString::fromUtf8(data);
    if (text.toUtf8() == data)
        write(kPanelToggleShortcutDataKey, text);
    else
        write(kPanelToggleShortcutDataKey, data);
    if (before != data)
        emit panelToggleShortcutDataChanged(data);
}

UserPreferences::LANPriority UserPreferences::lanPriority() const
{
    return lanPriorityFromRawValue(lanPriorityRawValue()).value_or(LANPriority::lanFirst);
}

void UserPreferences::setLanPriority(LANPriority priority) { setLanPriorityRawValue(rawValue(priority)); }

std::optional<UserPreferences::FlashStyle> UserPreferences::flashStyle() const
{
    return flashStyleFromRawValue(flashStyleRawValue());
}

void UserPreferences::setFlashStyle(FlashStyle style) { setFlashStyleRawValue(rawValue(style)); }

KeyboardShortcutConfig UserPreferences::panelToggleShortcut() const
{
    const QByteArray data = panelToggleShortcutData();
    if (data.isEmpty())
        return KeyboardShortcutConfig::defaultPanelShortcut();
    const auto decoded = KeyboardShortcutConfig::fromJson(data);
    return decoded ? *decoded : KeyboardShortcutConfig::defaultPanelShortcut();
}

void UserPreferences::setPanelToggleShortcut(const KeyboardShortcutConfig& shortcut)
{
    const auto data = shortcut.toJson();
    if (!data)
        return;
    setPanelToggleShortcutData(*data);
    emit m_notifications->panelShortcutDidChange();
}

QString UserPreferences::rawValue(LANPriority priority)
{
    switch (priority) {
    case LANPriority::lanFirst:
        return QStringLiteral("lan_first");
    case LANPriority::firebaseOnly:
        return QStringLiteral("firebase");
    case LANPriority::askEachTime:
        return QStringLiteral("ask");
    }
    return {};
}

std::optional<UserPreferences::LANPriority> UserPreferences::lanPriorityFromRawValue(const QString& raw)
{
    for (LANPriority p : allLANPriorities()) {
        if (raw == rawValue(p))
            return p;
    }
    return std::nullopt;
}

const QList<UserPreferences::LANPriority>& UserPreferences::allLANPriorities()
{
    static const QList<LANPriority> all{LANPriority::lanFirst, LANPriority::firebaseOnly, LANPriority::askEachTime};
    return all;
}

QString UserPreferences::rawValue(FlashStyle style)
{
    switch (style) {
    case FlashStyle::classic:
        return QStringLiteral("classic");
    case FlashStyle::siri:
        return QStringLiteral("siri");
    }
    return {};
}

std::optional<UserPreferences::FlashStyle> UserPreferences::flashStyleFromRawValue(const QString& raw)
{
    for (FlashStyle s : allFlashStyles()) {
        if (raw == rawValue(s))
            return s;
    }
    return std::nullopt;
}

const QList<UserPreferences::FlashStyle>& UserPreferences::allFlashStyles()
{
    static const QList<FlashStyle> all{FlashStyle::classic, FlashStyle::siri};
    return all;
}
