#pragma once
// The settings screen: header with back and the test-flash bolt (its context menu picks an
// effect), the "Account" and "Check for Updates" rows, the launch-at-login switch, the
// flash-style and local-network cards, and "Sign Out". Navigation and the test flash are
// signals for the panel root; the rest goes through the settings view model.
#include "model/PingEffect.h"
#include "ui/PanelKit.h"
#include "ui/SecondaryScreen.h"
#include "ui/SymbolButton.h"

#include <QPointer>

class FlashSettingsView;
class LANPeerRegistry;
class LANServiceManager;
class LANSettingsView;
class QMenu;
class QScrollArea;
class SettingsViewModel;
class UserPreferences;

// A tappable row: a blue symbol, the title and a chevron.
class SettingsRow : public panel::HoverRow {
    Q_OBJECT
public:
    SettingsRow(const QString& icon, const QString& title, QWidget* parent = nullptr);
    const QString& icon() const { return m_icon; }
    panel::TextLabel* titleLabel() const { return m_title; }

private:
    QString m_icon;
    panel::TextLabel* m_title;
};

// The bolt: yellow while hovered; a click tests with no effect, its context menu with any.
class TestFlashButton : public SymbolButton {
    Q_OBJECT
public:
    explicit TestFlashButton(QWidget* parent = nullptr);
    // The context menu as it is shown (built afresh each time).
    QMenu* makeMenu();

signals:
    void testFlash(PingEffect effect);

protected:
    void contextMenuEvent(QContextMenuEvent* e) override;
};

class SettingsView : public SecondaryScreen {
    Q_OBJECT
public:
    // Everything must outlive the screen.
    struct Environment {
        SettingsViewModel* settings = nullptr;
        UserPreferences* preferences = nullptr;
        LANServiceManager* lanService = nullptr;
        LANPeerRegistry* peerRegistry = nullptr;
    };

    explicit SettingsView(Environment env, QWidget* parent = nullptr);

    TestFlashButton* testFlashButton() const { return m_bolt; }
    SettingsRow* accountRow() const { return m_account; }
    SettingsRow* updatesRow() const { return m_updates; }
    panel::SwitchRow* launchAtLoginSwitch() const { return m_launch; }
    LANSettingsView* lanSettings() const { return m_lan; }
    QAbstractButton* signOutButton() const { return m_signOut; }
    QScrollArea* scrollArea() const { return m_scroll; }

signals:
    void accountPressed();
    void testFlashPressed(PingEffect effect);

private:
    void refreshLaunchAtLogin();

    QPointer<SettingsViewModel> m_settings;
    TestFlashButton* m_bolt;
    SettingsRow* m_account;
    SettingsRow* m_updates;
    panel::RoundedBox* m_launchCard;
    panel::SwitchRow* m_launch;
    FlashSettingsView* m_flash;
    LANSettingsView* m_lan;
    QAbstractButton* m_signOut;
    QScrollArea* m_scroll;
};
