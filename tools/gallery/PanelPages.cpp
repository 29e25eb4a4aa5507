// Pages of the panel: the main screen's header, tabs and friends list, and the composer.
#include "Gallery.h"

#include "cloud/MessagesViewModel.h"
#include "lan/LANPeerRegistry.h"
#include "model/UserPreferences.h"
#include "ui/FriendRowView.h"
#include "ui/FriendsListView.h"
#include "ui/MenuHeaderView.h"
#include "ui/MessageSelectionView.h"
#include "ui/PanelStyle.h"

#include <QApplication>
#include <QEnterEvent>
#include <QLineEdit>
#include <QPainter>
#include <QTemporaryDir>
#include <QVariantAnimation>
#include <QVBoxLayout>

namespace {

// id and userId are both uid. readAt is now and lastPing is ageSeconds earlier, so 300 gives a
// ping five minutes before the moment of reading.
Friend galleryFriend(const QString& name, const QString& uid, std::optional<QString> status, qint64 ageSeconds,
                     bool dnd = false)
{
    Friend f;
    f.id = uid;
    f.name = name;
    f.userId = uid;
    f.status = std::move(status);
    f.readAt = QDateTime::currentDateTimeUtc();
    // readAt is dereferenced through -> because it was just assigned above; lastPing is measured
    // from the same instant.
    f.lastPing = f.readAt->addSecs(-ageSeconds);
    f.isDND = dnd;
    return f;
}

QList<Friend> sampleFriends()
{
    // The sample mixes statuses, one friend with no status, one in do-not-disturb, a lowercase
    // name and an accented name. The second entry is the one movingRows removes.
    return {galleryFriend("Ada Lovelace", "u-ada", QString("online"), 2),
            galleryFriend("bob", "u-bob", std::nullopt, 40),
            galleryFriend("Chen Wei", "u-chen", QString("online"), 300),
            galleryFriend("Dana", "u-dana", QString("away"), 3, true),
            galleryFriend("Émile Zola", "u-emile", QString("offline"), 3)};
}

// The panel background under whatever the page holds.
class PanelPage : public QWidget {
public:
    PanelPage()
    {
        // A fixed panel size with zero margins and spacing lets the children fill the page edge to
        // edge.
        setFixedSize(280, 400);
        layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    // The layout is created with this as its parent, so the page owns it and every widget added to
    // it.
    QVBoxLayout* layout;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), panelstyle::background()); }
};

// Settings in a private file, and a registry in which Chen is a friend on the local network.
struct PanelWorld {
    QTemporaryDir dir;
    // dir is declared before prefs and is therefore built first, so the settings file path inside
    // it exists when prefs is constructed. Each page gets its own empty settings.
    UserPreferences prefs{dir.filePath("brelvo.ini")};
    LANPeerRegistry peers{nullptr};
    PanelWorld()
    {
        LANPeer chen;
        chen.id = chen.userId = QStringLiteral("u-chen");
        // The friend ids are set before updatePeers so the added peer is matched as a friend on
        // the local network.
        peers.setFriendUserIds({QStringLiteral("u-chen")});
        peers.updatePeers({{chen.userId, chen}});
    }
};

void mainScreen(const QString& name, gallery::Appearance appearance, const QList<Friend>& friends,
                const QString& search, bool dnd, int requests, int pings)
{
    PanelWorld world;
    world.prefs.setDndEnabled(dnd);
    PanelPage page;
    auto* header = new MenuHeaderView(&world.prefs, nullptr, &page);
    header->setUserName(QStringLiteral("Ann Example"));
    // Counts of 0 friends would pulse; the page shows the button at rest.
    header->setCounts(requests, pings, int(friends.size()) + 1);
    auto* list = new FriendsListView(&world.prefs, &world.peers, nullptr, &page);
    list->setFriends(friends);
    list->searchField()->setText(search);
    page.layout->addWidget(header);
    page.layout->addWidget(new PanelDivider(&page));
    // Stretch factor 1 gives the list all the height left below the header and divider.
    page.layout->addWidget(list, 1);
    page.show();
    gallery::advance(100);
    gallery::saveWidget(&page, name, appearance);
}

// The friends tab half-way through a change: Bob leaves (his row fading where it was) and the
// rows below move up; Frida arrives at the end, fading in.
void movingRows(const QString& name, gallery::Appearance appearance)
{
    PanelWorld world;
    PanelPage page;
    auto* list = new FriendsListView(&world.prefs, &world.peers, nullptr, &page);
    QList<Friend> friends = sampleFriends();
    list->setFriends(friends);
    page.layout->addWidget(list, 1);
    page.show();
    // 300 ms lets the first set of rows settle before the change starts.
    gallery::advance(300);
    // removeAt(1) drops the second sample friend, and the appended friend lands at the end of the
    // list.
    friends.removeAt(1);
    friends << galleryFriend("Frida", "u-frida", QString("online"), 1);
    list->setFriends(friends);
    list->rowsAnimation()->pause();
    // The rows animation is paused and pinned 100 ms in, so the leaving, moving and arriving rows
    // are all caught mid-way.
    list->rowsAnimation()->setCurrentTime(100);
    gallery::saveWidget(&page, name, appearance);
}

void hover(QWidget* w)
{
    // Sending a QEnterEvent directly puts the widget in its hover state without a real cursor. The
    // three points are the local, window and screen positions.
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(w, &enter);
}

} // namespace

GALLERY_PAGE(panel_friends)
{
    mainScreen("panel-friends", appearance, sampleFriends(), {}, false, 3, 12);
}

GALLERY_PAGE(panel_friends_dnd)
{
    mainScreen("panel-friends-dnd", appearance, sampleFriends(), {}, true, 120, 0);
}

GALLERY_PAGE(panel_friends_search)
{
    mainScreen("panel-friends-search", appearance, sampleFriends(), QStringLiteral("an"), false, 0, 2);
}

GALLERY_PAGE(panel_friends_no_results)
{
    mainScreen("panel-friends-no-results", appearance, sampleFriends(), QStringLiteral("zed "), false, 0, 0);
}

GALLERY_PAGE(panel_friends_empty)
{
    mainScreen("panel-friends-empty", appearance, {}, {}, false, 0, 0);
}

GALLERY_PAGE(panel_friends_moving)
{
    movingRows("panel-friends-moving", appearance);
}

GALLERY_PAGE(friend_row_hover)
{
    PanelWorld world;
    PanelPage page;
    page.setFixedSize(280, 84);
    page.layout->setContentsMargins(8, 8, 8, 8);
    auto* row = new FriendRowView(galleryFriend("Chen Wei", "u-chen", QString("online"), 1), &world.prefs,
                                  &world.peers, nullptr, &page);
    page.layout->addWidget(row);
    page.show();
    hover(row);
    gallery::advance(200);
    gallery::saveWidget(&page, "friend-row-hover", appearance);
}

GALLERY_PAGE(composer)
{
    PanelPage page;
    auto* view = new MessageSelectionView(galleryFriend("Ada Lovelace", "u-ada", QString("online"), 1),
                                          MessagesViewModel::defaultPredefinedMessages(), &page);
    page.layout->addWidget(view);
    page.show();
    gallery::advance(100);
    // Hovers the second message row, which assumes at least two predefined messages. The 700 ms
    // afterwards lets the hover effect finish before the capture.
    hover(view->rows()[1]);
    gallery::advance(700);
    gallery::saveWidget(&page, "composer", appearance);
}

GALLERY_PAGE(composer_custom)
{
    PanelPage page;
    auto* view = new MessageSelectionView(galleryFriend("A friend with a rather long display name", "u-x",
                                                        QString("online"), 1),
                                          MessagesViewModel::defaultPredefinedMessages(), &page);
    page.layout->addWidget(view);
    page.show();
    // The custom field is expanded before text is set, and 100 ms of events let the expansion lay
    // out before saving.
    view->expandCustom();
    view->customField()->setText(QStringLiteral("Lunch at noon?"));
    gallery::advance(100);
    gallery::saveWidget(&page, "composer-custom", appearance);
}
