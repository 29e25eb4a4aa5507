#pragma once
// Plays the door-knock sound.
#include <QObject>
#include <QString>

#include <memory>

class QSoundEffect;

class AudioManager : public QObject {
    Q_OBJECT
public:
    // soundFile: the sound to play, a resource path (":/...") or a file path.
    explicit AudioManager(QString soundFile = QStringLiteral(":/sounds/door_knock_1.wav"),
                          QObject* parent = nullptr);
    ~AudioManager() override;

    // The player of the sound that plays now (or played last); kept so the sound lasts
    // beyond the call. nullptr until a sound has loaded.
    QSoundEffect* player() const { return m_player.get(); }

    // Plays the sound once. A missing sound is silence; a sound that cannot be decoded is
    // one log line, and the previous player stays as it was. Without an audio device the
    // sound is silent.
    virtual void playDoorKnock();

signals:
    // A player replaced the previous one and started.
    void playerStarted(QSoundEffect* player);

private:
    QString m_soundFile;
    std::unique_ptr<QSoundEffect> m_player;
    std::unique_ptr<QSoundEffect> m_loading;
};
