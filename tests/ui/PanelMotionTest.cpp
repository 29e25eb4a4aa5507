// The panel's motion: the idle panel that nothing wakes once its animations have ended.
#include "PanelFixture.h"

#include "support/TestUtil.h"
#include "ui/FriendRowView.h"
#include "ui/FriendsListView.h"
#include "ui/GlassBackButton.h"
#include "ui/MenuHeaderView.h"
#include "ui/PanelStyle.h"
#include "ui/PingsListView.h"
#include "ui/SettingsView.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVariantAnimation>

namespace {

using Kind = AppMenuScreen::Kind;
using testutil::waitUntil;

class PanelMotion : public PanelFixture {};

// ---- the idle panel ---------------------------------------------------------------------

// Once its animations have ended the idle panel is not woken: no timer fires for anything in
// it, and nothing of it repaints.
TEST_F(PanelMotion, TheIdlePanelIsNotWoken)
{
    addFriend(bobUser.uid, {{"name", "Bob"}});
    AppMenu* m = shownMenu();
    ASSERT_TRUE(waitUntil([&] { return list() && list()->rows().size() == 1; }));
    testutil::spin(1200); // the screen's fade and the rows' ease end
    struct Counter : QObject {
        QWidget* panel = nullptr;
        int timers = 0, paints = 0;
        bool eventFilter(QObject* o, QEvent* e) override
        {
            auto* w = qobject_cast<QWidget*>(o);
            QObject* owner = o;
            while (owner && !owner->isWidgetType())
                owner = owner->parent();
            const bool ours = owner && (owner == panel || panel->isAncestorOf(static_cast<QWidget*>(owner)));
            if (ours && e->type() == QEvent::Timer)
                ++timers;
            if (ours && w && e->type() == QEvent::Paint)
                ++paints;
            return false;
        }
    } counter;
    counter.panel = m;
    qApp->installEventFilter(&counter);
    testutil::spin(1000);
    qApp->removeEventFilter(&counter);
    EXPECT_EQ(counter.timers, 0);
    EXPECT_EQ(counter.paints, 0);
}

} // namespace
