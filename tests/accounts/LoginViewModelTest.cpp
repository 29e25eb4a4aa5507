/*
 * Tests of LoginViewModel over the fixture's auth service, with the model's settings file in
 * profile "one". Registration refuses mismatched passwords before any request, succeeds with
 * matching ones, and reports service errors through errorMsg and showError. Login refuses a wrong
 * password, then succeeds, sets status and stores it in that settings file.
 */
#include "AccountsFixture.h"
#include "accounts/LoginViewModel.h"
#include "support/TestUtil.h"

#include <QSettings>

namespace {

class LoginViewModelTest : public AccountsFixture {
protected:
    QString settingsFile() const { return profileDir("one") + "/brelvo.ini"; }
    // A fresh model per call, bound to the fixture's service and profile "one"'s settings file.
    std::unique_ptr<LoginViewModel> makeModel() { return std::make_unique<LoginViewModel>(auth.get(), settingsFile()); }
};

} // namespace

TEST_F(LoginViewModelTest, MismatchedPasswordsAreRefusedBeforeAnyRequest)
{
    auto m = makeModel();
    m->setRegisterUserName("new@example.com");
    m->setRegisterPassword("password-one");
    m->setReEnterPassword("password-two");
    m->registerUser();
    EXPECT_EQ(m->errorMsg(), "The passwords do not match");
    EXPECT_TRUE(m->showError());
    EXPECT_FALSE(m->isLoading());
    // Gives any stray request time to complete before checking that nobody signed in.
    testutil::spin(100);
    EXPECT_FALSE(auth->currentUser().has_value());
    // The address is still free: nothing was created.
    EXPECT_TRUE(await(auth->createUserWithEmail("new@example.com", "password-one")).ok());
}

TEST_F(LoginViewModelTest, RegisterThenLoginAndRefuseAWrongPassword)
{
    auto m = makeModel();
    LogCapture log;
    m->setRegisterUserName("Reg@Example.com");
    m->setRegisterPassword("a good password");
    m->setReEnterPassword("a good password");
    m->registerUser();
    EXPECT_TRUE(m->isLoading());
    // The success text also arrives through errorMsg, so its appearance marks the end of
    // registration.
    ASSERT_TRUE(testutil::waitUntil([&] { return !m->errorMsg().isEmpty(); }, 20000));
    EXPECT_EQ(m->errorMsg(), "Account created successfully");
    EXPECT_TRUE(m->showError());
    EXPECT_FALSE(m->status());
    EXPECT_TRUE(log.contains("Success registering"));
    auth->signOut();

    m->setUserName("reg@example.com");
    m->setPassword("a wrong password");
    m->login();
    // The message arrives while the last one is still shown: showError flips to false.
    ASSERT_TRUE(testutil::waitUntil([&] { return !m->showError(); }, 20000));
    EXPECT_EQ(m->errorMsg(), "The e-mail address or password is incorrect.");
    EXPECT_FALSE(m->status());
    EXPECT_FALSE(auth->currentUser().has_value());

    m->setPassword("a good password");
    m->login();
    ASSERT_TRUE(testutil::waitUntil([&] { return m->status(); }, 20000));
    EXPECT_TRUE(log.contains("Success logging in"));
    ASSERT_TRUE(auth->currentUser().has_value());
    // Login used lowercase, yet the account keeps the address as registered.
    EXPECT_EQ(auth->currentUser()->email, QString("Reg@Example.com"));
    // status lives in the profile's settings file.
    QSettings s(settingsFile(), QSettings::IniFormat);
    EXPECT_TRUE(s.value(LoginViewModel::kStatusKey).toBool());
}

TEST_F(LoginViewModelTest, ServiceErrorsReachTheMessage)
{
    auto m = makeModel();
    m->setRegisterUserName("not an address");
    m->setRegisterPassword("whatever long");
    m->setReEnterPassword("whatever long");
    m->registerUser();
    ASSERT_TRUE(testutil::waitUntil([&] { return m->showError(); }));
    EXPECT_EQ(m->errorMsg(), "The e-mail address is badly formatted.");
}
