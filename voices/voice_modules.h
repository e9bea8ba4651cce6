// The channel gate and the modules that read the current voice.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processChannelGate(Node& node, int32_t clock);
// A gate whose channel is silenced (solo and mute): it renders, follows its
// level and sleeps exactly as processChannelGate, then its block is zeroed,
// so whatever reads the gate hears silence while the channel's own nodes and
// the random stream run as in a full render. Installed in place of the
// gate's routine, so a heard gate pays nothing for it.
void processSilencedChannelGate(Node& node, int32_t clock);
void processVoiceAmp(Node& node, int32_t clock);
void processKeyTrack(Node& node, int32_t clock);
void processVelocityTrack(Node& node, int32_t clock);
void processVoiceRandom(Node& node, int32_t clock);

enum ChannelGateWord : int { GateLevel = 0, GateAwake = 1 };

}  // namespace velmora
