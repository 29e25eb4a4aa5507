#pragma once
// Vector animations (Lottie JSON) played with rlottie. Animation data comes only from the
// application's own resources (":/animations/<name>.json").
#include <QHash>
#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>

namespace rlottie {
class Animation;
}

// One loaded animation: its own renderer over a composition shared through the cache.
class LottieAnimation {
public:
    explicit LottieAnimation(std::unique_ptr<rlottie::Animation> animation);
    ~LottieAnimation();

    double frameRate() const;
    int totalFrames() const;
    double duration() const; // seconds
    QSize size() const;      // the composition's own size
    // Draws frame into image (ARGB32 premultiplied), scaled to fit and centred.
    void render(int frame, QImage& image);

private:
    std::unique_ptr<rlottie::Animation> m_animation;
};

// The one shared cache of animation data, keyed by resource name.
class LottieAnimationCache {
public:
    static LottieAnimationCache& shared();
    // A new player of the named animation, or nullptr when there is no such resource or it
    // does not parse. Compositions are parsed once and shared by every player.
    std::unique_ptr<LottieAnimation> animation(const QString& name);

private:
    QHash<QString, QByteArray> m_data;
};

// Plays one animation, filling the widget (aspect kept, centred). Takes no mouse input: clicks
// go to the widget beneath. An empty animation draws nothing. It keeps no clock of its own:
// whoever shows it advances it once per displayed frame with the time since play().
class LottieAnimationView : public QWidget {
    Q_OBJECT
public:
    enum class LoopMode { playOnce, loop };

    LottieAnimationView(std::unique_ptr<LottieAnimation> animation, QWidget* parent = nullptr);
    ~LottieAnimationView() override;

    void play(LoopMode mode);
    void stop();
    bool isPlaying() const { return m_playing; }
    // Moves a playing animation to the frame at seconds after play() and repaints when that
    // frame differs from the one shown; true when it does. A play-once animation stops on
    // its last frame.
    bool advanceTo(double seconds);
    bool hasAnimation() const { return m_animation != nullptr; }
    LoopMode loopMode() const { return m_mode; }
    // The frame shown now.
    int currentFrame() const { return m_frame; }
    // Shows the frame at the given time of the animation and stops the clock there.
    void showTime(double seconds);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int frameAt(double seconds) const;

    std::unique_ptr<LottieAnimation> m_animation;
    LoopMode m_mode = LoopMode::playOnce;
    bool m_playing = false;
    int m_frame = -1;
    int m_rendered = -1;
    QImage m_image;
};
