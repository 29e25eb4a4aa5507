// The floating friends panel's widgets: where the window goes on one and on several screens,
// what a bubble shows, paging, click versus drag, the context menu with its settings sheet
// and Quit, the flashing branch; and its friends from the embedded cloud.
#include "accounts/AccountsFixture.h"
#include "cloud/FloatingPanelModel.h"
#include "cloud/FriendsViewModel.h"
#include "cloud/MessagesViewModel.h"
#include "support/TestUtil.h"
#include "ui/FloatingPanel.h"
#include "ui/FloatingView.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

namespace {

// Renders off screen onto a transparent image, so pixels outside the rounded circle keep alpha 0.
QImage render(QWidget& w)
{
    QImage img(w.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    w.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

// (12,50) and similar points sit inside the circle's left side. The test for pure red later relies
// on this check failing on red.
bool isGradient(QRgb p)
{
    // Blue to purple: blue well above green, opaque.
    return qAlpha(p) == 255 && qBlue(p) > 150 && qGreen(p) < 140;
}

int whitePixels(const QImage& img, const QRect& r)
{
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb p = img.pixel(x, y);
            n += qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200;
        }
    return n;
}

// The id and userId are derived from the name, for example "id-zoe" and "u-zoe". With no avatar
// given, `avatarURL` stays empty.
Friend friendNamed(const QString& name, std::optional<QString> avatar = std::nullopt)
{
    Friend f;
    f.id = "id-" + name;
    f.userId = "u-" + name;
    f.name = name;
    f.avatarURL = avatar;
    return f;
}

TEST(FloatingPanelPlacement, CountsFromTheTopRightOfThePrimaryScreenWithItsOrigin)
{
    // The expected top-left is the screen's left edge plus its width minus 150, and its top plus
    // 100. For example, the primary at (-1440, 200), 1440 wide, gives (-1440 + 1440 - 150, 200 +
    // 100) = (-150, 300). With no screen the fixed point (250, 200) is used.
    const struct {
        const char* name;
        std::optional<QRect> screen;
        QPoint topLeft;
    } cases[] = {
        {"1440 x 900", QRect(0, 0, 1440, 900), QPoint(1290, 100)},
        {"1280 x 800", QRect(0, 0, 1280, 800), QPoint(1130, 100)},
        {"primary right of another", QRect(1920, 0, 1440, 900), QPoint(3210, 100)},
        {"primary below another", QRect(0, 1080, 1440, 900), QPoint(1290, 1180)},
        {"primary left of the origin", QRect(-1440, 200, 1440, 900), QPoint(-150, 300)},
        {"no screen", std::nullopt, QPoint(250, 200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FloatingPanel::placement(c.screen), c.topLeft);
    }
}

TEST(FloatingMainView, BubblesShowTheAvatarOrTheLetterAndTheEmptyPanelAPlaceholder)
{
    EXPECT_EQ(FloatingMainView::letterOf("zoe"), "Z");
    EXPECT_EQ(FloatingMainView::letterOf(""), "");
    // An empty address, a non-URL and a file URL are all refused as "". An https address passes
    // through unchanged.
    EXPECT_EQ(FloatingMainView::avatarAddressOf(friendNamed("a", "")), "");
    EXPECT_EQ(FloatingMainView::avatarAddressOf(friendNamed("a", "not a url")), "");
    EXPECT_EQ(FloatingMainView::avatarAddressOf(friendNamed("a", "file:///etc/passwd")), "");
    EXPECT_EQ(FloatingMainView::avatarAddressOf(friendNamed("a", "https://example.invalid/a.png")),
              "https://example.invalid/a.png");

    FloatingMainView view;
    // No friends: the gradient circle with the white symbol, round corners left clear.
    QImage img = render(view);
    EXPECT_TRUE(isGradient(img.pixel(12, 50)));
    // Pixel (2,2) lies outside the rounded circle, so it must stay fully transparent.
    EXPECT_EQ(qAlpha(img.pixel(2, 2)), 0);
    EXPECT_GT(whitePixels(img, QRect(34, 34, 32, 32)), 20);

    // A friend without an avatar: the letter on the gradient.
    view.setFriends({friendNamed("zoe", "")});
    img = render(view);
    EXPECT_TRUE(isGradient(img.pixel(12, 50)));
    EXPECT_GT(whitePixels(img, QRect(30, 25, 40, 50)), 40);
    EXPECT_EQ(qAlpha(img.pixel(2, 2)), 0);

    // An avatar that has loaded fills the circle; until then the letter shows.
    const QString address = "https://example.invalid/zed.png";
    view.setFriends({friendNamed("zed", address)});
    EXPECT_TRUE(isGradient(render(view).pixel(12, 50)));
    // The image is only 40 x 20, yet points 12 and 50 pixels across are both red. So the loaded
    // avatar covers the whole circle rather than being drawn at its own size.
    QImage red(40, 20, QImage::Format_RGB32);
    red.fill(Qt::red);
    view.setAvatarImage(address, red);
    img = render(view);
    EXPECT_EQ(QColor(img.pixel(12, 50)), QColor(Qt::red));
    EXPECT_EQ(QColor(img.pixel(50, 50)), QColor(Qt::red));
    EXPECT_EQ(qAlpha(img.pixel(2, 2)), 0);
}

TEST(FloatingMainView, PagesThroughTheFriendsOneBubbleAtATime)
{
    FloatingMainView view;
    view.setFriends({friendNamed("a"), friendNamed("b"), friendNamed("c")});
    // Sends a wheel event at the view's centre. `delta` is the angle delta, where 120 is one
    // notch.
    const auto wheel = [&](QPoint delta) {
        QWheelEvent e(QPointF(50, 50), QPointF(50, 50), QPoint(), delta, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&view, &e);
    };
    EXPECT_EQ(view.page(), 0);
    wheel(QPoint(0, -120)); // down: the next
    EXPECT_EQ(view.page(), 1);
    wheel(QPoint(-120, 0)); // right: the next
    EXPECT_EQ(view.page(), 2);
    wheel(QPoint(0, -120)); // past the last: stays
    EXPECT_EQ(view.page(), 2);
    wheel(QPoint(0, 60)); // half a step does nothing yet
    EXPECT_EQ(view.page(), 2);
    // This second 60 adds up with the previous 60 to a full 120 notch upward, so the view steps
    // back one page.
    wheel(QPoint(0, 60));
    EXPECT_EQ(view.page(), 1);
    // The arrow keys page too, and Left stops at 0.
    QTest::keyClick(&view, Qt::Key_Left);
    EXPECT_EQ(view.page(), 0);
    QTest::keyClick(&view, Qt::Key_Left);
    EXPECT_EQ(view.page(), 0);
    QTest::keyClick(&view, Qt::Key_Right);
    EXPECT_EQ(view.page(), 1);
    // The list shrinking keeps the page on a friend.
    view.setPage(2);
    // With only one friend left, page 2 is clamped to the last index, 0.
    view.setFriends({friendNamed("a")});
    EXPECT_EQ(view.page(), 0);
}

TEST(FloatingMainView, AClickTapsTheShownFriendADragMovesTheWindow)
{
    QWidget window;
    window.setFixedSize(100, 100);
    // The view is a child of a 100 x 100 window, so a drag on it moves that window.
    auto* view = new FloatingMainView(&window);
    window.move(300, 300);
    window.show();
    view->setFriends({friendNamed("a"), friendNamed("b")});
    view->setPage(1);
    QList<QString> tapped;
    QObject::connect(view, &FloatingMainView::friendTapped, [&](const Friend& f) { tapped << f.name; });

    // A click in the centre taps the friend on the current page, index 1, which is "b".
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    EXPECT_EQ(tapped, QList<QString>{"b"});
    // Outside the circle (a corner): no tap.
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
    EXPECT_EQ(tapped.size(), 1);
    // Two quick clicks: two taps.
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    EXPECT_EQ(tapped.size(), 3);

    // A press that moves drags the window and taps nobody.
    const QPoint before = window.pos();
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    QTest::mouseMove(view, QPoint(80, 60));
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, QPoint(80, 60));
    // The window moves by the press-to-release distance, (80,60) - (50,50) = (30,10).
    EXPECT_EQ(window.pos(), before + QPoint(30, 10));
    EXPECT_EQ(tapped.size(), 3);

    // Without friends nothing is clickable.
    view->setFriends({});
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    EXPECT_EQ(tapped.size(), 3);
}

// The panel over an embedded cloud, with Ann signed in.
class FloatingPanelTest : public AccountsFixture {
protected:
    // Both view models are parented to the panel model, so they are destroyed together with it.
    FloatingPanelModel* makeModel()
    {
        auto* friends = new FriendsViewModel(store.get(), auth.get());
        auto* model = new FloatingPanelModel(friends, new MessagesViewModel, auth.get());
        friends->setParent(model);
        model->messagesVM()->setParent(model);
        return model;
    }
};

TEST_F(FloatingPanelTest, ShowsTheFriendsListFromItsOwnViewModelOnceShown)
{
    // Seeds two user documents carrying names, plus matching entries in Ann's friends collection.
    const User me = signInGoogle(ann);
    for (const QString name : {"bea", "cy"}) {
        ASSERT_TRUE(seeder->setData(CloudStore::collection("users").document("u-" + name), {{"name", name}}).ok());
        ASSERT_TRUE(seeder->setData(CloudStore::collection("users").document(me.uid).collection("friends").document("u-" + name),
                                    {{"friend_user_id", "u-" + name}}).ok());
    }
    FloatingPanel panel(makeModel());
    // The friends view model starts listening only once the panel is presented, not when it is
    // constructed.
    EXPECT_FALSE(panel.model()->friendsVM()->isListening());
    panel.present();
    EXPECT_EQ(panel.size(), QSize(100, 100));
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(panel.testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_TRUE(panel.model()->friendsVM()->isListening());
    // The friends arrive asynchronously from the cloud, so the test polls. Afterwards, "bea" must
    // be first.
    ASSERT_TRUE(testutil::waitUntil([&] { return panel.view()->mainView()->friends().size() == 2; }));
    EXPECT_EQ(panel.view()->mainView()->friends().at(0).name, "bea");
    const QImage img = render(panel);
    EXPECT_TRUE(isGradient(img.pixel(12, 50)));
    EXPECT_GT(whitePixels(img, QRect(30, 25, 40, 50)), 40);
}

TEST_F(FloatingPanelTest, ContextMenuOpensTheEmptySheetAndQuitAsksForTheToggle)
{
    FloatingPanel panel(makeModel());
    panel.present();
    FloatingView* view = panel.view();
    QSignalSpy quit(&panel, &FloatingPanel::quitRequested);

    // The caller owns the menu, so the `unique_ptr` deletes it. It has exactly three entries:
    // settings, a separator and Quit.
    std::unique_ptr<QMenu> menu(view->makeContextMenu(nullptr));
    const QList<QAction*> actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), "settings");
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), "Quit");

    // "settings": an empty 300 x 300 sheet, which Escape dismisses.
    actions[0]->trigger();
    EXPECT_TRUE(view->shouldShowSettings());
    QDialog* sheet = view->settingsSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->size(), QSize(300, 300));
    EXPECT_TRUE(sheet->isVisible());
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_FALSE(view->shouldShowSettings());
    // Escape clears the flag at once, but the sheet itself is deleted later, so the test polls for
    // `nullptr`.
    EXPECT_TRUE(testutil::waitUntil([&] { return view->settingsSheet() == nullptr; }));
    // And it opens again.
    actions[0]->trigger();
    ASSERT_NE(view->settingsSheet(), nullptr);
    // Clearing the flag directly also removes the sheet, just as Escape does.
    view->setShouldShowSettings(false);
    EXPECT_TRUE(testutil::waitUntil([&] { return view->settingsSheet() == nullptr; }));

    // "Quit" leaves the closing to the toggle, after the menu has gone.
    actions[2]->trigger();
    // `quitRequested` is emitted on a later turn of the event loop, never inside `trigger()`. The
    // panel stays visible because closing it is left to the receiver.
    EXPECT_EQ(quit.count(), 0);
    EXPECT_TRUE(testutil::waitUntil([&] { return quit.count() == 1; }));
    EXPECT_TRUE(panel.isVisible());
}

TEST_F(FloatingPanelTest, FlashingShowsTheFlashingViewInPlaceOfTheBubbles)
{
    FloatingPanel panel(makeModel());
    panel.present();
    FloatingView* view = panel.view();
    EXPECT_FALSE(view->isFlashing());
    // The flashing view does not exist until flashing is first turned on. After that, toggling
    // only swaps which of the two views is visible.
    EXPECT_EQ(view->flashingView(), nullptr);
    view->setFlashing(true);
    ASSERT_NE(view->flashingView(), nullptr);
    EXPECT_TRUE(view->flashingView()->isVisible());
    EXPECT_FALSE(view->mainView()->isVisible());
    view->setFlashing(false);
    EXPECT_TRUE(view->mainView()->isVisible());
    EXPECT_FALSE(view->flashingView()->isVisible());
}

} // namespace
