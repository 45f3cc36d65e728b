// What the host program `tollan-preferences` sees of a settings pane plug-in: the pane's load
// steps, called in this order on the GUI thread. The host links Qt alone, so this header uses
// nothing else; the plug-in is a Qt plug-in whose instance is a TollanPanePluginFactory, as the
// set-up program's plug-in is an InstallerPluginFactory (installer/host/InstallerPlugin.h).
//
//   QPluginLoader loader(path);
//   auto* factory = qobject_cast<TollanPanePluginFactory*>(loader.instance());
//   TollanPanePlugin* pane = factory->createPane();
//   window.setCentralWidget(pane->assignMainView());
//   pane->mainViewDidLoad();
//   window.show();
//   pane->didSelect();
#pragma once

#include <QObject>
#include <QWidget>
#include <QtPlugin>

class TollanPanePlugin {
 public:
  virtual ~TollanPanePlugin() = default;
  // Chooses the first view and answers the pane's main view; the host puts it in its window.
  virtual QWidget* assignMainView() = 0;
  // Sets up the lock, the observers and the controls.
  virtual void mainViewDidLoad() = 0;
  // The main view is in a shown window now.
  virtual void didSelect() = 0;
};

class TollanPanePluginFactory {
 public:
  virtual ~TollanPanePluginFactory() = default;
  // Makes the pane, once, on the GUI thread; it lives as long as the process.
  virtual TollanPanePlugin* createPane() = 0;
};

#define TollanPanePluginFactory_iid "com.kelvane.tollan.TollanPanePluginFactory/1"
Q_DECLARE_INTERFACE(TollanPanePluginFactory, TollanPanePluginFactory_iid)
