/*
 * Assembles the settings screen on top of SecondaryScreen: the header gets the test-flash bolt,
 * and the body gets a scroll area. The scroll area's column stacks the two rows, the
 * launch-at-login card, the flash and local-network cards, a stretch and the sign-out button.
 * Clicks are either re-emitted as this view's signals or passed to the settings view model. That
 * model is held through a QPointer, so each call is skipped once it is gone. The launch-at-login
 * switch is always read back from the model, never left at the clicked value.
 */
#include "ui/SettingsView.h"

#include "cloud/SettingsViewModel.h"
#include "ui/Appearance.h"
#include "ui/FlashSettingsView.h"
#include "ui/EffectMenu.h"
#include "ui/LANSettingsView.h"
#include "ui/PanelStyle.h"
#include "ui/Style.h"
#include "ui/Symbols.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// "Sign Out": red text in a red outline, the whole rectangle its hit area.
class SignOutButton : public QAbstractButton {
public:
    SignOutButton()
    {
        setText(QStringLiteral("Sign Out"));
        setFont(style::systemFont(14, QFont::DemiBold));
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // Width 200 is only the preferred size; the Expanding policy lets the layout stretch it across
    // the column. Height is one line of text plus 12 pixels above and below.
    QSize sizeHint() const override { return QSize(200, fontMetrics().height() + 24); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Pressed state dims outline and text together.
        if (isDown())
            p.setOpacity(0.6);
        p.setPen(QPen(style::withOpacity(style::red(), 0.5), 1));
        // Inset by half a pixel so the 1-pixel outline falls on whole pixels instead of being
        // split across two and blurred.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        p.setPen(style::red());
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

} // namespace

SettingsRow::SettingsRow(const QString& icon, const QString& title, QWidget* parent)
    : panel::HoverRow(8, 120, parent), m_icon(icon), m_title(new panel::TextLabel(title, 14, QFont::Medium))
{
    setCursor(Qt::PointingHandCursor);
    makeActivatable(title);
    auto* symbol = new panel::SymbolView(icon, 18, &style::blue);
    // A fixed width keeps every row's title aligned whatever the symbol's own width.
    symbol->setFixedWidth(28);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(14);
    row->addWidget(symbol);
    row->addWidget(m_title, 1);
    // The chevron's colour is passed as a function rather than a colour, picking 0.6 opacity in
    // dark appearance and 0.5 in light.
    row->addWidget(new panel::SymbolView(QStringLiteral("chevron.right"), 12, [] {
        return style::withOpacity(style::gray(), appearance::isDark() ? 0.6 : 0.5);
    }));
}

TestFlashButton::TestFlashButton(QWidget* parent)
    : SymbolButton(QStringLiteral("bolt.fill"), 14,
                   [](bool hovered) { return hovered ? style::yellow() : panelstyle::mutedSymbol(); }, parent)
{
    setToolTip(QStringLiteral("Test Flash (right-click for effects)"));
    setAccessibleName(QStringLiteral("Test Flash"));
    // A plain click always tests with no effect; the other effects come only from the context
    // menu.
    connect(this, &QAbstractButton::clicked, this, [this] { emit testFlash(PingEffect::none); });
}

QMenu* TestFlashButton::makeMenu()
{
    // The effect entries come from effectmenu::make; "No Effect" and a separator are then inserted
    // before its first action. If the menu were empty, value(0) gives null and insertAction
    // appends instead.
    QMenu* menu = effectmenu::make(this, [this](PingEffect e) { emit testFlash(e); });
    QAction* first = menu->actions().value(0);
    auto* none = new QAction(Symbols::icon(QStringLiteral("circle"), style::primaryText()), QStringLiteral("No Effect"), menu);
    connect(none, &QAction::triggered, this, [this] { emit testFlash(PingEffect::none); });
    menu->insertAction(first, none);
    menu->insertSeparator(first);
    return menu;
}

void TestFlashButton::contextMenuEvent(QContextMenuEvent* e)
{
    QMenu* menu = makeMenu();
    // A new menu is built for each right-click; WA_DeleteOnClose frees it once dismissed, and
    // popup() returns at once rather than blocking like exec().
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(e->globalPos());
}

SettingsView::SettingsView(Environment env, QWidget* parent)
    : SecondaryScreen(QStringLiteral("Settings"), parent)
    , m_settings(env.settings)
    , m_bolt(new TestFlashButton)
    , m_account(new SettingsRow(QStringLiteral("person.circle"), QStringLiteral("Account")))
    , m_updates(new SettingsRow(QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("Check for Updates")))
    , m_launchCard(new panel::RoundedBox(8, &panel::cardFill))
    , m_launch(new panel::SwitchRow(QStringLiteral("Launch at Login"), QStringLiteral("Start Brelvo when you log in")))
    , m_flash(new FlashSettingsView(env.preferences))
    , m_lan(new LANSettingsView(env.preferences, env.lanService, env.peerRegistry))
    , m_signOut(new SignOutButton)
{
    // The switch sits in a rounded card with 12 pixels of padding on each side.
    auto* launchBox = new QVBoxLayout(m_launchCard);
    launchBox->setContentsMargins(12, 12, 12, 12);
    launchBox->addWidget(m_launch);

    auto* content = new QWidget;
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(16, 16, 16, 16);
    col->setSpacing(16);
    col->addWidget(m_account);
    col->addWidget(m_updates);
    col->addWidget(m_launchCard);
    col->addWidget(m_flash);
    col->addWidget(m_lan);
    // The stretch takes any extra height the column is given, keeping Sign Out at the bottom.
    col->addStretch(1);
    col->addWidget(m_signOut);
    m_scroll = panel::makeScrollArea(content);

    addHeaderWidget(m_bolt);
    body()->addWidget(m_scroll, 1);

    connect(m_bolt, &TestFlashButton::testFlash, this, &SettingsView::testFlashPressed);
    connect(m_account, &panel::HoverRow::clicked, this, &SettingsView::accountPressed);
    connect(m_updates, &panel::HoverRow::clicked, this, [this] {
        if (m_settings)
            m_settings->checkForUpdates();
    });
    // After asking the model, the switch is re-read from it, so a value the model did not take
    // snaps back to the model's state.
    connect(m_launch, &QAbstractButton::clicked, this, [this](bool on) {
        if (m_settings)
            m_settings->setLaunchAtLogin(on);
        refreshLaunchAtLogin();
    });
    connect(m_signOut, &QAbstractButton::clicked, this, [this] {
        if (m_settings)
            m_settings->signOut();
    });
    // With no model the change signal is never connected and the switch stays off.
    if (m_settings)
        connect(m_settings, &SettingsViewModel::launchAtLoginChanged, this, &SettingsView::refreshLaunchAtLogin);
    refreshLaunchAtLogin();
}

void SettingsView::refreshLaunchAtLogin()
{
    // Unchecked whenever the model is missing or has been destroyed.
    m_launch->setChecked(m_settings && m_settings->launchAtLogin());
}
