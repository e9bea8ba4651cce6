// The channel gate and the modules that read the current voice.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processChannelGate(Node& node, int32_t clock);

// Gates rendered by one reader in one block whose level followers wait to
// run side by side. Nothing reads a gate's level or sleep word before its
// next block (a note-on writes them between blocks), so the follower may run
// after the reader has pulled its other inputs: the gate's block, the pulls
// and their order are as processChannelGate's.
constexpr int kMaxBatchedGates = 16;
struct GateBatch {
    int count = 0;
    Node* gates[kMaxBatchedGates];
    uint32_t bits[kMaxBatchedGates];
    alignas(32) double sums[kBlockFrames][kMaxBatchedGates];  // each frame's |left| + |right|, per gate
};
// Renders the gate as processChannelGate does and leaves its follower to the
// batch; a full batch has the gate rendered whole. True when the gate joined.
bool renderGateLater(Node& node, int32_t clock, GateBatch& batch);
// Runs the batch's followers, then empties it.
void followGates(GateBatch& batch);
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

// The gate passes signal * gain and follows the level of the product.
enum ChannelGateInput : int { GateInSignal = 0, GateInGain = 1, GateInputCount = 2 };
enum ChannelGateWord : int { GateLevel = 0, GateAwake = 1 };

// The voice amplifier passes signal * envelope and reports the envelope's
// stage in its own state word 0 (VoiceAmpStage).
enum VoiceAmpInput : int { VoiceAmpInSignal = 0, VoiceAmpInEnvelope = 1, VoiceAmpInputCount = 2 };
enum VoiceAmpWord : int { VoiceAmpStage = 0 };

// KeyTrack and VelocityTrack: the note's value times the scale.
enum VoiceTrackInput : int { VoiceTrackInScale = 0, VoiceTrackInputCount = 1 };
// One draw per note times the amount; a negative amount draws both channels.
enum VoiceRandomInput : int { VoiceRandomInAmount = 0, VoiceRandomInputCount = 1 };

}  // namespace velmora
