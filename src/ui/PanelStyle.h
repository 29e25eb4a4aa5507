#pragma once
// The panel's shared colours (per appearance) and its one-pixel divider.
#include <QColor>
#include <QWidget>

#include <functional>

class QVariantAnimation;

namespace panelstyle {

// Screen background: black (dark), white 0.98 (light).
QColor background();
// Dividers under headers: white 10 % (dark), black 10 % (light).
QColor divider();
// Hover fill of rows and tiles: white 12 % (dark), black 6 % (light).
QColor hoverFill();
// White at `darkOpacity` in dark appearance, black at `lightOpacity` in light.
QColor tint(qreal darkOpacity, qreal lightOpacity);
// Muted symbol colour of header buttons: white 60 % (dark), black 50 % (light).
QColor mutedSymbol();
// Gray at 60 % (dark) or 50 % (light).
QColor mutedGray();

// Text from other people is cut to this many characters where it is drawn.
constexpr int kMaxShownTextLength = 120;
// `text` cut to kMaxShownTextLength characters (an ellipsis marks the cut).
QString capped(const QString& text);

// Fades `w` in over `ms` with an ease-in-out curve; afterwards it is drawn directly again.
void fadeIn(QWidget* w, int ms);
// Fades `w` out over `ms` and then hides it (a fadeIn before the end keeps it).
void fadeOut(QWidget* w, int ms);

// A hover animation of `ms` with an ease-in-out curve, owned by `owner`: each step hands its
// value (0 plain .. 1 hovered) to `apply`.
QVariantAnimation* hoverAnimation(QObject* owner, int ms, std::function<void(double)> apply);
// Runs `anim` again from `from` to `to`.
void animateTo(QVariantAnimation* anim, double from, double to);

} // namespace panelstyle

// A full-width line of one pixel in the divider colour.
class PanelDivider : public QWidget {
    Q_OBJECT
public:
    explicit PanelDivider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};
