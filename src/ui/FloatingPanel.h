#pragma once
// The window of the floating friends panel: a frameless 100 x 100 window above every other
// window on every workspace, movable by dragging, holding a FloatingView with its own view
// models. Its top-left corner sits 150 px left of the primary screen's right edge and 100 px
// below its top (the screen's origin added, for layouts of several screens). Closing it
// deletes it; every showing makes a new one.
#include <QRect>
#include <QWidget>

#include <optional>

class FloatingPanelModel;
class FloatingView;

class FloatingPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 100;

    // model: owned from now on.
    explicit FloatingPanel(FloatingPanelModel* model, QWidget* parent = nullptr);

    FloatingView* view() const { return m_view; }
    FloatingPanelModel* model() const { return m_model; }
    // Whether the round shape is cut by a shape mask (no compositor blends the corners).
    bool usesShapeMask() const { return !mask().isEmpty(); }

    // Where the top-left corner goes on a screen of this geometry; (250, 200) without one.
    static QPoint placement(const std::optional<QRect>& screen);

    // Shows the panel, gives it the keyboard focus and brings it to the front; the position
    // is set again on the next turn of the event loop.
    void present();
    void positionFloatingPanel();

signals:
    // The context menu's "Quit".
    void quitRequested();

private:
    FloatingPanelModel* m_model;
    FloatingView* m_view;
};
