// tollan-preferences: the window in place of System Preferences. It loads the settings pane
// plug-in from its install path, gives the pane's main view a window and calls the pane's load
// steps in order. It links Qt alone: the product's code, and its process-wide objects, live in
// the plug-in only.
#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QPluginLoader>

#include <QTimer>

#include <cstdio>

#include "prefpane/host/TollanPanePlugin.h"

// The installed host knows one plug-in path; the test build is compiled with the build tree's.
#ifndef TOLLAN_PANE_PATH
#define TOLLAN_PANE_PATH "/usr/local/lib/tollan/Tollan.prefPane"
#endif

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("Tollan");
  QApplication::setDesktopFileName("tollan-preferences");

  QPluginLoader loader(TOLLAN_PANE_PATH);
  auto* factory = qobject_cast<TollanPanePluginFactory*>(loader.instance());
  if (!factory) {
    std::fprintf(stderr, "tollan-preferences: cannot load %s: %s\n", TOLLAN_PANE_PATH,
                 loader.errorString().toUtf8().constData());
    QMessageBox::critical(nullptr, "Tollan", "The Tollan settings could not be loaded.");
    return 1;
  }

  TollanPanePlugin* pane = factory->createPane();
  QMainWindow window;
  window.setWindowTitle("Tollan");
  window.setCentralWidget(pane->assignMainView());
  pane->mainViewDidLoad();
  window.setFixedSize(window.sizeHint());
  window.show();
  pane->didSelect();
#ifdef TOLLAN_PANE_TESTING
  // The test build can save its window once loaded and end, so a test sees the whole host run.
  if (argc == 3 && QString(argv[1]) == "--render") {
    QString path = argv[2];
    QTimer::singleShot(200,
                       [&window, path] { QApplication::exit(window.grab().save(path) ? 0 : 1); });
  }
#endif
  int status = application.exec();
  // The plug-in stays loaded until the process ends: its objects live for the whole run.
  return status;
}
