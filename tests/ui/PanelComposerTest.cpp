// The message composer on its own: its quick messages and their modes, the effect menu, the
// custom message and its edges; and the focus rings of the panel's buttons.
#include "PanelFixture.h"

#include "cloud/MessagesViewModel.h"
#include "support/TestUtil.h"
#include "ui/GlassBackButton.h"
#include "ui/MessageSelectionView.h"
#include "ui/PanelKit.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

using testutil::waitUntil;

// One recorded send from either signal: the text, both flags and the effect. The defaulted
// equality lets a whole list of sends be checked in one EXPECT_EQ, order included.
struct Sent {
    QString text;
    bool isUrgent;
    bool isSilent;
    PingEffect effect;
    bool operator==(const Sent&) const = default;
};

// Each test gets a composer for Bob with the default quick messages, shown at 280 x 360. quick and
// custom record every emission of the two send signals, in the order they happen.
class ComposerTest : public ::testing::Test {
protected:
    ComposerTest() : view(named("Bob", "u-bob"), MessagesViewModel::defaultPredefinedMessages())
    {
        // Connected in the constructor, before any test runs, so no emission is missed. Only the
        // predefined message's text is kept, so the recorded values compare by value.
        QObject::connect(&view, &MessageSelectionView::messageSelected,
                         [this](const PredefinedMessage& m, bool u, bool s, PingEffect e) { quick << Sent{m.text, u, s, e}; });
        QObject::connect(&view, &MessageSelectionView::customMessageSent,
                         [this](const QString& t, bool u, bool s, PingEffect e) { custom << Sent{t, u, s, e}; });
        view.resize(280, 360);
        view.show();
    }
    MessageSelectionView view;
    QList<Sent> quick;
    QList<Sent> custom;
};

TEST_F(ComposerTest, EveryModeOfAQuickMessageSendsItsFlags)
{
    // Seven rows come from the default predefined messages. The fourth, at index 3, is the one
    // driven below.
    ASSERT_EQ(view.rows().size(), 7);
    EXPECT_NE(view.quickSeparator(), nullptr);
    MessageOptionRow* row = view.rows()[3];
    EXPECT_EQ(row->message().text, "Quick sync?");
    // A plain click on the row sends nothing.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_TRUE(quick.isEmpty());

    // The clicks go silent, casual, urgent. So the expected list holds isSilent first, then
    // neither flag, then isUrgent.
    QTest::mouseClick(row->controls()->button(PingUrgencyMode::silent), Qt::LeftButton);
    QTest::mouseClick(row->controls()->button(PingUrgencyMode::casual), Qt::LeftButton);
    QTest::mouseClick(row->controls()->button(PingUrgencyMode::urgent), Qt::LeftButton);
    // The menu has no parent and is owned by the unique_ptr. Triggering index 4 sends a casual
    // message with that effect; in the order checked by the next test, index 4 is Fireflies.
    std::unique_ptr<QMenu> menu(row->controls()->button(PingUrgencyMode::casual)->makeEffectMenu(nullptr));
    menu->actions()[4]->trigger(); // fireflies
    EXPECT_EQ(quick, (QList<Sent>{{"Quick sync?", false, true, PingEffect::none},
                                  {"Quick sync?", false, false, PingEffect::none},
                                  {"Quick sync?", true, false, PingEffect::none},
                                  {"Quick sync?", false, false, PingEffect::fireflies}}));
}

TEST_F(ComposerTest, EffectMenuListsTheEightEffectsInOrderOnTheCasualButtonsOnly)
{
    // Parallel lists: the action at index i must show labels[i] and carry raw[i] as its data.
    const QStringList labels{"Confetti", "Hand Wave", "Love", "Door Knock", "Fireflies", "Fireworks", "Rain", "Snow"};
    const QStringList raw{"confetti", "handwave", "love", "door_knock", "fireflies", "fireworks", "rain", "snow"};
    // With blank text the custom controls are hidden, as the next test shows. So one character is
    // typed before the same checks run on them as on the first quick row.
    view.expandCustom();
    view.customField()->setText("x");
    for (SendControls* controls : {view.rows()[0]->controls(), view.customControls()}) {
        std::unique_ptr<QMenu> menu(controls->button(PingUrgencyMode::casual)->makeEffectMenu(nullptr));
        ASSERT_NE(menu, nullptr);
        QStringList texts, data;
        for (QAction* a : menu->actions()) {
            texts << a->text();
            data << a->data().toString();
            EXPECT_FALSE(a->icon().isNull());
        }
        EXPECT_EQ(texts, labels);
        EXPECT_EQ(data, raw);
        // Only the casual button builds an effect menu. The silent and urgent buttons return null,
        // so nothing is left to free.
        EXPECT_EQ(controls->button(PingUrgencyMode::silent)->makeEffectMenu(nullptr), nullptr);
        EXPECT_EQ(controls->button(PingUrgencyMode::urgent)->makeEffectMenu(nullptr), nullptr);
        EXPECT_EQ(controls->button(PingUrgencyMode::casual)->toolTip(), "Send casual (right-click for effects)");
        EXPECT_EQ(controls->button(PingUrgencyMode::silent)->toolTip(), "Send silent");
        EXPECT_EQ(controls->button(PingUrgencyMode::urgent)->toolTip(), "Send urgent");
    }
}

TEST_F(ComposerTest, CustomTextIsTrimmedOfSpacesAndBlankTextSendsNothing)
{
    EXPECT_FALSE(view.customField()->isVisible());
    QTest::mouseClick(view.customRow(), Qt::LeftButton);
    EXPECT_TRUE(view.isCustomExpanded());
    EXPECT_TRUE(view.customField()->isVisible());
    EXPECT_TRUE(view.cancelButton()->isVisible());
    EXPECT_EQ(view.customField()->placeholderText(), "Type your message...");

    // Blank text: no buttons, and Return sends nothing.
    for (const QString& blank : {QString("   "), QString("\t \u00a0\u2003")}) {
        // Both strings hold only whitespace, including a no-break space and an em space. The
        // custom controls must stay hidden for them.
        view.customField()->setText(blank);
        EXPECT_FALSE(view.customControls()->isVisible());
        QTest::keyClick(view.customField(), Qt::Key_Return);
    }
    EXPECT_TRUE(custom.isEmpty());

    // Each case pairs the typed text with the text the signal must carry.
    struct Case {
        QString typed;
        QString sent;
    };
    // The trim covers tabs, no-break and em spaces at both ends, but not spaces inside. For
    // example, "  see you  soon \t" sends "see you  soon", keeping the double space. A
    // 500-character text goes through unchanged.
    const Case cases[] = {
        {"  see you  soon \t", "see you  soon"},
        {"\u2003wave\u00a0", "wave"},
        {"x", "x"},
        {QString(500, QChar('a')), QString(500, QChar('a'))}, // no length limit
    };
    for (const Case& c : cases) {
        view.customField()->setText(c.typed);
        EXPECT_TRUE(view.customControls()->isVisible());
        QTest::keyClick(view.customField(), Qt::Key_Return);
        ASSERT_FALSE(custom.isEmpty());
        // takeLast removes the send just made, so custom is empty again for the next case. If
        // Return sent nothing, the ASSERT above catches it. Return sends as casual with no effect.
        EXPECT_EQ(custom.takeLast(), (Sent{c.sent, false, false, PingEffect::none})) << c.typed.toStdString();
    }

    view.customField()->setText(" hi ");
    QTest::mouseClick(view.customControls()->button(PingUrgencyMode::silent), Qt::LeftButton);
    QTest::mouseClick(view.customControls()->button(PingUrgencyMode::casual), Qt::LeftButton);
    QTest::mouseClick(view.customControls()->button(PingUrgencyMode::urgent), Qt::LeftButton);
    std::unique_ptr<QMenu> menu(view.customControls()->button(PingUrgencyMode::casual)->makeEffectMenu(nullptr));
    // Index 7 is the last of the eight effects, Snow.
    menu->actions()[7]->trigger();
    EXPECT_EQ(custom, (QList<Sent>{{"hi", false, true, PingEffect::none},
                                   {"hi", false, false, PingEffect::none},
                                   {"hi", true, false, PingEffect::none},
                                   {"hi", false, false, PingEffect::snow}}));
    // A send leaves the row as it was.
    EXPECT_TRUE(view.isCustomExpanded());
    // The field keeps its untrimmed text. Only the copy that was sent is trimmed.
    EXPECT_EQ(view.customField()->text(), " hi ");

    // Cancel collapses the row and clears the field at once. The button itself stays visible while
    // it fades, hence the wait below.
    QTest::mouseClick(view.cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(view.isCustomExpanded());
    EXPECT_TRUE(view.customField()->text().isEmpty());
    // "Cancel" fades out over 0.15 s, then goes.
    EXPECT_TRUE(waitUntil([&] { return !view.cancelButton()->isVisible(); }, 2000));
    // Once the fade ends, no graphics effect is left on the button.
    EXPECT_EQ(view.cancelButton()->graphicsEffect(), nullptr);
}

TEST(ComposerEdges, NoQuickMessagesAndALongNameOnOneLine)
{
    // A 300-character name and an empty message list. There is no separator and there are no rows,
    // yet the custom row still sends exactly once.
    MessageSelectionView view(named(QString(300, QChar('N')), "u-n"), {});
    view.resize(280, 400);
    view.show();
    EXPECT_EQ(view.quickSeparator(), nullptr);
    EXPECT_TRUE(view.rows().isEmpty());
    // The title must fit the 280-pixel width on one line, so the long name is shortened rather
    // than wrapped.
    EXPECT_LE(QFontMetrics(view.titleLabel()->font()).horizontalAdvance(view.titleLabel()->text()), 280);
    EXPECT_FALSE(view.titleLabel()->text().contains('\n'));
    QSignalSpy sent(&view, &MessageSelectionView::customMessageSent);
    view.expandCustom();
    view.customField()->setText("still works");
    QTest::keyClick(view.customField(), Qt::Key_Return);
    EXPECT_EQ(sent.count(), 1);
}

} // namespace

// A button wears its focus ring only for focus that came from the keyboard, never for focus
// it got because the window opened or a neighbour was disabled.
TEST(FocusRings, OnlyForFocusFromTheKeyboard)
{
    QWidget host;
    auto* field = new QLineEdit(&host);
    auto* back = new GlassBackButton([] {}, &host);
    back->move(0, 40);
    host.show();
    host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    // Of the four reasons set directly, only ShortcutFocusReason gives a ring.
    for (const auto& [reason, ring] : {std::pair{Qt::OtherFocusReason, false}, std::pair{Qt::ActiveWindowFocusReason, false},
                                       std::pair{Qt::MouseFocusReason, false}, std::pair{Qt::ShortcutFocusReason, true}}) {
        // Focus goes to the field first, so each setFocus on the button is a real change that
        // carries the new reason.
        field->setFocus(Qt::OtherFocusReason);
        back->setFocus(reason);
        ASSERT_TRUE(back->hasFocus()) << int(reason);
        EXPECT_EQ(panel::showsFocusRing(back), ring) << int(reason);
    }
    // Tab from the field: a ring. The focus passed on after a click (a disabled neighbour
    // hands it over with the Tab reason too): none.
    field->setFocus(Qt::OtherFocusReason);
    // Tab from the field hands focus to the button as keyboard focus, so the ring shows.
    QTest::keyClick(field, Qt::Key_Tab);
    ASSERT_TRUE(back->hasFocus());
    EXPECT_TRUE(panel::showsFocusRing(back));
    field->setFocus(Qt::OtherFocusReason);
    // A click on the field, then disabling it, passes focus on to the button. The test requires no
    // ring for this handover.
    QTest::mouseClick(field, Qt::LeftButton);
    field->setEnabled(false);
    ASSERT_TRUE(back->hasFocus());
    EXPECT_FALSE(panel::showsFocusRing(back));
}
