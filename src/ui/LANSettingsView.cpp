/*
 * Builds the local-network settings card from preferences, a service manager and a peer registry,
 * and keeps it in step with all three. refreshSettings copies the preferences into the switches,
 * picker and caption; it runs on each preference signal and after user edits. refreshStatus
 * rewrites the status rows and repaints the coloured marks; it is driven by the service and
 * registry signals kept in m_serviceConnections. User edits write a preference only when the value
 * differs, so an echoed change signal does not loop. setServices can swap the services later and
 * drops the old connections first.
 */
#include "ui/LANSettingsView.h"

#include "lan/LANPeerRegistry.h"
#include "lan/LANServiceManager.h"
#include "model/UserPreferences.h"
#include "ui/PanelStyle.h"
#include "ui/Style.h"
#include "ui/Symbols.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

using Priority = UserPreferences::LANPriority;

QString label(Priority p)
{
    switch (p) {
    case Priority::lanFirst: return QStringLiteral("LAN First");
    case Priority::firebaseOnly: return QStringLiteral("Cloud Only");
    case Priority::askEachTime: return QStringLiteral("Ask Each Time");
    }
    // Reached only for a value outside the enum's cases, which yields an empty label.
    return {};
}

// A status row: a leading mark and a secondary 10-point text.
QWidget* statusRow(QWidget* mark, QWidget* text)
{
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(mark);
    row->addWidget(text, 1);
    return w;
}

panel::RoundedBox* dot(std::function<bool()> on)
{
    // The fill is a callback, so the dot picks green or gray each time it paints; refreshStatus
    // calls update to make it repaint.
    auto* d = new panel::RoundedBox(3, [on] { return on() ? style::green() : style::gray(); });
    d->setFixedSize(6, 6);
    return d;
}

} // namespace

QString LANSettingsView::friendCountText(qsizetype count)
{
    // Zero and one have their own wording; every other count uses the plural form with the number.
    if (count == 0)
        return QStringLiteral("No friends on network");
    if (count == 1)
        return QStringLiteral("1 friend on network");
    return QStringLiteral("%1 friends on network").arg(count);
}

QString LANSettingsView::caption(int priority)
{
    // The int is cast straight to the enum, so a value matching no case falls through to an empty
    // caption.
    switch (Priority(priority)) {
    case Priority::lanFirst: return QStringLiteral("Use local network when available, fall back to cloud");
    case Priority::firebaseOnly: return QStringLiteral("Always use cloud messaging");
    case Priority::askEachTime: return QStringLiteral("Choose delivery method for each message");
    }
    return {};
}

LANSettingsView::LANSettingsView(UserPreferences* preferences, LANServiceManager* service, LANPeerRegistry* registry,
                                 QWidget* parent)
    : panel::RoundedBox(8, &panel::cardFill, parent)
    , m_preferences(preferences)
    , m_service(service)
    , m_registry(registry)
    , m_enable(new panel::SwitchRow(QStringLiteral("Enable LAN Messaging"), QStringLiteral("Send pings directly on same network")))
    , m_details(new QWidget)
    , m_priority(new panel::PickerBox)
    , m_caption(new panel::TextLabel(QString(), 10, QFont::Normal, &style::secondaryText))
    , m_indicator(new panel::SwitchRow(QStringLiteral("Show LAN indicator"), QString()))
    , m_advertisingDot(dot([this] { return m_service && m_service->isAdvertising(); }))
    , m_advertisingText(new panel::TextLabel(QString(), 10, QFont::Normal, &style::secondaryText))
    , m_advertisingReason(new panel::TextLabel(kServiceDownReason, 10, QFont::Normal, &style::secondaryText))
    , m_browsingDot(dot([this] { return m_service && m_service->isBrowsing(); }))
    , m_browsingText(new panel::TextLabel(QString(), 10, QFont::Normal, &style::secondaryText))
    , m_friendsSymbol(new panel::SymbolView(QStringLiteral("wifi"), 10, [this] {
        // Blue when the registry knows at least one friend peer, gray when it knows none or there
        // is no registry.
        return m_registry && !m_registry->friendPeers().isEmpty() ? style::blue() : style::gray();
    }))
    , m_friendsText(new panel::TextLabel(QString(), 10, QFont::Normal, &style::secondaryText))
    , m_portText(new panel::TextLabel(QString(), 10, QFont::Normal, &style::secondaryText))
    , m_refresh(new QPushButton(Symbols::icon(QStringLiteral("arrow.clockwise"), style::primaryText()),
                                QStringLiteral("Refresh")))
{
    m_caption->setMaxLines(2);
    // Each item stores the enum value as its data. refreshSettings looks that value up with
    // findData, and the activated handler reads it back.
    for (Priority p : UserPreferences::allLANPriorities())
        m_priority->addItem(label(p), int(p));
    m_priority->setFont(style::systemFont(12));
    m_refresh->setFont(style::systemFont(10));
    m_refresh->setIconSize(QSize(10, 10));
    m_refresh->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    panel::styleSmallButton(m_refresh);
    m_priority->setAccessibleName(QStringLiteral("Delivery Priority"));
    // Kept as a member so that refreshStatus can hide the whole row when there is no listener
    // port.
    m_portRow = statusRow(new panel::SymbolView(QStringLiteral("network"), 10, &style::gray), m_portText);

    auto* pickerRow = new QHBoxLayout;
    pickerRow->setSpacing(6);
    auto* pickerLabel = new panel::TextLabel(QStringLiteral("Delivery Priority"), 12);
    pickerLabel->setBuddy(m_priority); // a screen reader says the picker's label with its choice
    pickerRow->addWidget(pickerLabel);
    pickerRow->addWidget(m_priority, 1);
    auto* picker = new QVBoxLayout;
    picker->setSpacing(6);
    picker->addLayout(pickerRow);
    picker->addWidget(m_caption);

    auto* status = new QVBoxLayout;
    status->setSpacing(6);
    status->addWidget(new panel::TextLabel(QStringLiteral("Status"), 12));
    auto* advertising = new QWidget;
    auto* advertisingLines = new QVBoxLayout(advertising);
    advertisingLines->setContentsMargins(0, 0, 0, 0);
    advertisingLines->setSpacing(2);
    advertisingLines->addWidget(m_advertisingText);
    advertisingLines->addWidget(m_advertisingReason);
    m_advertisingReason->setMaxLines(2);
    status->addWidget(statusRow(m_advertisingDot, advertising));
    status->addWidget(statusRow(m_browsingDot, m_browsingText));
    status->addWidget(statusRow(m_friendsSymbol, m_friendsText));
    status->addWidget(m_portRow);

    auto* details = new QVBoxLayout(m_details);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(12);
    details->addWidget(new PanelDivider);
    details->addLayout(picker);
    details->addWidget(m_indicator);
    details->addWidget(new PanelDivider);
    details->addLayout(status);
    details->addWidget(m_refresh, 0, Qt::AlignLeft);

    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(12, 12, 12, 12);
    col->setSpacing(12);
    col->addWidget(new panel::TextLabel(QStringLiteral("Local Network"), 13, QFont::DemiBold));
    col->addWidget(m_enable);
    col->addWidget(m_details);

    // Writes only when the preference differs, then refreshes, so the details show or hide at once
    // even if no change signal arrives.
    connect(m_enable, &QAbstractButton::toggled, this, [this](bool on) {
        if (m_preferences && m_preferences->lanEnabled() != on)
            m_preferences->setLanEnabled(on);
        refreshSettings();
    });
    // There is no refresh here: when preferences exist, their showLANIndicatorChanged signal
    // brings the card back in line.
    connect(m_indicator, &QAbstractButton::toggled, this, [this](bool on) {
        if (m_preferences && m_preferences->showLANIndicator() != on)
            m_preferences->setShowLANIndicator(on);
    });
    // activated fires only on a user choice, not on the setCurrentIndex in refreshSettings, so
    // restoring the picker never writes back.
    connect(m_priority, &QComboBox::activated, this, [this](int index) {
        if (m_preferences)
            m_preferences->setLanPriority(Priority(m_priority->itemData(index).toInt()));
        refreshSettings();
    });
    connect(m_refresh, &QPushButton::clicked, this, [this] {
        if (m_service)
            m_service->refresh();
    });
    // With no preferences the card still works: LAN shows off, the priority shows lanFirst, and
    // edits change nothing.
    if (m_preferences) {
        connect(m_preferences, &UserPreferences::lanEnabledChanged, this, &LANSettingsView::refreshSettings);
        connect(m_preferences, &UserPreferences::lanPriorityRawValueChanged, this, &LANSettingsView::refreshSettings);
        connect(m_preferences, &UserPreferences::showLANIndicatorChanged, this, &LANSettingsView::refreshSettings);
    }
    // setServices wires the status signals and makes the first status refresh; refreshSettings
    // then sets the controls from the preferences.
    setServices(service, registry);
    refreshSettings();
}

LANServiceManager* LANSettingsView::service() const
{
    return m_service;
}

LANPeerRegistry* LANSettingsView::registry() const
{
    return m_registry;
}

void LANSettingsView::setServices(LANServiceManager* service, LANPeerRegistry* registry)
{
    // Old connections are cut before the pointers change, so a replaced service or registry can no
    // longer trigger refreshes.
    for (const QMetaObject::Connection& c : m_serviceConnections)
        disconnect(c);
    m_serviceConnections.clear();
    m_service = service;
    m_registry = registry;
    if (service) {
        m_serviceConnections << connect(service, &LANServiceManager::isAdvertisingChanged, this, &LANSettingsView::refreshStatus)
                             << connect(service, &LANServiceManager::isBrowsingChanged, this, &LANSettingsView::refreshStatus)
                             << connect(service, &LANServiceManager::listenerPortChanged, this, &LANSettingsView::refreshStatus)
                             << connect(service, &LANServiceManager::discoveryServiceDownChanged, this,
                                        &LANSettingsView::refreshStatus);
    }
    if (registry)
        m_serviceConnections << connect(registry, &LANPeerRegistry::friendPeersChanged, this, &LANSettingsView::refreshStatus);
    refreshStatus();
}

void LANSettingsView::refreshSettings()
{
    const bool on = m_preferences && m_preferences->lanEnabled();
    m_enable->setChecked(on);
    // The details appear only while the switch is on; because every toggle ends in
    // refreshSettings, they follow the switch at once.
    m_details->setVisible(on);
    const Priority p = m_preferences ? m_preferences->lanPriority() : Priority::lanFirst;
    // findData returns -1 for a priority with no item, which leaves the picker with no selection.
    m_priority->setCurrentIndex(m_priority->findData(int(p)));
    m_caption->setText(caption(int(p)));
    m_indicator->setChecked(m_preferences && m_preferences->showLANIndicator());
}

void LANSettingsView::refreshStatus()
{
    const bool advertising = m_service && m_service->isAdvertising();
    const bool browsing = m_service && m_service->isBrowsing();
    m_advertisingText->setText(advertising ? QStringLiteral("Discoverable") : QStringLiteral("Not discoverable"));
    // The reason line shows only when the card is not advertising and the service reports its
    // discovery service down; with no service it stays hidden.
    m_advertisingReason->setVisible(!advertising && m_service && m_service->isDiscoveryServiceDown());
    m_browsingText->setText(browsing ? QStringLiteral("Searching for friends") : QStringLiteral("Not searching"));
    m_friendsText->setText(friendCountText(m_registry ? m_registry->friendPeers().size() : 0));
    // listenerPort is optional; with no service or no port the row hides, while port 5000 shows
    // "Port 5000".
    const auto port = m_service ? m_service->listenerPort() : std::nullopt;
    m_portRow->setVisible(port.has_value());
    m_portText->setText(port ? QStringLiteral("Port %1").arg(*port) : QString());
    // The dots and the wifi symbol pick their colours when painted, so they only need a repaint
    // here.
    m_advertisingDot->update();
    m_browsingDot->update();
    m_friendsSymbol->update();
}
