// Which vector instructions this processor runs, asked once per process. The motion detector,
// the optical-flow filter and the face check choose their wide forms from it at run time, so
// one build serves every x86-64 machine.
#pragma once

namespace tollan {

bool processorHasAvx2();
bool processorHasAvx2AndFma();

}  // namespace tollan
