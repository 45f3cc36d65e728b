// What the host program `tollan-preferences` sees of a settings pane plug-in: the pane's load
// steps, called in this order on the GUI thread. The host links Qt alone, so this header uses
// nothing else; the plug-in exports one C function that makes its pane.
//
//   auto create = reinterpret_cast<TollanPanePluginCreateFunction>(
//       library.resolve(kTollanPanePluginCreateSymbol));
//   TollanPanePlugin* pane = create();
//   window.setCentralWidget(pane->assignMainView());
//   pane->mainViewDidLoad();
//   window.show();
//   pane->didSelect();
#pragma once

#include <QObject>
#include <QWidget>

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

using TollanPanePluginCreateFunction = TollanPanePlugin* (*)();
inline constexpr char kTollanPanePluginCreateSymbol[] = "TollanPanePluginCreate";
