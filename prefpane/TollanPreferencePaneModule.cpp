// The plug-in Tollan.prefPane's entry: the factory that tollan-preferences finds through
// QPluginLoader, asked once on the GUI thread for the pane. Everything the pane shares with the
// other deliverables (the stores, the log set-up, the run loop) is set up here, inside the
// plug-in, so it exists once.
#include <QObject>
#include <QtPlugin>

#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNAuthorizedSensorDefaults.h"
#include "platform/qtloop/RunLoopQt.h"
#include "prefpane/TollanPreferencePane.h"
#include "prefpane/host/TollanPanePlugin.h"

class TollanPreferencePanePlugin : public QObject, public TollanPanePluginFactory {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID TollanPanePluginFactory_iid)
  Q_INTERFACES(TollanPanePluginFactory)

 public:
  TollanPanePlugin* createPane() override {
    // Qt's loop serves the main run loop, before any object of the pane's asks for it.
    tollan::installQtMainLoop();
    KVLogSelectDeliverable(KVLogPaneDeliverable());
    SNSensorDefaults::installSystemDefaults(SNSensorDefaults::create<SNAuthorizedSensorDefaults>());
    return new TollanPreferencePane();
  }
};

#include "TollanPreferencePaneModule.moc"
