// Placeholder: the tables stay zero until the wavetable build lands.
#include "engine/wavetables.h"

namespace velmora {

Wavetables gWavetables;

void buildWavetables() {}

}  // namespace velmora
