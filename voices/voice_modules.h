// The channel gate and the modules that read the current voice.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processChannelGate(Node& node, int32_t clock);
void processVoiceAmp(Node& node, int32_t clock);
void processKeyTrack(Node& node, int32_t clock);
void processVelocityTrack(Node& node, int32_t clock);
void processVoiceRandom(Node& node, int32_t clock);

enum ChannelGateWord : int { GateLevel = 0, GateAwake = 1 };

}  // namespace velmora
