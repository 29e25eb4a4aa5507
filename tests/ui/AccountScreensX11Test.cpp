// The sign-in path on a real X server: the root view in a window, a button, the provider's
// page as its own window typed into, profile set-up, the panel; checked on screen.
#include "accounts/AccountsFixture.h"
#include "accounts/ViewModelSession.h"
#include "accounts/ZohoAuthProvider.h"
#include "app/AppPages.h"
#include "app/ContentView.h"
#include "app/SessionSource.h"
#include "support/TestUtil.h"
#include "ui/BrowserWaitDialog.h"
#include "ui/GLoginView.h"
#include "ui/OfflineView.h"
#include "ui/ProfileSetupView.h"
#include "ui/ProviderPageDialog.h"
#include "ui/Style.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QPushButton>
#include <QScreen>
#include <QTest>

namespace {

// What the screen shows inside `w`.
QImage onScreen(QWidget* w)
{
    // The screen is read, not the widget: `grabWindow(0, ...)` copies the desktop area at the
    // widget's global origin and size, so the result is what X actually shows. Converting to RGB32
    // lets the colour checks ignore the alpha channel.
    QScreen* screen = w->screen();
    const QPoint origin = w->mapToGlobal(QPoint(0, 0));
    return screen->grabWindow(0, origin.x(), origin.y(), w->width(), w->height()).toImage().convertToFormat(QImage::Format_RGB32);
}

// Alpha is ignored, and every channel must be within `tolerance`. For example, with the default
// 12, (250,250,250) and (240,245,255) differ by 10, 5 and 5, so they count as near.
bool near(QColor a, QColor b, int tolerance = 12)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance;
}

// Both edges are inclusive because `QRect::bottom()` is `top() + height() - 1`. The loop therefore
// visits exactly `width * height` pixels, and each `true` from `pred` adds 1.
int count(const QImage& image, const QRect& area, const std::function<bool(QColor)>& pred)
{
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += pred(image.pixelColor(x, y));
    return n;
}

// Returns the first visible `ProviderPageDialog` among the top-level windows, or `nullptr` if
// there is none. A hidden dialog still alive from earlier is skipped. Callers poll this through
// `waitUntil` because the page appears only after the click is handled.
ProviderPageDialog* openPage()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<ProviderPageDialog*>(w); d && d->isVisible())
            return d;
    return nullptr;
}

// Runs the `xprop` tool on the widget's native window id and waits up to ten seconds. It returns
// whatever reached standard output, so a failure or timeout gives an empty string that no later
// match accepts.
QString xprop(QWidget* w, const char* property)
{
    QProcess p;
    p.start("xprop", {"-id", QString::number(w->winId()), property});
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// What the window manager was told and what it allows: a window of one size (its smallest
// and largest sizes equal) that can be closed and cannot be maximised.
void expectFixedWindow(QWidget* w, const char* what)
{
    // The window manager fills `_NET_WM_ALLOWED_ACTIONS` only after the window is mapped, so the
    // test polls until `CLOSE` appears. The assignment inside the lambda keeps the last output for
    // the failure message.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w)) << what;
    QString actions;
    ASSERT_TRUE(testutil::waitUntil([&] { return (actions = xprop(w, "_NET_WM_ALLOWED_ACTIONS")).contains("CLOSE"); }))
        << what << ": " << actions.toStdString();
    EXPECT_FALSE(actions.contains("MAXIMIZE")) << what << ": " << actions.toStdString();
    EXPECT_FALSE(actions.contains("RESIZE")) << what << ": " << actions.toStdString();
    const QString hints = xprop(w, "WM_NORMAL_HINTS");
    // Captures 2 and 3 are the width and height. For example, "program specified minimum size: 420
    // by 300" becomes "420x300". Exactly one minimum and one maximum must be found, and they must
    // be equal.
    static const QRegularExpression size("program specified (minimum|maximum) size: (\\d+) by (\\d+)");
    QStringList sizes;
    for (auto it = size.globalMatch(hints); it.hasNext();) {
        const auto m = it.next();
        sizes << m.captured(2) + "x" + m.captured(3);
    }
    ASSERT_EQ(sizes.size(), 2) << what << ": " << hints.toStdString();
    EXPECT_EQ(sizes[0], sizes[1]) << what;
}

// A separate suite name over `AccountsFixture`, whose `root`, `auth`, `store` and `userDoc`
// members these tests use.
class AccountScreensOnX11 : public AccountsFixture {};

} // namespace

TEST_F(AccountScreensOnX11, SignInThroughTheProvidersPageToTheProfileAndThePanel)
{
    QObject owner;
    installProviderPageDialog(&owner);
    ZohoAuthProvider zoho(root.path() + "/settings.ini", auth.get());
    AuthViewModel vm(auth.get(), store.get());
    ViewModelSession session(&vm);
    // The `signIn` branch gets a `GLoginView` wired to the Zoho provider, and every other branch
    // comes from `makeAppPage`. The cast gives both returns the same type, `QWidget*`.
    ContentView view(nullptr, &session, [&](ContentView::Branch b) {
        if (b == ContentView::Branch::signIn)
            return static_cast<QWidget*>(new GLoginView(&vm, &zoho));
        return makeAppPage(b, &vm);
    });
    // A fixed place on screen, so that the screen grabs below cover the window.
    view.move(100, 100);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto* login = qobject_cast<GLoginView*>(view.page());
    ASSERT_NE(login, nullptr);
    // Gives the window time to be painted on the X server before the screen is read.
    testutil::spin(200);

    // The screen: background, the title's ink, each button's gray band.
    QImage shot = onScreen(&view);
    const QColor background = OfflineView::backgroundColor();
    EXPECT_TRUE(near(shot.pixelColor(4, 4), background));
    const QRect title = login->findChildren<QLabel*>().first()->geometry();
    // A pixel counts as ink when some channel differs from the background by more than 40. More
    // than 100 such pixels inside the title's rectangle shows that the title was drawn.
    EXPECT_GT(count(shot, title, [&](QColor c) { return !near(c, background, 40); }), 100) << "the title is drawn";
    for (auto p : {GLoginView::Provider::google, GLoginView::Provider::zoho, GLoginView::Provider::apple}) {
        const QRect band = login->button(p)->geometry();
        // Samples 20 pixels in from the button's right edge, at its vertical middle. A tolerance
        // of only 3 lets even a faint gray band count as different from the background.
        const QColor edge = shot.pixelColor(band.right() - 20, band.center().y());
        EXPECT_FALSE(near(edge, background, 3)) << "a gray band behind the button";
    }

    QTest::mouseClick(login->button(GLoginView::Provider::zoho), Qt::LeftButton);
    ProviderPageDialog* page = nullptr;
    ASSERT_TRUE(testutil::waitUntil([&] { return (page = openPage()) != nullptr; }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page));
    EXPECT_EQ(page->windowTitle(), "Sign in with Zoho");
    QTest::keyClicks(page->emailField(), "kay@example.com");
    QTest::keyClicks(page->nameField(), "Kay");
    // OK submits the email and name typed above. The name must come back prefilled in the profile
    // set-up.
    QTest::mouseClick(page->buttons()->button(QDialogButtonBox::Ok), Qt::LeftButton);

    ASSERT_TRUE(testutil::waitUntil([&] { return view.branch() == ContentView::Branch::profileSetup; }));
    auto* setup = qobject_cast<ProfileSetupView*>(view.page());
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->nameField()->text(), "Kay");
    testutil::spin(200);
    shot = onScreen(&view);
    // The Continue button's rectangle is mapped into the view's coordinates, because the shot
    // covers the whole view.
    const QRect button(setup->continueButton()->mapTo(&view, QPoint(0, 0)), setup->continueButton()->size());
    const QColor blue = style::blue();
    // More than half the button must be the style's blue. For example, a 200 x 44 button needs
    // over 4400 blue pixels.
    EXPECT_GT(count(shot, button, [&](QColor c) { return near(c, blue); }), button.width() * button.height() / 2)
        << "a blue Continue button";

    QTest::mouseClick(setup->continueButton(), Qt::LeftButton);
    ASSERT_TRUE(testutil::waitUntil([&] { return view.branch() == ContentView::Branch::panel; }));
    // Continue stores the prefilled name in the signed-in user's document in the cloud.
    EXPECT_EQ(userDoc(vm.userSession()->uid).value("name"), CloudValue("Kay"));
}

// The sign-in's own windows are of one size each: the provider's page, the "Error" alert a
// cancelled page ends in, and the window that waits for the browser offer nothing to maximise.
TEST_F(AccountScreensOnX11, SignInDialogsOfferNothingToMaximise)
{
    QObject owner;
    installProviderPageDialog(&owner);
    ZohoAuthProvider zoho(root.path() + "/settings.ini", auth.get());
    AuthViewModel vm(auth.get(), store.get());
    GLoginView login(&vm, &zoho);
    login.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&login));

    QTest::mouseClick(login.button(GLoginView::Provider::zoho), Qt::LeftButton);
    ProviderPageDialog* page = nullptr;
    ASSERT_TRUE(testutil::waitUntil([&] { return (page = openPage()) != nullptr; }));
    expectFixedWindow(page, "provider page");
    QTest::mouseClick(page->buttons()->button(QDialogButtonBox::Cancel), Qt::LeftButton);
    ASSERT_TRUE(testutil::waitUntil([&] { return login.alert() != nullptr && login.alert()->isVisible(); }));
    EXPECT_EQ(login.alert()->windowTitle(), "Error");
    expectFixedWindow(login.alert(), "error alert");
    login.alert()->reject();

    BrowserWaitDialog wait(QStringLiteral("google"));
    wait.show();
    expectFixedWindow(&wait, "browser wait");
}
