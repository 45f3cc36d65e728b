// Which form of the motion engine's per-frame loops runs: the wide one for processors with AVX2
// and FMA, chosen at run time, or the plain one that runs on every x86-64 (and elsewhere). Both
// compute the same results within the engine's tolerance; tests run each in turn.
#pragma once

namespace tollan {

// True when the wide loops run: the processor has AVX2 and FMA and tests have not turned them
// off.
bool PXWideVectorsEnabled();

// Turns the wide loops off (false) or back on where the processor has them (true). For tests.
void PXSetWideVectorsEnabledForTesting(bool enabled);

}  // namespace tollan
