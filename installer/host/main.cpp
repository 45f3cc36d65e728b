// tollan-setup: signs this computer in to the Tollan account and starts the daemon.
#include "installer/host/TollanSetupWizard.h"

int main(int argc, char** argv) {
  return tollanSetupMain(argc, argv, TollanSetupPluginPath);
}
