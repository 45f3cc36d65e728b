// `tollan-setup`, the program that stands in for the Installer: a wizard with a welcome page, the
// account plug-in's "Account Details" page when its section wants it, and a last page that starts
// or restarts the daemon's service so that the daemon reads the hand-over file (it reads it only
// when it starts). It links Qt alone: the settings store, the request layer and the bus live in
// the plug-in, once.
//
//   QPluginLoader loader(TollanSetupPluginPath);
//   TollanSetupWizard wizard(qobject_cast<InstallerPluginFactory*>(loader.instance()),
//                            loader.errorString());
//   wizard.show();
#pragma once

#include <QString>
#include <QWizard>
#include <memory>

class InstallerPluginFactory;
class InstallerSection;

inline constexpr const char* TollanSetupTitle = "Tollan Set-up";
inline constexpr const char* TollanSetupPluginPath =
    "/usr/local/lib/tollan/TollanInstallerRegistration";

class TollanSetupWizard : public QWizard {
  Q_OBJECT

 public:
  enum PageId : int { kWelcomePage = 0, kAccountPage = 1, kStartPage = 2 };

  // Without a factory the wizard only says why (`loadError`) on its welcome page.
  explicit TollanSetupWizard(InstallerPluginFactory* factory,
                             const QString& loadError = {},
                             QWidget* parent = nullptr);
  ~TollanSetupWizard() override;

 private:
  void _focusDefaultControl();

  std::unique_ptr<InstallerSection> section_;
};

// The program: loads the plug-in from `pluginPath` and runs the wizard. The installed program
// passes TollanSetupPluginPath; only tests pass another.
int tollanSetupMain(int argc, char** argv, const QString& pluginPath);
