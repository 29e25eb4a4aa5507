#pragma once
// The flash-style card: one tile per style (classic, then the edge style) with its preview,
// title and description; the current style's tile is marked, and choosing a tile writes the
// setting that the next flash reads.
#include "model/UserPreferences.h"
#include "ui/PanelKit.h"

#include <QPointer>

class FlashStyleOption : public panel::HoverRow {
    Q_OBJECT
public:
    FlashStyleOption(UserPreferences::FlashStyle style, QWidget* parent = nullptr);

    UserPreferences::FlashStyle style() const { return m_style; }
    // Animated: the mark moves in 0.2 s (when the tile is shown).
    void setSelected(bool selected, bool animated = false);
    bool isSelected() const { return m_selected; }
    // 0 unmarked .. 1 marked, following the animation.
    qreal selectionLevel() const { return m_level; }
    QColor fillColor() const override;
    panel::TextLabel* titleLabel() const { return m_title; }
    panel::TextLabel* descriptionLabel() const { return m_description; }
    panel::SymbolView* checkmark() const { return m_check; }

    static QString title(UserPreferences::FlashStyle style);
    static QString description(UserPreferences::FlashStyle style);

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    UserPreferences::FlashStyle m_style;
    bool m_selected = false;
    qreal m_level = 0;
    QVariantAnimation m_selectAnim;
    panel::TextLabel* m_title;
    panel::TextLabel* m_description;
    panel::SymbolView* m_check;
};

class FlashSettingsView : public panel::RoundedBox {
    Q_OBJECT
public:
    // `preferences` must outlive the card.
    explicit FlashSettingsView(UserPreferences* preferences, QWidget* parent = nullptr);

    // "classic" means classic; any other value the edge style.
    static UserPreferences::FlashStyle currentStyle(const QString& raw);

    const QList<FlashStyleOption*>& options() const { return m_options; }

private:
    void refresh();

    QPointer<UserPreferences> m_preferences;
    QList<FlashStyleOption*> m_options;
    bool m_animateNext = false;
};
