#include "arrival/AudioManager.h"

#include "platform/log/Log.h"

#include <QFile>
#include <QSoundEffect>
#include <QUrl>

AudioManager::AudioManager(QString soundFile, QObject* parent)
    : QObject(parent), m_soundFile(std::move(soundFile))
{
}

AudioManager::~AudioManager() = default;

void AudioManager::playDoorKnock()
{
    if (!QFile::exists(m_soundFile))
        return;
    const QUrl url = m_soundFile.startsWith(QLatin1Char(':'))
        ? QUrl(QStringLiteral("qrc") + m_soundFile)
        : QUrl::fromLocalFile(m_soundFile);

    // The sound loads asynchronously; it replaces the current player only once it loaded.
    auto effect = std::make_unique<QSoundEffect>();
    QSoundEffect* raw = effect.get();
    m_loading = std::move(effect);
    const auto settle = [this, raw] {
        if (m_loading.get() != raw)
            return;
        switch (raw->status()) {
        case QSoundEffect::Ready:
            m_player = std::move(m_loading);
            m_player->play();
            emit playerStarted(raw);
            break;
        case QSoundEffect::Error:
            logLine(QStringLiteral("The sound file %1 could not be played").arg(m_soundFile));
            m_loading.release()->deleteLater(); // may be inside its own signal
            break;
        default:
            break;
        }
    };
    connect(raw, &QSoundEffect::statusChanged, this, settle);
    raw->setSource(url);
    settle(); // a sound that was loaded before is ready at once
}
