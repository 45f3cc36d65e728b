// The plug-in module's entry: the factory that tollan-setup finds through QPluginLoader. It gives
// the account section and the daemon's start, and keeps the product's main loop (HTTP
// completions, bus messages, timers) served from Qt's event loop for as long as it is loaded.
#include <QObject>
#include <QtPlugin>

#include "foundation/logging/KVLog.h"
#include "installer/TollanDaemonServiceStart.h"
#include "installer/TollanInstallerRegistrationSection.h"
#include "installer/host/InstallerPlugin.h"
#include "platform/bus/BusConnection.h"
#include "platform/qtloop/RunLoopQt.h"

class TollanInstallerRegistrationPlugin : public QObject, public InstallerPluginFactory {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID InstallerPluginFactory_iid)
  Q_INTERFACES(InstallerPluginFactory)

 public:
  TollanInstallerRegistrationPlugin() {
    // The plug-in's log components stay off: only its system-log lines are written.
    KVLogSelectDeliverable(KVLogInstallerDeliverable());
    // Installed here, on the GUI thread and before any of the plug-in's objects asks for it, so
    // that Qt's own loop serves the product's main loop and an idle set-up wakes no thread.
    tollan::installQtMainLoop();
  }

  std::unique_ptr<InstallerSection> createSection() override {
    return std::make_unique<TollanInstallerRegistrationSection>();
  }

  std::unique_ptr<InstallerServiceStart> startService(
      std::function<void(const InstallerServiceResult&)> done) override {
    return std::make_unique<TollanDaemonServiceStart>(tollan::BusConnection::system(),
                                                      std::move(done));
  }
};

#include "TollanInstallerRegistrationPlugin.moc"
