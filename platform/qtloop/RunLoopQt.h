// The run loop's backend for a process whose main thread runs Qt's event loop (the settings pane
// and the set-up program): posted tasks arrive as queued invocations, descriptor watches as
// socket notifiers and the next timer as one single-shot precise QTimer, so RunLoop::main() is
// served by QApplication::exec() itself. Nothing polls: an idle loop sets no timer.
//
//   QApplication application(argc, argv);
//   tollan::installQtMainLoop();   // before anything uses RunLoop::main()
//   ... application.exec();
//
// This header shows no Qt type; only the backend's source includes Qt.
#pragma once

#include <memory>

#include "platform/runloop/RunLoopBackend.h"

namespace tollan {

class RunLoop;

// A backend on the Qt event loop of the calling thread (a QCoreApplication must exist).
std::unique_ptr<RunLoopBackend> makeQtRunLoopBackend();

// Makes the process's main loop a RunLoop on Qt's loop of the calling thread, once; later calls
// answer the same loop.
RunLoop& installQtMainLoop();

}  // namespace tollan
