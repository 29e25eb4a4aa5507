/*
 * Keeps the user's settings in an INI file through QSettings and exposes them as typed getters and
 * setters. Each read goes through stored(), which reloads the file when the watcher has seen a
 * change or when the folder is not yet watched. Each write goes through write(), which first keeps
 * a copy of any file the INI reader rejects and then replaces it. Values of the wrong type fall
 * back to defaults and are logged once per key until that key is written again. Setters compare
 * the effective value before and after the write and emit their change signal only when it
 * differs.
 */
#include "model/UserPreferences.h"

#include "model/AppNotifications.h"
#include "model/SettingsPath.h"
#include "platform/log/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTemporaryFile>

namespace {
// Defaults used when the key is absent or holds no text; they equal
// rawValue(LANPriority::lanFirst) and rawValue(FlashStyle::siri).
const QString kDefaultLanPriority = QStringLiteral("lan_first");
const QString kDefaultFlashStyle = QStringLiteral("siri");

QString key(const char* k) { return QString::fromLatin1(k); }

// Whether the INI reader takes the file as it is now without a format error. QSettings parses
// a file once per process and shares the result between its objects, so the current contents
// are checked through a private copy.
bool parsesCleanly(const QString& file)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return true; // missing or unreadable: nothing to keep
    const QByteArray contents = in.readAll();
    if (contents.isEmpty())
        return true;
    // Any failure while making the copy counts as clean, so nothing is kept aside or logged.
    QTemporaryFile copy;
    if (!copy.open() || copy.write(contents) != contents.size() || !copy.flush())
        return true;
    QSettings check(copy.fileName(), QSettings::IniFormat);
    check.allKeys(); // parses every section
    return check.status() != QSettings::FormatError;
}

// The text after "<key>=" on the key's last line in the file's general section, as written.
QByteArray rawGeneralValue(const QString& file, const QString& k)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    QByteArray value;
    bool general = true;
    // Lines before any section header count as general, and each line is trimmed; when the key
    // appears twice, the later line wins.
    for (const QByteArray& raw : in.readAll().split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            // A header switches the general flag, compared case-insensitively, so keys under
            // [general] are read too and keys in every other section are skipped.
            general = line.compare("[General]", Qt::CaseInsensitive) == 0;
            continue;
        }
        const qsizetype eq = line.indexOf('=');
        // eq > 0 skips lines with no '=' and lines that start with one; the key is compared as
        // Latin-1 after trimming the spaces around it.
        if (general && eq > 0 && line.left(eq).trimmed() == k.toLatin1())
            value = line.mid(eq + 1).trimmed();
    }
    return value;
}
} // namespace

// A null notifications object falls back to the shared one.
UserPreferences::UserPreferences(const QString& settingsFile, AppNotifications* notifications,
                                 QObject* parent)
    : QObject(parent)
    , m_settings(new QSettings(settingsFile, QSettings::IniFormat, this))
    , m_notifications(notifications ? notifications : AppNotifications::shared())
    , m_watcher(new QFileSystemWatcher(this))
{
    // Only logs here; the file itself is left alone until a write, which keeps a copy of it first.
    if (!parsesCleanly(m_settings->fileName())) {
        logLine(QStringLiteral("UserPreferences: Settings file %1 is malformed, unreadable entries use their defaults")
                    .arg(settingsFile));
    }
    // The folder sees the file made or replaced (a write renames a new file over it), the
    // file its edits in place.
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] {
        // Makes the next read sync; watchFile then re-adds the file if the change recreated or
        // replaced it.
        m_fileChanged = true;
        watchFile();
    });
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, [this] {
        m_fileChanged = true;
        watchFile();
    });
    // Starts watching so later edits are seen; while the folder does not exist, stored() syncs on
    // every read instead.
    watchFile();
}

void UserPreferences::watchFile()
{
    const QFileInfo file(m_settings->fileName());
    const QString folder = file.absolutePath();
    // The folder is added once and only while it exists; a failed add leaves m_watchingFolder
    // false, so the next call tries again.
    if (!m_watchingFolder && QFileInfo(folder).isDir())
        m_watchingFolder = m_watcher->addPath(folder);
    // Re-adds the file whenever it exists but is no longer among the watched files, as after it
    // has been replaced.
    if (!m_watcher->files().contains(file.absoluteFilePath()) && file.exists())
        m_watcher->addPath(file.absoluteFilePath());
}

UserPreferences::~UserPreferences() = default;

UserPreferences* UserPreferences::shared()
{
    // Built on the first call from the settings path current at that moment and never deleted;
    // later calls return the same object.
    static UserPreferences* instance = new UserPreferences(settingsFilePath());
    return instance;
}

QString UserPreferences::fileName() const { return m_settings->fileName(); }

QVariant UserPreferences::stored(const char* k) const
{
    // Edits made to the file since the last read. Until the folder is watched (it may not
    // exist yet) the file is looked at on every read.
    if (m_fileChanged || !m_watchingFolder) {
        m_fileChanged = false;
        // QSettings::sync also writes any pending change before it reloads the file.
        m_settings->sync();
    }
    return m_settings->value(key(k));
}

void UserPreferences::noteInvalid(const char* k) const
{
    // Logs once per key; write() clears the key, so a later bad value is reported again.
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
    // A value set earlier in this process can come back with its own type; values loaded from the
    // file come back as text, which is handled below.
    if (v.metaType().id() == QMetaType::Bool)
        return v.toBool();
    if (v.metaType().id() == QMetaType::QString) {
        const QString s = v.toString().trimmed();
        // Accepts true or false in any case, and 1 or 0, ignoring surrounding spaces; "yes" or "2"
        // is invalid and gives the fallback.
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
    // Only a plain string counts, so a value the INI reader turned into a list, such as one with
    // an unquoted comma, is invalid.
    if (v.metaType().id() == QMetaType::QString)
        return v.toString();
    noteInvalid(k);
    return fallback;
}

void UserPreferences::write(const char* k, const QVariant& value)
{
    // The write replaces the whole file; one the reader cannot take (a hand edit, also one made
    // while the program runs) is kept beside it first.
    const QString file = m_settings->fileName();
    // Must come before the sync below, which rewrites the whole file from the keys that were
    // parsed.
    if (!parsesCleanly(file)) {
        const QString copy = file + QStringLiteral(".malformed");
        // Any earlier copy is removed first, because QFile::copy does not overwrite an existing
        // file.
        QFile::remove(copy);
        if (QFile::copy(file, copy))
            logLine(QStringLiteral("UserPreferences: Kept the unreadable settings file as %1").arg(copy));
    }
    m_settings->setValue(key(k), value);
    m_reportedInvalid.remove(key(k));
    m_settings->sync();
    // The folder exists now.
    watchFile();
    // Read after the sync, so the status reflects this save.
    if (m_settings->status() == QSettings::AccessError)
        logLine(QStringLiteral("UserPreferences: Could not save settings to %1").arg(m_settings->fileName()));
}

// Each expansion defines a getter that reads the key with its default, and a setter that writes
// and then emits <getter>Changed only when the effective value changed. For example, lanEnabled
// with an absent key reads true, so setLanEnabled(true) writes the key but emits nothing.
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
    // Compared as raw texts, so writing an unknown text over lan_first emits the signal even
    // though lanPriority() still reads lanFirst.
    const QString before = lanPriorityRawValue();
    write(kLanPriorityKey, raw);
    if (before != raw)
        emit lanPriorityRawValueChanged(raw);
}

QString UserPreferences::flashStyleRawValue() const { return readText(kFlashStyleKey, kDefaultFlashStyle); }
// Empty text when the key is absent or holds something other than text.
QString UserPreferences::cloudDatabasePath() const { return readText(kCloudDatabasePathKey, QString()); }

void UserPreferences::setFlashStyleRawValue(const QString& raw)
{
    const QString before = flashStyleRawValue();
    write(kFlashStyleKey, raw);
    if (before != raw)
        emit flashStyleRawValueChanged(raw);
}

// Returns the stored bytes in whichever form the INI reader produced them, or empty bytes when the
// key is absent or holds another type.
QByteArray UserPreferences::panelToggleShortcutData() const
{
    const QVariant v = stored(kPanelToggleShortcutDataKey);
    if (!v.isValid())
        return {};
    switch (v.metaType().id()) {
    case QMetaType::QString:
        // Text is stored only when its UTF-8 form matches the bytes exactly, so encoding it back
        // gives the same bytes that were set.
        return v.toString().toUtf8();
    case QMetaType::QByteArray:
        return v.toByteArray();
    case QMetaType::QStringList:
        // JSON written by hand without quotes: the INI reader splits it at the commas and
        // drops its quotes, so it is taken from the file as written.
        return rawGeneralValue(m_settings->fileName(), key(kPanelToggleShortcutDataKey));
    default:
        noteInvalid(kPanelToggleShortcutDataKey);
        return {};
    }
}

void UserPreferences::setPanelToggleShortcutData(const QByteArray& data)
{
    // Read before writing, so the signal fires only when the stored bytes actually change.
    const QByteArray before = panelToggleShortcutData();
    // Kept as readable text in the file unless the bytes are not UTF-8.
    const QString text = QString::fromUtf8(data);
    // Bytes that are not valid UTF-8 change when decoded and encoded again, so they are stored as
    // a byte array instead.
    if (text.toUtf8() == data)
        write(kPanelToggleShortcutDataKey, text);
    else
        write(kPanelToggleShortcutDataKey, data);
    if (before != data)
        emit panelToggleShortcutDataChanged(data);
}

UserPreferences::LANPriority UserPreferences::lanPriority() const
{
    // An unknown or invalid stored text reads as lanFirst.
    return lanPriorityFromRawValue(lanPriorityRawValue()).value_or(LANPriority::lanFirst);
}

void UserPreferences::setLanPriority(LANPriority priority) { setLanPriorityRawValue(rawValue(priority)); }

std::optional<UserPreferences::FlashStyle> UserPreferences::flashStyle() const
{
    // Unlike lanPriority there is no fallback here: an unknown stored text gives no value, while
    // an absent key gives siri through the default text.
    return flashStyleFromRawValue(flashStyleRawValue());
}

void UserPreferences::setFlashStyle(FlashStyle style) { setFlashStyleRawValue(rawValue(style)); }

KeyboardShortcutConfig UserPreferences::panelToggleShortcut() const
{
    const QByteArray data = panelToggleShortcutData();
    // Empty data covers both an absent key and a value of the wrong type, and each gives
    // Command+Shift+P.
    if (data.isEmpty())
        return KeyboardShortcutConfig::defaultPanelShortcut();
    const auto decoded = KeyboardShortcutConfig::fromJson(data);
    // Bad JSON or out-of-range members fall back to the default and are logged once.
    if (!decoded) {
        noteInvalid(kPanelToggleShortcutDataKey);
        return KeyboardShortcutConfig::defaultPanelShortcut();
    }
    return *decoded;
}

void UserPreferences::setPanelToggleShortcut(const KeyboardShortcutConfig& shortcut)
{
    const auto data = shortcut.toJson();
    // Modifier bits beyond a JSON integer leave the setting untouched and emit nothing.
    if (!data)
        return;
    setPanelToggleShortcutData(*data);
    // Emitted for every stored shortcut, even when the bytes did not change, unlike
    // panelToggleShortcutDataChanged.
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
    // Scans allLANPriorities, so a priority missing from that list never decodes.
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
