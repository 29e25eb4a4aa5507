// "Continue in your browser": Cancel (or closing the note) cancels the flow once; a flow that
// ends on its own closes the note.
#include "ui/BrowserWaitDialog.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

TEST(BrowserWaitDialog, CancelEndsTheFlowAndTheFlowClosesTheNote)
{
    DialogBrowserWaitPresenter presenter;
    int cancelled = 0;
    const int id = presenter.showWaiting("zoho", [&] { ++cancelled; });
    QPointer<BrowserWaitDialog> dialog = presenter.dialog(id);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), "Sign in with Zoho");
    QStringList texts;
    for (QLabel* l : dialog->findChildren<QLabel*>())
        texts << l->text();
    EXPECT_TRUE(texts.contains("Continue in your browser"));
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(cancelled, 1);
    EXPECT_FALSE(dialog && dialog->isVisible());
    ASSERT_TRUE(testutil::waitUntil([&] { return dialog.isNull(); }));
    presenter.closeWaiting(id); // the flow's own close afterwards changes nothing
    EXPECT_EQ(cancelled, 1);

    // Escape cancels too; a flow that ends first closes the note without cancelling.
    const int second = presenter.showWaiting("google", [&] { ++cancelled; });
    EXPECT_EQ(presenter.dialog(second)->windowTitle(), "Sign in with Google");
    QTest::keyClick(presenter.dialog(second), Qt::Key_Escape);
    EXPECT_EQ(cancelled, 2);
    const int third = presenter.showWaiting("zoho", [&] { ++cancelled; });
    QPointer<BrowserWaitDialog> open = presenter.dialog(third);
    presenter.closeWaiting(third);
    EXPECT_FALSE(open && open->isVisible());
    testutil::spin(20);
    EXPECT_EQ(cancelled, 2);
}
