// The door-knock sound: played to its end on a private null sink, replaced by a second
// knock, and silent (without crashing) when something is missing.
#include "arrival/AudioManager.h"
#include "platform/log/Log.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QMediaDevices>
#include <QAudioDevice>
#include <QPointer>
#include <QProcess>
#include <QSoundEffect>
#include <QTemporaryDir>

namespace {

// Sends log lines into a list for as long as the object lives. The destructor installs an empty
// sink, so later logging does not write into a destroyed list.
struct LogCapture {
    LogCapture() { setLogSink([this](const QString& l) { lines << l; }); }
    ~LogCapture() { setLogSink({}); }
    QStringList lines;
};

bool haveAudioServer()
{
    // Only a server started by the with-pulse helper counts, recognised by the prefix of its
    // socket path; the playback tests skip without it.
    return qEnvironmentVariable("PULSE_SERVER").startsWith(QStringLiteral("unix:/tmp/brelvo-pulse"));
}

int sinkInputs()
{
    QProcess p;
    p.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")});
    p.waitForFinished(5000);
    // The short listing prints one line per sink input, so the count is the number of open
    // streams; it is 0 when pactl fails or times out and prints nothing.
    return int(p.readAllStandardOutput().count('\n'));
}

TEST(DoorKnock, IsOurOwnShortWav)
{
    QFile f(QStringLiteral(":/sounds/door_knock_1.wav"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // 44 bytes is the length of a canonical WAV header: RIFF at offset 0 and WAVE at offset 8.
    const QByteArray head = f.read(44);
    EXPECT_TRUE(head.startsWith("RIFF"));
    EXPECT_EQ(head.mid(8, 4), QByteArray("WAVE"));
}

TEST(DoorKnock, PlaysToItsEndOnANullSink)
{
    if (!haveAudioServer())
        GTEST_SKIP() << "needs tests/support/with-pulse";
    ASSERT_FALSE(QMediaDevices::defaultAudioOutput().isNull());
    LogCapture log;
    AudioManager audio;
    EXPECT_EQ(audio.player(), nullptr);
    audio.playDoorKnock();
    ASSERT_TRUE(testutil::waitUntil([&] { return audio.player() && audio.player()->isPlaying(); }));
    QElapsedTimer clock;
    clock.start();
    bool streamSeen = false;
    ASSERT_TRUE(testutil::waitUntil([&] {
        // Sampled while the sound plays, because its stream leaves the server's list once playback
        // ends.
        streamSeen = streamSeen || sinkInputs() > 0;
        return !audio.player()->isPlaying();
    }, 5000));
    EXPECT_TRUE(streamSeen) << "the sound reached the server";
    // The recording is 0.71 s long: it was not cut short.
    EXPECT_GE(clock.elapsed(), 550);
    // Ready at the end shows that the sound loaded and finished, rather than failing.
    EXPECT_EQ(audio.player()->status(), QSoundEffect::Ready);
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('\n').toStdString();
}

TEST(DoorKnock, SecondKnockReplacesThePlayer)
{
    if (!haveAudioServer())
        GTEST_SKIP() << "needs tests/support/with-pulse";
    AudioManager audio;
    audio.playDoorKnock();
    ASSERT_TRUE(testutil::waitUntil([&] { return audio.player() && audio.player()->isPlaying(); }));
    // A QPointer to the first player shows whether it is deleted once the second knock replaces
    // it.
    QPointer<QSoundEffect> first = audio.player();
    audio.playDoorKnock();
    ASSERT_TRUE(testutil::waitUntil([&] { return audio.player() != first.data(); }));
    EXPECT_TRUE(first.isNull()) << "the first player is let go";
    // The new player may still be playing or may already have finished and gone back to Ready.
    EXPECT_TRUE(audio.player()->isPlaying() || audio.player()->status() == QSoundEffect::Ready);
}

TEST(DoorKnock, MissingSoundIsSilentAndUnloggedBrokenSoundIsOneLine)
{
    LogCapture log;
    AudioManager missing(QStringLiteral(":/sounds/no_such_sound.wav"));
    missing.playDoorKnock();
    testutil::spin(200);
    // A resource that does not exist creates no player and logs nothing.
    EXPECT_EQ(missing.player(), nullptr);
    EXPECT_TRUE(log.lines.isEmpty());

    QTemporaryDir dir;
    const QString broken = dir.filePath(QStringLiteral("broken.wav"));
    {
        QFile f(broken);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The file starts with RIFF but holds no sound, so it is found and loading fails.
        f.write("RIFF this is not a sound at all");
    }
    AudioManager audio(broken);
    audio.playDoorKnock();
    ASSERT_TRUE(testutil::waitUntil([&] { return !log.lines.isEmpty(); }));
    testutil::spin(100);
    // The short extra spin makes sure no second line follows the first.
    EXPECT_EQ(log.lines.size(), 1);
    EXPECT_EQ(audio.player(), nullptr) << "nothing replaced the previous (empty) player";
}

TEST(DoorKnock, NoAudioServerIsSilence)
{
    // Run without with-pulse and with no server reachable: nothing may crash.
    AudioManager audio;
    // Knocks in quick succession, then one more after a pause, all with no server reachable.
    for (int i = 0; i < 3; ++i)
        audio.playDoorKnock();
    testutil::spin(1500);
    audio.playDoorKnock();
    testutil::spin(200);
    SUCCEED();
}

} // namespace
