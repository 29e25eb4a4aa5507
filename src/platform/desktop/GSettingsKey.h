#pragma once
// One key of an installed GSettings schema, read and followed inside this process (no helper
// program): a change made by any program arrives through changed(). The notification comes
// through GLib's main context, which Qt's event loop runs on the main thread.
#include <QObject>
#include <QString>

#include <memory>

struct _GSettings;

class GSettingsKey : public QObject {
    Q_OBJECT
public:
    // type: the key's GVariant type ("s" for strings and enums, "b" for switches). Null when the
    // schema is not installed, has no such key or the key has another type.
    static std::unique_ptr<GSettingsKey> open(const QString& schema, const QString& key,
                                              const char* type);
    ~GSettingsKey() override;

    QString string() const;
    bool boolean() const;

signals:
    void changed();

private:
    GSettingsKey(_GSettings* settings, QByteArray key);

    _GSettings* m_settings;
    QByteArray m_key;
};
