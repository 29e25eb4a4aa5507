#include "ui/SettingsView.h"

#include "cloud/SettingsViewModel.h"
#include "ui/Appearance.h"
#include "ui/FlashSettingsView.h"
#include "ui/LANSettingsView.h"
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
    QSize sizeHint() const override { return QSize(200, fontMetrics().height() + 24); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (isDown())
            p.setOpacity(0.6);
        p.setPen(QPen(style::withOpacity(style::red(), 0.5), 1));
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
    auto* symbol = new panel::SymbolView(icon, 18, &style::blue);
    symbol->setFixedWidth(28);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 12, 14, 12);
    row->setSpacing(14);
    row->addWidget(symbol);
    row->addWidget(m_title, 1);
    row->addWidget(new panel::SymbolView(QStringLiteral("chevron.right"), 12, [] {
        return style::withOpacity(style::gray(), appearance::isDark() ? 0.6 : 0.5);
    }));
}

TestFlashButton::TestFlashButton(QWidget* parent) : QAbstractButton(parent)
{
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setToolTip(QStringLiteral("Test Flash (right-click for effects)"));
    connect(this, &QAbstractButton::clicked, this, [this] { emit testFlash(PingEffect::none); });
}

QColor TestFlashButton::symbolColor() const
{
    if (m_hovered)
        return style::yellow();
    return appearance::isDark() ? QColor(255, 255, 255, 153) : QColor(0, 0, 0, 128);
}

QMenu* TestFlashButton::makeMenu()
{
    auto* menu = new QMenu(this);
    const QColor tint = style::primaryText();
    connect(menu->addAction(Symbols::icon(QStringLiteral("circle"), tint), QStringLiteral("No Effect")),
            &QAction::triggered, this, [this] { emit testFlash(PingEffect::none); });
    menu->addSeparator();
    for (PingEffect e : PingEffects::menuEffects()) {
        QAction* a = menu->addAction(Symbols::icon(PingEffects::symbolName(e), tint), PingEffects::displayName(e));
        a->setData(PingEffects::rawValue(e));
        connect(a, &QAction::triggered, this, [this, e] { emit testFlash(e); });
    }
    return menu;
}

void TestFlashButton::enterEvent(QEnterEvent* e)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(e);
}

void TestFlashButton::leaveEvent(QEvent* e)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(e);
}

void TestFlashButton::contextMenuEvent(QContextMenuEvent* e)
{
    QMenu* menu = makeMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(e->globalPos());
}

void TestFlashButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (isDown())
        p.setOpacity(0.6);
    const qreal s = 16;
    const QPointF c = QRectF(rect()).center();
    Symbols::paint(&p, QRectF(c.x() - s / 2, c.y() - s / 2, s, s), QStringLiteral("bolt.fill"), symbolColor());
}

SettingsView::SettingsView(Environment env, QWidget* parent)
    : QWidget(parent)
    , m_settings(env.settings)
    , m_bolt(new TestFlashButton)
    , m_header(new panel::ScreenHeader(QStringLiteral("Settings"), [this] { emit backPressed(); }, m_bolt))
    , m_account(new SettingsRow(QStringLiteral("person.circle"), QStringLiteral("Account")))
    , m_updates(new SettingsRow(QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("Check for Updates")))
    , m_launchCard(new panel::RoundedBox(8, &panel::cardFill))
    , m_launch(new panel::SwitchRow(QStringLiteral("Launch at Login"), QStringLiteral("Start Brelvo when you log in")))
    , m_flash(new FlashSettingsView(env.preferences))
    , m_lan(new LANSettingsView(env.preferences, env.lanService, env.peerRegistry))
    , m_signOut(new SignOutButton)
{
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
    col->addStretch(1);
    col->addWidget(m_signOut);
    m_scroll = panel::makeScrollArea(content);

    auto* screen = new QVBoxLayout(this);
    screen->setContentsMargins(0, 0, 0, 0);
    screen->setSpacing(0);
    screen->addWidget(m_header);
    screen->addWidget(new panel::Divider);
    screen->addWidget(m_scroll, 1);

    connect(m_bolt, &TestFlashButton::testFlash, this, &SettingsView::testFlashPressed);
    connect(m_account, &panel::HoverRow::clicked, this, &SettingsView::accountPressed);
    connect(m_updates, &panel::HoverRow::clicked, this, [this] {
        if (m_settings)
            m_settings->checkForUpdates();
    });
    connect(m_launch, &QAbstractButton::clicked, this, [this](bool on) {
        if (m_settings)
            m_settings->setLaunchAtLogin(on);
        refreshLaunchAtLogin();
    });
    connect(m_signOut, &QAbstractButton::clicked, this, [this] {
        if (m_settings)
            m_settings->signOut();
    });
    if (m_settings)
        connect(m_settings, &SettingsViewModel::launchAtLoginChanged, this, &SettingsView::refreshLaunchAtLogin);
    refreshLaunchAtLogin();
}

void SettingsView::refreshLaunchAtLogin()
{
    m_launch->setChecked(m_settings && m_settings->launchAtLogin());
}

void SettingsView::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), panel::screenBackground());
}
