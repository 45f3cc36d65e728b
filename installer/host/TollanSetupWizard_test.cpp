// The wizard's pages for what the section answers, with a stand-in plug-in: which pages appear,
// and that a refusal ends the set-up on its welcome page with the section's words.
#include "installer/host/TollanSetupWizard.h"

#include <gtest/gtest.h>

#include "installer/QtLeakSuppressions.h"

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include "installer/InstallerPlugin.h"

namespace {

class StubPane : public InstallerPane {
 public:
  std::string title() const override { return "Account Details"; }
  QWidget* contentView() override { return view_; }

 private:
  QWidget* view_ = new QWidget;
};

class StubSection : public InstallerSection {
 public:
  StubSection(bool loads, std::string refusal) : loads_(loads), refusal_(std::move(refusal)) {}
  bool shouldLoad() override { return loads_; }
  std::string loadRefusal() const override { return refusal_; }
  std::unique_ptr<InstallerPane> createPane() override { return std::make_unique<StubPane>(); }

 private:
  bool loads_;
  std::string refusal_;
};

class StubFactory : public InstallerPluginFactory {
 public:
  StubFactory(bool loads, std::string refusal) : loads_(loads), refusal_(std::move(refusal)) {}
  std::unique_ptr<InstallerSection> createSection() override {
    return std::make_unique<StubSection>(loads_, refusal_);
  }
  std::unique_ptr<InstallerServiceStart> startService(
      std::function<void(const InstallerServiceResult&)>) override {
    starts++;
    return nullptr;
  }
  int starts = 0;

 private:
  bool loads_;
  std::string refusal_;
};

void ensureApplication() {
  if (QApplication::instance())
    return;
  static int argc = 1;
  static char name[] = "tollan-setup";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

TEST(TollanSetupWizardTest, ShowsThePagesTheSectionAsksFor) {
  ensureApplication();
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
    EXPECT_EQ(stop != nullptr, *c.refusal != '\0');
    if (stop) {
      EXPECT_EQ(stop->text().toStdString(), c.refusal);
      EXPECT_TRUE(wizard.page(TollanSetupWizard::kWelcomePage)->isFinalPage());
    }
    EXPECT_EQ(factory.starts, 0) << "nothing starts before the last page";
  }
}

TEST(TollanSetupWizardTest, APlugInThatDoesNotLoadIsReported) {
  ensureApplication();
  TollanSetupWizard wizard(nullptr, "Cannot load library");
  EXPECT_EQ(wizard.pageIds(), QList<int>{0});
  auto* stop = wizard.page(TollanSetupWizard::kWelcomePage)->findChild<QLabel*>("stopText");
  ASSERT_NE(stop, nullptr);
  EXPECT_NE(stop->text().indexOf("Cannot load library"), -1);
}

}  // namespace
