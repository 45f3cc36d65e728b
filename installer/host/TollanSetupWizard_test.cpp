// The wizard's pages for what the section answers, with a stand-in plug-in: which pages appear,
// and that a refusal ends the set-up on its welcome page with the section's words.
#include "installer/host/TollanSetupWizard.h"

#include <gtest/gtest.h>

#include <optional>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include "installer/host/InstallerPlugin.h"

namespace {

// Runs the wizard against a stub plug-in, so that its pages and texts can be checked with no real
// service, account or sign-in. A test sets the answers on StubFactory, which passes them to the
// StubSection it creates; the wizard asks that section which pages to show and the factory to
// start the service. The stubs count the starts, which lets the tests check their order as well as
// the words on the pages.
class StubPane : public InstallerPane {
 public:
  std::string title() const override { return "Account Details"; }
  QWidget* contentView() override { return view_; }

 private:
  QWidget* view_ = new QWidget;
};

class StubSection : public InstallerSection {
 public:
  // An empty `refusal` means that the section does not refuse. Both the stored account and the
  // refusal cases pass `loads` as false, so only this text tells them apart.
  StubSection(bool loads, std::string refusal) : loads_(loads), refusal_(std::move(refusal)) {}
  bool shouldLoad() override { return loads_; }
  std::string loadRefusal() const override { return refusal_; }
  std::unique_ptr<InstallerPane> createPane() override { return std::make_unique<StubPane>(); }
  InstallerAgentStart startSessionAgent() override {
    agentStarts++;
    return agent;
  }
  InstallerAgentStart agent = InstallerAgentStart::kNotNeeded;
  int agentStarts = 0;

 private:
  bool loads_;
  std::string refusal_;
};

class StubFactory : public InstallerPluginFactory {
 public:
  StubFactory(bool loads, std::string refusal) : loads_(loads), refusal_(std::move(refusal)) {}
  std::unique_ptr<InstallerSection> createSection() override {
    auto section = std::make_unique<StubSection>(loads_, refusal_);
    section->agent = agent;
    // The caller owns the section and this pointer only observes it, so it may be read only while
    // the wizard lives. A second createSection() would overwrite it.
    this->section = section.get();
    return section;
  }
  std::unique_ptr<InstallerServiceStart> startService(
      std::function<void(const InstallerServiceResult&)> done) override {
    starts++;
    // The answer comes from the event loop, after startService() has returned, which gives a test
    // time to look at the page before the start has ended. `done` and the result are copied
    // because the timer fires after this call. With no result set, `done` is never called.
    if (result)
      QTimer::singleShot(0, [done, r = *result] { done(r); });
    return nullptr;
  }
  int starts = 0;
  std::optional<InstallerServiceResult> result;
  InstallerAgentStart agent = InstallerAgentStart::kNotNeeded;
  StubSection* section = nullptr;

 private:
  bool loads_;
  std::string refusal_;
};

TEST(TollanSetupWizardTest, ShowsThePagesTheSectionAsksFor) {
  struct Case {
    const char* name;
    bool loads;
    const char* refusal;
    QList<int> pages;
  } cases[] = {
      {"no account stored", true, "", {0, 1, 2}},
      {"an account stored", false, "", {0, 2}},
      {"a user who is not an administrator", false, "Only an administrator can set up.", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubFactory factory(c.loads, c.refusal);
    TollanSetupWizard wizard(&factory);
    EXPECT_EQ(wizard.pageIds(), c.pages);
    auto* stop = wizard.page(TollanSetupWizard::kWelcomePage)->findChild<QLabel*>("stopText");
    // The label must exist exactly when there is a refusal: the first two cases expect none, the
    // third expects the section's words unchanged.
    EXPECT_EQ(stop != nullptr, *c.refusal != '\0');
    if (stop) {
      EXPECT_EQ(stop->text().toStdString(), c.refusal);
      EXPECT_TRUE(wizard.page(TollanSetupWizard::kWelcomePage)->isFinalPage());
    }
    EXPECT_EQ(factory.starts, 0) << "nothing starts before the last page";
  }
}

// The agent is started once the service's start has ended, and the last page says what became of
// it only where the user has something to know.
TEST(TollanSetupWizardTest, TheLastPageTellsWhatBecameOfTheSessionAgent) {
  struct Case {
    InstallerAgentStart agent;
    const char* says;  // nullptr: nothing about the agent
  } cases[] = {
      {InstallerAgentStart::kStarted, nullptr},
      {InstallerAgentStart::kRunning, nullptr},
      {InstallerAgentStart::kAtNextLogin, "the agent starts at the next login"},
      {InstallerAgentStart::kFailed, "could not be started for this session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.agent));
    // A section that does not load leaves out the account page, so the single next() below goes
    // from page 0 straight to page 2.
    StubFactory factory(false, "");
    factory.result = InstallerServiceResult{InstallerServiceResult::kStarted, {}};
    factory.agent = c.agent;
    TollanSetupWizard wizard(&factory);
    wizard.show();
    wizard.next();
    ASSERT_EQ(wizard.currentId(), TollanSetupWizard::kStartPage);
    // The service's result is still waiting in its timer here, as no events have run since next().
    EXPECT_EQ(factory.section->agentStarts, 0) << "not before the service's start has ended";
    QAbstractButton* finish = wizard.button(QWizard::FinishButton);
    // Runs the events that deliver the result. The rounds are limited, so a Finish button that
    // stays disabled ends in the assertion below.
    for (int i = 0; i < 100 && !finish->isEnabled(); i++)
      QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_TRUE(finish->isEnabled());
    EXPECT_EQ(factory.section->agentStarts, 1);
    std::string text = wizard.currentPage()->findChild<QLabel*>("startText")->text().toStdString();
    EXPECT_NE(text.find("has been started"), std::string::npos) << text;
    // Checks both directions: for kStarted and kRunning the word "agent" must not appear at all,
    // for the other two it must.
    EXPECT_EQ(text.find("agent") != std::string::npos, c.says != nullptr) << text;
    if (c.says) {
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    EXPECT_FALSE(wizard.button(QWizard::BackButton)->isVisible());
    EXPECT_FALSE(wizard.button(QWizard::CancelButton)->isVisible());
  }
}

TEST(TollanSetupWizardTest, APlugInThatDoesNotLoadIsReported) {
  TollanSetupWizard wizard(nullptr, "Cannot load library");
  EXPECT_EQ(wizard.pageIds(), QList<int>{0});
  auto* stop = wizard.page(TollanSetupWizard::kWelcomePage)->findChild<QLabel*>("stopText");
  ASSERT_NE(stop, nullptr);
  // Looks for the loader's error within the text, so the wizard may put words of its own around
  // it.
  EXPECT_NE(stop->text().indexOf("Cannot load library"), -1);
}

}  // namespace
