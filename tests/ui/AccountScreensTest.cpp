// The sign-in and profile set-up screens over the real view model on the embedded backend.
#include "accounts/AccountsFixture.h"
#include "accounts/TestProviderPage.h"
#include "accounts/ViewModelSession.h"
#include "accounts/ZohoAuthProvider.h"
#include "app/AppPages.h"
#include "app/ContentView.h"
#include "app/SessionSource.h"
#include "services/AvatarLoader.h"
#include "services/ToastManager.h"
#include "support/LocalHttpServer.h"
#include "support/TestImages.h"
#include "support/TestUtil.h"
#include "ui/AccountView.h"
#include "ui/AvatarView.h"
#include "ui/CarouselTextView.h"
#include "ui/GLoginView.h"
#include "ui/OfflineView.h"
#include "ui/PanelKit.h"
#include "ui/ProfileSetupView.h"
#include "ui/ProviderPageDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVariantAnimation>

namespace {

// Adds to the accounts fixture a view model whose provider pages all go to the shared
// TestProviderPage, plus a ZohoAuthProvider that uses the same page; tests script page.answers or
// page.hold before clicking and then read page.asked and page.forwarded.
class AccountScreens : public AccountsFixture {
protected:
    void SetUp() override
    {
        AccountsFixture::SetUp();
        // The settings file only has to lie inside the fixture's temporary root; the provider
        // shares the fixture's auth service and the test page with the view model.
        zoho = std::make_unique<ZohoAuthProvider>(root.path() + "/settings.ini", auth.get(), &page);
        vm = std::make_unique<AuthViewModel>(auth.get(), store.get());
        vm->setProviderPagePresenter(&page);
    }
    void TearDown() override
    {
        // The view model holds raw pointers to the fixture's auth service and store, so it is
        // destroyed before the fixture tears those down.
        vm.reset();
        AccountsFixture::TearDown();
    }

    // A profile screen for a freshly signed-in account, shown.
    std::unique_ptr<ProfileSetupView> profileFor(const EmulatedAccount& account)
    {
        // The view is built only after sign-in has finished, so tests can read the account's name
        // and photo from its fields at once.
        signInGoogle(account);
        EXPECT_TRUE(testutil::waitUntil([&] { return vm->isSignedIn(); }));
        auto view = std::make_unique<ProfileSetupView>(vm.get(), &loader);
        // WA_DontShowOnScreen lets the widget be shown, laid out and grabbed under the offscreen
        // platform without a visible window.
        view->setAttribute(Qt::WA_DontShowOnScreen);
        view->show();
        return view;
    }

    QString alertText(QMessageBox* box)
    {
        // Reads the QMessageBox informative text through Qt's internal child object name; an empty
        // string comes back when that label is not found.
        auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        return label ? label->text() : QString();
    }

    TestProviderPage page;
    std::unique_ptr<ZohoAuthProvider> zoho;
    std::unique_ptr<AuthViewModel> vm;
    AvatarLoader loader;
};

} // namespace

TEST(CarouselTextViewTest, StepsThroughTheFeaturesInOrderAndWraps)
{
    // Built from the sign-in screen's own feature list and interval, so the test pins the texts
    // and the 2500 ms period that screen really uses.
    CarouselTextView view(GLoginView::featureTexts(), GLoginView::kCarouselInterval);
    EXPECT_EQ(view.texts(), QStringList({"Presence-Aware", "Full screen flash", "Lan messaging", "Multimonitor support",
                                         "DND mode", "Custom messages"}));
    // No timer exists until the view is shown; showing creates it and hiding removes it, as the
    // checks further down confirm.
    EXPECT_EQ(view.timer(), nullptr);
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    ASSERT_NE(view.timer(), nullptr);
    EXPECT_TRUE(view.timer()->isActive());
    EXPECT_EQ(view.timer()->interval(), 2500);
    EXPECT_FALSE(view.timer()->isSingleShot());
    EXPECT_EQ(view.currentText(), "Presence-Aware");
    QStringList seen;
    // Six steps over six texts: the index goes 1 through 5 and then wraps to 0, so the last text
    // seen is the first one again.
    for (int i = 0; i < 6; ++i) {
        view.advance();
        seen << view.currentText();
    }
    EXPECT_EQ(seen, QStringList({"Full screen flash", "Lan messaging", "Multimonitor support", "DND mode",
                                 "Custom messages", "Presence-Aware"}));
    EXPECT_EQ(view.transition()->duration(), 400);
    EXPECT_EQ(view.transition()->easingCurve().type(), QEasingCurve::InOutQuad);

    // The QPointer turns null once the timer object is deleted; the short spin below gives any
    // deferred deletion a chance to run before the check.
    QPointer<QTimer> first = view.timer();
    view.hide();
    EXPECT_EQ(view.timer(), nullptr);
    testutil::spin(10);
    EXPECT_TRUE(first.isNull()) << "the timer is gone with the view's disappearance";
    // advance still works while hidden: two steps from index 0 reach index 2, and the following
    // show() resets the index to 0.
    view.advance();
    view.advance();
    ASSERT_EQ(view.currentText(), "Lan messaging");
    view.show();
    ASSERT_NE(view.timer(), nullptr);
    EXPECT_TRUE(view.timer()->isActive());
    EXPECT_EQ(view.currentText(), "Presence-Aware") << "shown again, it starts from the first text";
    // Showing again also leaves no transition running from before.
    EXPECT_NE(view.transition()->state(), QAbstractAnimation::Running);

    // A fresh screen starts from the first line again.
    CarouselTextView again(GLoginView::featureTexts(), GLoginView::kCarouselInterval);
    EXPECT_EQ(again.currentText(), "Presence-Aware");
}

TEST(CarouselTextViewTest, TheTimerDrivesTheStepsAndAnEmptyListNeverSteps)
{
    // A tiny interval lets the timer move the index from 0 to 2 in two ticks, well within
    // waitUntil's default 5000 ms.
    CarouselTextView fast({"a", "b", "c"}, 0.02);
    fast.setAttribute(Qt::WA_DontShowOnScreen);
    fast.show();
    EXPECT_TRUE(testutil::waitUntil([&] { return fast.currentIndex() == 2; }));

    // An empty list must never step: after 50 ms of ticks and a manual advance the index stays 0,
    // the text is empty, and the view still paints into a non-null image.
    CarouselTextView empty({}, 0.01);
    empty.setAttribute(Qt::WA_DontShowOnScreen);
    empty.show();
    testutil::spin(50);
    empty.advance();
    EXPECT_EQ(empty.currentIndex(), 0);
    EXPECT_EQ(empty.currentText(), QString());
    EXPECT_FALSE(empty.grab().isNull());
}

TEST_F(AccountScreens, SignInScreenLayoutAndTheCarouselStaysInItsBand)
{
    // A fixed 280x400 size keeps the layout and the pixel checks below independent of any default
    // window size.
    GLoginView view(vm.get(), zoho.get());
    view.setFixedSize(280, 400);
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    QLabel* title = nullptr;
    // The title is found by its text; if several labels matched, the last one found would be used.
    for (QLabel* l : view.findChildren<QLabel*>())
        if (l->text() == "Brelvo")
            title = l;
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_EQ(title->font().pixelSize(), 34);
    EXPECT_EQ(view.carousel()->height(), 20);
    const QList<std::pair<GLoginView::Provider, QString>> buttons = {
        {GLoginView::Provider::google, "Google Account"},
        {GLoginView::Provider::zoho, "Zoho Account"},
        {GLoginView::Provider::apple, "Sign with apple"}};
    // Each button must sit lower than the one before, so the list order is the top-to-bottom order
    // on screen, and each spans more than 200 of the 280 px width.
    int lastY = -1;
    for (const auto& [provider, text] : buttons) {
        SignInButton* b = view.button(provider);
        EXPECT_EQ(b->text(), text);
        EXPECT_GT(b->y(), lastY);
        EXPECT_GT(b->width(), 200) << "full width";
        lastY = b->y();
    }
    EXPECT_EQ(view.button(GLoginView::Provider::google)->imageName(), "google");
    EXPECT_EQ(view.button(GLoginView::Provider::apple)->imageName(), "apple");

    // Half-way through a step both lines are partly visible, and nothing leaves the band.
    view.carousel()->advance();
    // Pausing the transition and seeking to 200 ms, half of its 400 ms duration, freezes the frame
    // in which the outgoing and incoming lines overlap.
    view.carousel()->transition()->pause();
    view.carousel()->transition()->setCurrentTime(200);
    const QImage shot = view.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QRect band = view.carousel()->geometry();
    // Rows 1 to 8 px above and below the carousel's geometry must be exactly the background
    // colour, so nothing drawn mid-slide spills out of the band; more than 50 other pixels inside
    // show that text is really drawn there.
    const QRgb background = OfflineView::backgroundColor().rgb();
    int inside = 0;
    for (int x = 0; x < shot.width(); ++x) {
        for (int dy = 1; dy <= 8; ++dy) {
            EXPECT_EQ(shot.pixel(x, band.top() - dy), background) << x << "," << band.top() - dy;
            EXPECT_EQ(shot.pixel(x, band.bottom() + dy), background) << x << "," << band.bottom() + dy;
        }
        for (int y = band.top(); y <= band.bottom(); ++y)
            inside += shot.pixel(x, y) != background;
    }
    EXPECT_GT(inside, 50);
}

TEST_F(AccountScreens, AFailedSignInShowsTheErrorAlertAndTheButtonsWorkAgain)
{
    GLoginView view(vm.get(), zoho.get());
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    EXPECT_FALSE(view.showError());
    // The next page request is answered with a cancellation, which reaches the view as the error
    // alert.
    page.answers = {TestProviderPage::cancelled()};
    QTest::mouseClick(view.button(GLoginView::Provider::google), Qt::LeftButton);
    ASSERT_TRUE(testutil::waitUntil([&] { return view.alert() != nullptr; }));
    QMessageBox* alert = view.alert();
    EXPECT_TRUE(view.showError());
    EXPECT_EQ(alert->windowTitle(), "Error");
    EXPECT_EQ(alert->text(), "Error");
    EXPECT_EQ(alertText(alert), "The user canceled the sign-in flow.");
    EXPECT_EQ(alert->findChild<QLabel*>("qt_msgbox_informativelabel")->textFormat(), Qt::PlainText);
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons().first()->text(), "OK");
    // The alert's only button has the reject role, not the accept role.
    EXPECT_EQ(alert->buttonRole(alert->buttons().first()), QMessageBox::RejectRole);

    QTest::mouseClick(alert->buttons().first(), Qt::LeftButton);
    ASSERT_TRUE(testutil::waitUntil([&] { return !view.showError(); }));
    EXPECT_EQ(view.errorMessage(), "The user canceled the sign-in flow.") << "kept after closing";

    page.answers = {TestProviderPage::cancelled()};
    // A cancellation through the zoho button comes back with different wording, so the message of
    // each path is checked apart.
    QTest::mouseClick(view.button(GLoginView::Provider::zoho), Qt::LeftButton);
    ASSERT_TRUE(testutil::waitUntil([&] { return view.showError(); }));
    EXPECT_EQ(alertText(view.alert()), "Sign-in was cancelled");
    EXPECT_FALSE(vm->isSignedIn());
}

TEST_F(AccountScreens, ASecondTapBringsTheOpenPageForwardWithoutAnAlert)
{
    GLoginView view(vm.get(), zoho.get());
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    // hold keeps the page open with no answer, so the later taps find a sign-in still in progress.
    page.hold = true;
    QTest::mouseClick(view.button(GLoginView::Provider::apple), Qt::LeftButton);
    QTest::mouseClick(view.button(GLoginView::Provider::apple), Qt::LeftButton);
    QTest::mouseClick(view.button(GLoginView::Provider::zoho), Qt::LeftButton);
    // Of the three taps, only the first opens a page; the second apple tap and the zoho tap each
    // bring that page forward, giving forwarded == 2, with no new page and no alert.
    EXPECT_EQ(page.asked, QStringList({"apple"})) << "one page only";
    EXPECT_EQ(page.forwarded, 2);
    testutil::spin(50);
    EXPECT_FALSE(view.showError());
    EXPECT_EQ(view.alert(), nullptr);
    ASSERT_TRUE(page.isOpen());
    // Answering the held page completes the first flow; after that the view model must be signed
    // in and no longer signing in.
    page.answerOpen(TestProviderPage::entered("eve@example.com", "Eve"));
    EXPECT_TRUE(testutil::waitUntil([&] { return vm->isSignedIn(); }));
    EXPECT_TRUE(testutil::waitUntil([&] { return !vm->isSigningIn(); })) << "the flow ends";
    EXPECT_FALSE(view.showError());
}

TEST_F(AccountScreens, EachButtonThroughItsPageReachesProfileSetupThenThePanel)
{
    // Each pass builds a new root and signs out at the end, so every provider starts from the
    // sign-in branch.
    for (auto provider : {GLoginView::Provider::google, GLoginView::Provider::zoho, GLoginView::Provider::apple}) {
        SCOPED_TRACE(int(provider));
        ViewModelSession session(vm.get());
        // The factory builds a GLoginView for the signIn branch and hands every other branch to
        // makeAppPage; the root swaps pages as the session changes branch.
        ContentView root(nullptr, &session, [this](ContentView::Branch b) {
            if (b == ContentView::Branch::signIn)
                return static_cast<QWidget*>(new GLoginView(vm.get(), zoho.get()));
            return makeAppPage(b, vm.get());
        });
        root.setAttribute(Qt::WA_DontShowOnScreen);
        root.show();
        ASSERT_EQ(root.branch(), ContentView::Branch::signIn);
        auto* login = qobject_cast<GLoginView*>(root.page());
        ASSERT_NE(login, nullptr);
        // The address is derived from the provider's enum value, so each pass signs in a different
        // account, which then has to go through profile set-up.
        const QString email = QStringLiteral("p%1@example.com").arg(int(provider));
        page.answers = {TestProviderPage::entered(email, "Pat Doe")};
        QTest::mouseClick(login->button(provider), Qt::LeftButton);
        ASSERT_TRUE(testutil::waitUntil([&] { return root.branch() == ContentView::Branch::profileSetup; }));
        auto* setup = qobject_cast<ProfileSetupView*>(root.page());
        ASSERT_NE(setup, nullptr);
        EXPECT_EQ(setup->nameField()->text(), "Pat Doe");
        QTest::mouseClick(setup->continueButton(), Qt::LeftButton);
        ASSERT_TRUE(testutil::waitUntil([&] { return root.branch() == ContentView::Branch::panel; }));
        // Continuing with the prefilled name marks the user's document as profile_completed, and
        // the root moves on to the panel.
        EXPECT_EQ(userDoc(vm->userSession()->uid).value("profile_completed"), CloudValue(true));
        // A false result is required here, and the loop relies on this sign-out for the next
        // provider's pass.
        ASSERT_FALSE(vm->signOut());
    }
}

TEST(ProfileSetupRules, TrimsSpacesAndTabsButNotLineBreaks)
{
    // trimmed strips plain spaces, tabs, the no-break space and the ideographic space at both
    // ends, but keeps line breaks and inner spaces; a string of only spaces becomes empty.
    const std::pair<QString, QString> cases[] = {
        {"  Ann  ", "Ann"},
        {"\tAnn\t", "Ann"},
        {QString::fromUtf8("\u00a0Ann\u3000"), "Ann"},
        {"\nAnn\n", "\nAnn\n"},
        {"   ", ""},
        {"A n", "A n"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ProfileSetupView::trimmed(in), out) << in.toStdString();
    // initialOf works on the untrimmed string: the first character upper-cased, so a leading space
    // gives a space, and an empty string gives "?".
    EXPECT_EQ(AvatarView::initialOf("ann"), "A");
    EXPECT_EQ(AvatarView::initialOf(""), "?");
    EXPECT_EQ(AvatarView::initialOf(" x"), " ");
}

TEST_F(AccountScreens, SaveIsEnabledOnlyWithANameAndStoresTrimmedValues)
{
    // A plain address with no photo: neither the contact section nor the provider-photo button is
    // shown.
    auto view = profileFor(EmulatedAccount{"ann@example.com", "Ann", {}, {}});
    EXPECT_EQ(view->nameField()->text(), "Ann");
    EXPECT_FALSE(view->contactSection()->isVisible()) << "not a relay account";
    EXPECT_FALSE(view->useProviderAvatarButton()->isVisible()) << "no provider photo";

    // Spaces only trim to an empty name, so Continue is disabled and pale, yet the avatar initial
    // comes from the raw text (a space); calling submit() directly still reports the missing name.
    view->nameField()->setText("   ");
    EXPECT_FALSE(view->continueButton()->isEnabled());
    EXPECT_TRUE(view->continueButton()->isPale());
    EXPECT_EQ(view->avatarPreview()->initials(), " ");
    view->submit();
    EXPECT_EQ(view->errorMessage(), "Please enter a display name");
    EXPECT_EQ(view->errorLabel()->text(), "Please enter a display name");

    view->nameField()->setText("");
    EXPECT_EQ(view->avatarPreview()->initials(), "?");
    view->nameField()->setText(" zoe ");
    EXPECT_EQ(view->avatarPreview()->initials(), " ");
    // " zoe " begins with a space and shows a space as its initial; "zoe " begins with z, shows
    // "Z", and trims to a valid name that enables Continue.
    view->nameField()->setText("zoe ");
    EXPECT_EQ(view->avatarPreview()->initials(), "Z");
    EXPECT_TRUE(view->continueButton()->isEnabled());
    EXPECT_FALSE(view->continueButton()->isPale());
    // The URL is saved trimmed as well, as the document check below shows.
    view->avatarField()->setText("  https://example.com/z.png ");
    QTest::mouseClick(view->continueButton(), Qt::LeftButton);
    EXPECT_FALSE(view->errorMessage()) << "a new save clears the line";
    // While the save runs the view is busy and Continue is disabled, so a second save cannot
    // start.
    EXPECT_TRUE(view->isLoading());
    EXPECT_FALSE(view->continueButton()->isEnabled());
    ASSERT_TRUE(testutil::waitUntil([&] { return !vm->needsProfileSetup() && vm->userName() == "zoe"; }));
    const CloudMap doc = userDoc(vm->userSession()->uid);
    EXPECT_EQ(doc.value("name"), CloudValue("zoe"));
    EXPECT_EQ(doc.value("avatar_url"), CloudValue("https://example.com/z.png"));
    // An ordinary account saves no contact_email field at all.
    EXPECT_FALSE(doc.contains("contact_email"));
    EXPECT_TRUE(view->isLoading()) << "stays busy until the root view leaves";
}

TEST_F(AccountScreens, ProviderAvatarIsPrefilledAndCanBeRestored)
{
    LocalHttpServer server;
    // The local server serves an 8x8 red PNG, so the loaded preview can be checked by the colour
    // of one pixel.
    server.route("/p.png", [](const auto&) { return LocalHttpServer::response(200, pngBytes({8, 8}, Qt::red), "image/png"); });
    const QString photo = server.url("/p.png").toString();
    auto view = profileFor(EmulatedAccount{"bo@example.com", "Bo", photo, {}});
    EXPECT_EQ(view->avatarField()->text(), photo);
    // The restore button stays hidden while the field still holds the provider's own photo URL.
    EXPECT_FALSE(view->useProviderAvatarButton()->isVisible());
    ASSERT_TRUE(testutil::waitUntil([&] { return view->avatarPreview()->phase() == AvatarView::Phase::loaded; }));
    EXPECT_EQ(view->avatarPreview()->image().pixelColor(2, 2).rgb(), QColor(Qt::red).rgb());

    // Any other URL shows the restore button and starts a new preview load; the server has no
    // route for that path, so the preview falls back to the placeholder.
    view->avatarField()->setText(photo + "x");
    EXPECT_TRUE(view->useProviderAvatarButton()->isVisible());
    EXPECT_EQ(view->avatarPreview()->phase(), AvatarView::Phase::loading);
    ASSERT_TRUE(testutil::waitUntil([&] { return view->avatarPreview()->phase() == AvatarView::Phase::placeholder; }))
        << "a failed load shows the initial";
    QTest::mouseClick(view->useProviderAvatarButton(), Qt::LeftButton);
    EXPECT_EQ(view->avatarField()->text(), photo);
    EXPECT_FALSE(view->useProviderAvatarButton()->isVisible());

    // Text that is not a URL goes straight to the placeholder, with no loading phase in between.
    view->avatarField()->setText("not a url at all");
    EXPECT_EQ(view->avatarPreview()->phase(), AvatarView::Phase::placeholder);

    // Every appearance refills from the provider's values.
    view->nameField()->setText("Typed");
    view->hide();
    view->show();
    EXPECT_EQ(view->nameField()->text(), "Bo");
    EXPECT_EQ(view->avatarField()->text(), photo);
}

TEST_F(AccountScreens, OnlyARelayAccountSeesTheContactSection)
{
    // A relay-domain address makes isRelayAccount true and shows the contact section.
    auto view = profileFor(EmulatedAccount{"x7k2p9@privaterelay.appleid.com", "Kim", {}, {}});
    EXPECT_TRUE(view->isRelayAccount());
    EXPECT_TRUE(view->contactSection()->isVisible());
    bool noteFound = false;
    // Every label in the section must be plain text, and the relay note must also wrap.
    for (QLabel* l : view->contactSection()->findChildren<QLabel*>()) {
        EXPECT_EQ(l->textFormat(), Qt::PlainText);
        if (l->text() == "You're using Apple's private relay. Add a contact email so friends can find you.")
            noteFound = l->wordWrap();
    }
    EXPECT_TRUE(noteFound);
    // A contact field of spaces trims to nothing: the save goes through and no contact_email is
    // stored.
    view->contactField()->setText("   ");
    view->submit();
    ASSERT_TRUE(testutil::waitUntil([&] { return !vm->needsProfileSetup() && vm->userName() == "Kim"; }));
    EXPECT_FALSE(userDoc(vm->userSession()->uid).contains("contact_email")) << "spaces only: none";

    // The view model keeps the trimmed address with its case as typed, while the stored document
    // holds it in lower case.
    view->contactField()->setText(" Kim@Example.COM ");
    view->submit();
    ASSERT_TRUE(testutil::waitUntil([&] { return vm->userContactEmail() == "Kim@Example.COM"; }));
    EXPECT_EQ(userDoc(vm->userSession()->uid).value("contact_email"), CloudValue("kim@example.com"));
}

// The answers a cloud server gives to a contact address (RemoteAuthService passes them on as
// they come): a link mailed, or no mail at all; the accounts stay the embedded ones.
class ServerAnswers : public EmbeddedAuthService {
public:
    using EmbeddedAuthService::EmbeddedAuthService;
    // Reports a server host, which the screens below use to pick the cloud-server wording.
    QString serverHost() const override { return QStringLiteral("cloud.example.org"); }
    QCoro::Task<AuthResult<bool>> confirmContactAddress() override
    {
        ++asked;
        // With mail the answer is false with no error, meaning a link went out and the address is
        // still unconfirmed; without mail, the mailUnavailable error carries the text the account
        // screen appends to its note.
        if (mails)
            co_return false;
        co_return authServiceError(AuthServiceErrorCode::mailUnavailable,
                                   QStringLiteral("This server sends no mail, so the address cannot be confirmed."));
    }
    // The test flips mails between calls, and asked counts the calls so each screen action can be
    // checked to ask the server exactly once.
    bool mails = true;
    int asked = 0;
};

// On a server, profile set-up says a link will be mailed, the panel then says it was, and the
// account screen shows the address with its state; a server without mail says it cannot
// confirm it, and no button offers another link.
TEST_F(AccountScreens, OnACloudServerTheScreensSayWhatTheContactAddressAwaits)
{
    AuthServiceOptions o;
    // This second service gets its own profile directory but reuses the fixture's accounts and
    // issuer key files.
    o.profileDir = profileDir("server");
    o.accountsFile = dataDir() + "/accounts.sqlite";
    o.issuerKeyFile = dataDir() + "/local-issuer.pem";
    o.config = AuthConfig::defaults();
    o.passwordIterations = 20000;
    ServerAnswers server(o);
    // The store is wired to this service for the rest of the test; the connection is kept so it
    // can be undone at the end.
    const QMetaObject::Connection serverWiring = connectCloudStoreToAuth(store.get(), &server);
    AuthViewModel serverVm(&server, store.get());
    // Signs in through the server service rather than the fixture's own auth service.
    signInGoogle(EmulatedAccount{"x7k2p9@privaterelay.appleid.com", "Kim", {}, {}}, &server);
    ASSERT_TRUE(testutil::waitUntil([&] { return serverVm.isSignedIn() && serverVm.needsProfileSetup(); }));

    ProfileSetupView setup(&serverVm, &loader);
    setup.setAttribute(Qt::WA_DontShowOnScreen);
    setup.show();
    ASSERT_TRUE(setup.contactSection()->isVisible());
    QStringList notes;
    for (QLabel* l : setup.contactSection()->findChildren<QLabel*>())
        notes << l->text();
    // The labels are joined with '|' only so that a failure shows every note that was found.
    EXPECT_TRUE(notes.contains(ProfileSetupView::kRelayNoteServer)) << notes.join('|').toStdString();
    setup.contactField()->setText("kim@example.com");
    setup.submit();
    ASSERT_TRUE(testutil::waitUntil([&] { return !serverVm.needsProfileSetup(); }));
    // Submitting the contact address asks the server once; the toast then reports that the link
    // was mailed.
    EXPECT_EQ(server.asked, 1);
    ASSERT_TRUE(testutil::waitUntil([&] { return ToastManager::shared()->currentToast().has_value(); }));
    EXPECT_EQ(ToastManager::shared()->currentToast()->message, AuthViewModel::kContactLinkMailed);

    AccountView account(&serverVm, &loader);
    account.setAttribute(Qt::WA_DontShowOnScreen);
    // The spy is attached before show(), so a profileLoaded emitted while showing is counted too.
    QSignalSpy loaded(&account, &AccountView::profileLoaded);
    account.show();
    ASSERT_TRUE(testutil::waitUntil([&] { return loaded.count() == 1; }));
    ASSERT_TRUE(account.contactBox()->isVisible());
    EXPECT_EQ(account.contactField()->text(), "kim@example.com");
    EXPECT_EQ(account.contactNoteLabel()->text(), AuthViewModel::kContactLinkMailed);
    ASSERT_TRUE(account.sendLinkButton()->isVisible());
    EXPECT_EQ(account.sendLinkButton()->text(), AccountView::kSendLink);

    // Asked again of a server that sends no mail.
    server.mails = false;
    // The second request gets the mail-unavailable error: the button hides, the note becomes the
    // not-confirmable prefix followed by the server's message, and the state becomes
    // cannotConfirm.
    QTest::mouseClick(account.sendLinkButton(), Qt::LeftButton);
    ASSERT_TRUE(testutil::waitUntil([&] { return !account.sendLinkButton()->isVisible(); }));
    EXPECT_EQ(server.asked, 2);
    EXPECT_EQ(account.contactNoteLabel()->text(),
              AuthViewModel::kContactNotConfirmable + "This server sends no mail, so the address cannot be confirmed.");
    EXPECT_EQ(serverVm.contactAddressState(), AuthViewModel::ContactAddressState::cannotConfirm);
    // Not confirmed, so nobody finds Kim by it.
    EXPECT_NE(userDoc(serverVm.userSession()->uid).value("verified_contact_email"), CloudValue("kim@example.com"));
    // The store's wiring goes back to the fixture's auth service before the local server service
    // goes out of scope.
    QObject::disconnect(serverWiring);
    connectCloudStoreToAuth(store.get(), auth.get());
}

TEST_F(AccountScreens, EveryFieldAndLinkOfProfileSetupIsReachableAndWhole)
{
    // Whether `w` lies wholly inside the scroll area's visible part, as scrolled now.
    const auto wholeInView = [](ProfileSetupView& v, QWidget* w) {
        // Maps the widget's origin into viewport coordinates and requires its whole rectangle to
        // lie inside the viewport's rect.
        QWidget* port = v.scrollArea()->viewport();
        return port->rect().contains(QRect(w->mapTo(port, QPoint(0, 0)), w->size()));
    };
    const auto settle = [](ProfileSetupView& v) {
        // Forces pending layout work to apply and lets queued events run, so geometries and the
        // scroll range are current.
        v.layout()->activate();
        testutil::spin(30);
    };

    // An ordinary account with its provider photo edited: the link shows, and all of it fits
    // above "Continue" without scrolling.
    auto plain = profileFor(EmulatedAccount{"lee@example.com", "Lee", "http://127.0.0.1:9/lee.png", {}});
    // Moving the URL away from the provider photo makes the restore button part of the layout
    // being measured.
    plain->avatarField()->setText("http://127.0.0.1:9/other.png");
    settle(*plain);
    ASSERT_TRUE(plain->useProviderAvatarButton()->isVisible());
    EXPECT_LE(plain->scrollArea()->geometry().bottom(), plain->continueButton()->geometry().top());
    EXPECT_EQ(plain->scrollArea()->verticalScrollBar()->maximum(), 0) << "nothing to scroll";
    for (QWidget* w : {static_cast<QWidget*>(plain->nameField()), static_cast<QWidget*>(plain->avatarField()),
                       static_cast<QWidget*>(plain->useProviderAvatarButton())})
        EXPECT_TRUE(wholeInView(*plain, w)) << w->metaObject()->className();
    // Signs out so that the next profileFor signs a different account in.
    ASSERT_FALSE(vm->signOut());

    // A relay account's contact section is in full view at once (the form opens scrolled to
    // it), and scrolls into full view above the fixed button, the field off the button.
    auto relay = profileFor(EmulatedAccount{"q1w2e3@privaterelay.appleid.com", "Kim", "http://127.0.0.1:9/kim.png", {}});
    // Clearing the URL also shows the restore button, since the field no longer holds the provider
    // photo.
    relay->avatarField()->setText("");
    settle(*relay);
    ASSERT_TRUE(relay->contactSection()->isVisible());
    EXPECT_TRUE(wholeInView(*relay, relay->contactSection())) << "the contact section is not in sight at the fold";
    QScrollBar* bar = relay->scrollArea()->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    testutil::spin(10);
    EXPECT_TRUE(wholeInView(*relay, relay->contactSection()));
    const QWidget* port = relay->scrollArea()->viewport();
    // At least 8 px must separate the bottom of the contact field from the bottom of the viewport,
    // the edge that lies above Continue.
    EXPECT_GE(port->height() - (relay->contactField()->mapTo(port, QPoint(0, 0)).y() + relay->contactField()->height()), 8)
        << "the field touches \"Continue\"";
    EXPECT_TRUE(wholeInView(*relay, relay->useProviderAvatarButton()));
    EXPECT_LE(relay->scrollArea()->geometry().bottom(), relay->continueButton()->geometry().top());
}

TEST_F(AccountScreens, AFailedSaveShowsTheRedLineAndReenablesContinue)
{
    auto view = profileFor(EmulatedAccount{"cy@example.com", "Cy", {}, {}});
    // Signing out underneath the open screen makes the next save fail.
    ASSERT_FALSE(auth->signOut());
    ASSERT_TRUE(testutil::waitUntil([&] { return !vm->isSignedIn(); }));
    view->nameField()->setText("Cy");
    view->submit();
    // A failed save must show the error line, end the busy state, re-enable Continue and leave the
    // typed name in place.
    ASSERT_TRUE(testutil::waitUntil([&] { return view->errorMessage().has_value(); }));
    EXPECT_EQ(view->errorLabel()->text(), "Failed to save profile. Please try again.");
    EXPECT_TRUE(view->errorLabel()->isVisible());
    EXPECT_FALSE(view->isLoading());
    EXPECT_TRUE(view->continueButton()->isEnabled());
    EXPECT_EQ(view->nameField()->text(), "Cy");
}

TEST(ProviderPageDialogTest, TheNoteSaysWhereAccountsAreKept)
{
    // An empty server means accounts kept on this computer; a host name is written into the note.
    const struct {
        QString server, note;
    } cases[] = {
        {"", "Accounts are kept on this computer. The same e-mail address always signs in to the same account."},
        {"10.0.0.1", "Accounts are kept on the cloud server 10.0.0.1. The same e-mail address always signs in to the same account."},
    };
    for (const auto& c : cases) {
        DialogProviderPagePresenter presenter;
        // setServer takes a callback, not a value, so the server is read at the time the page is
        // presented.
        presenter.setServer([&] { return c.server; });
        auto page = presenter.present("apple");
        ASSERT_NE(presenter.dialog(), nullptr);
        EXPECT_EQ(presenter.dialog()->note()->text(), c.note);
        EXPECT_TRUE(presenter.dialog()->note()->isVisible());
        // Rejecting the dialog completes the pending page with the cancelled outcome.
        presenter.dialog()->reject();
        EXPECT_EQ(QCoro::waitFor(std::move(page)).outcome, ProviderPageResult::Outcome::cancelled);
    }
}

TEST(ProviderPageDialogTest, OneDialogAtATimeAnsweringOkOrCancel)
{
    DialogProviderPagePresenter presenter;
    auto first = presenter.present("google");
    ProviderPageDialog* dialog = presenter.dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), "Sign in with Google");
    QPushButton* ok = dialog->buttons()->button(QDialogButtonBox::Ok);
    // OK stays disabled while the fields are empty or the email is not an address, and turns on
    // once both fields hold valid text.
    EXPECT_FALSE(ok->isEnabled());
    dialog->emailField()->setText("not-an-address");
    EXPECT_FALSE(ok->isEnabled());
    dialog->emailField()->setText("  Ann@Example.com ");
    dialog->nameField()->setText(" Ann ");
    EXPECT_TRUE(ok->isEnabled());
    QTest::mouseClick(ok, Qt::LeftButton);
    // The result carries the email and the name trimmed, with the email's case kept as typed.
    const ProviderPageResult entered = QCoro::waitFor(std::move(first));
    EXPECT_EQ(entered.outcome, ProviderPageResult::Outcome::entered);
    EXPECT_EQ(entered.identity.email, "Ann@Example.com");
    EXPECT_EQ(entered.identity.displayName, "Ann");
    // Once answered, the presenter no longer holds a dialog.
    EXPECT_EQ(presenter.dialog(), nullptr);

    // Presenting a second page while one is open completes the first with replaced and hides or
    // deletes its dialog; the new dialog takes its place.
    auto a = presenter.present("zoho");
    QPointer<ProviderPageDialog> aDialog = presenter.dialog();
    auto b = presenter.present("apple");
    EXPECT_EQ(QCoro::waitFor(std::move(a)).outcome, ProviderPageResult::Outcome::replaced);
    EXPECT_TRUE(aDialog.isNull() || !aDialog->isVisible());
    ASSERT_NE(presenter.dialog(), nullptr);
    EXPECT_EQ(presenter.dialog()->windowTitle(), "Sign in with Apple");
    // Pressing Cancel completes the second page with the cancelled outcome.
    QTest::mouseClick(presenter.dialog()->buttons()->button(QDialogButtonBox::Cancel), Qt::LeftButton);
    EXPECT_EQ(QCoro::waitFor(std::move(b)).outcome, ProviderPageResult::Outcome::cancelled);
}
