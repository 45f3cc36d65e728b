// The entry point of the plug-in Tollan.prefPane: the host resolves TollanPanePluginCreate and
// calls it once on the GUI thread. Everything the pane shares with the other deliverables (the
// stores, the log set-up, the run loop) is set up here, inside the plug-in, so it exists once.
#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNAuthorizedSensorDefaults.h"
#include "platform/qtloop/RunLoopQt.h"
#include "prefpane/TollanPreferencePane.h"

extern "C" Q_DECL_EXPORT TollanPanePlugin* TollanPanePluginCreate() {
  // Qt's loop serves the main run loop, before any object of the pane's asks for it.
  tollan::installQtMainLoop();
  KVLogSelectDeliverable(KVLogPaneDeliverable());
  SNSensorDefaults::installSystemDefaults(SNSensorDefaults::create<SNAuthorizedSensorDefaults>());
  return new TollanPreferencePane();
}
