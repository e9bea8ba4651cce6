// The VoiceManager: sixteen voice slots per channel, an instance of a zone
// template per sounding note, monophonic glide, and the note handlers.
#include "voices/voice_manager.h"

#include <algorithm>

#include "engine/engine.h"
#include "engine/frame_pair.h"
#include "engine/numerics.h"
#include "engine/rounding.h"
#include "voices/voice_modules.h"

namespace velmora {

namespace {

static_assert(voiceManagerWord(1) - voiceManagerWord(0) == 1 + VmInputCount,
              "the fixed layout holds each VoiceManager's descriptor and inputs back to back");

Voice* voicesOf(Node& manager) { return static_cast<Voice*>(manager.buffer); }

int chooseZone(const Node& manager, int32_t key) {
    const int8_t k = static_cast<int8_t>(key & 0xFF);
    for (int z = 0; z < kZones; ++z) {
        const uint32_t range = inputFlags(manager, VmInZoneRange + z);
        const int8_t low = static_cast<int8_t>(range & 0xFF);
        const int8_t high = static_cast<int8_t>((range >> 8) & 0xFF);
        if (low <= k && k <= high) return z;
    }
    return 0;
}

void glideStep(Node& manager, Voice& voice) {
    StateWords& s = manager.state;
    const double from = s.f[VmGlideFrom];
    const double to = s.f[VmGlideTo];
    const float glideKey =
        static_cast<float>(from + (to - from) * static_cast<double>(s.i[VmGlidePos]) / static_cast<double>(s.i[VmGlideTime]));
    s.f[VmGlideKey] = glideKey;
    voice.keyValue = static_cast<float>(glideKey / 128.0);
    voice.baseIncrement = static_cast<float>(keyIncrement(glideKey));
    s.i[VmGlidePos] = std::min(s.i[VmGlidePos] + kBlockFrames, s.i[VmGlideTime]);
}

void startGlide(Node& manager, int32_t targetKey) {
    StateWords& s = manager.state;
    s.f[VmGlideFrom] = s.f[VmGlideKey];
    s.f[VmGlideTo] = static_cast<float>(targetKey);
    s.i[VmGlidePos] = 0;
}

Node& managerOf(int32_t channel) { return *gEngine.nodes[voiceManagerWord(channel)]; }

}  // namespace

void processVoiceManager(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    for (Frame& f : node.out) f = {0.0f, 0.0f};
    StateWords& s = node.state;
    if (s.i[VmActiveCount] == 0) return;  // asleep: pulls nothing
    s.i[VmActiveCount] = 0;
    pull(node, VmInPitch, clock);
    // The factor is a function of the input's bits and the rounding direction
    // alone: under downward rounding (every render) it is recomputed only when
    // the input moves.
    const uint32_t pitchBits = inputFlags(node, VmInPitch);
    const uint32_t kept = roundingIsDownward() ? 1u : 0u;  // other directions always recompute
    if (kept == 0 || s.u[VmPitchKept] == 0 || s.u[VmPitchInput] != pitchBits) {
        s.f[VmPitchFactor] = static_cast<float>(mathExp2(inputValue(node, VmInPitch) * kSemitonesPerUnitBelow));
        s.u[VmPitchInput] = pitchBits;
        s.u[VmPitchKept] = kept;
    }
    pull(node, VmInGlide, clock);
    s.i[VmGlideTime] = floorToInt(cubeTime(inputValue(node, VmInGlide)));

    Voice* voices = voicesOf(node);
    for (int v = 0; v < kVoicesPerChannel; ++v) {
        Voice& voice = voices[v];
        if (voice.state == VoiceFree) continue;
        if (voice.state == VoiceStarted) {
            const int zone = chooseZone(node, voice.key);
            if (voice.instance != nullptr) freeInstance(voice.instance);
            ++gEngine.instanceStamp;
            voice.instance = buildInstance(gEngine.words[node.wordIndex + 1 + VmInZoneTemplate + static_cast<uint32_t>(zone)]);
        }
        ++s.i[VmActiveCount];
        if (s.i[VmGlideTime] != 0 && voice.glide != 0) glideStep(node, voice);
        voice.increment = static_cast<float>(static_cast<double>(voice.baseIncrement) * s.f[VmPitchFactor]);
        gEngine.currentVoice = &voice;
        Node* root = voice.instance;
        root->process(*root, clock);
        addFrames(node.out, root->out);
        voice.state = voiceStateOfStage(root->state.i[VoiceAmpStage]);
        if (voice.state >= VoiceFinished) {
            --s.i[VmActiveCount];
            freeInstance(root);
            voice.state = VoiceFree;
            voice.instance = nullptr;
        }
    }
}

void noteOn(int32_t channel, int32_t key, int32_t velocity) {
    Node& manager = managerOf(channel);
    StateWords& s = manager.state;
    Voice* voices = voicesOf(manager);
    const bool mono = inputFlags(manager, VmInGlide) != 0;
    if (mono) {
        for (int slot = 0; slot < kVoicesPerChannel; ++slot) {
            if (s.i[VmHeldTimes + slot] == 0) {
                s.i[VmHeldTimes + slot] = gEngine.blockClock;
                s.i[VmHeldKeys + slot] = key;
                break;
            }
        }
        for (int v = 0; v < kVoicesPerChannel; ++v) {
            if (voices[v].glide == 1) {
                startGlide(manager, key);  // legato: only the pitch moves
                return;
            }
        }
    }
    int chosen = -1;
    for (int v = 0; v < kVoicesPerChannel && chosen < 0; ++v)
        if (voices[v].state == VoiceFree) chosen = v;
    for (int v = kVoicesPerChannel - 1; v >= 0 && chosen < 0; --v)
        if (voices[v].state >= VoiceReleased || voices[v].key == key) chosen = v;
    if (chosen < 0) chosen = 0;
    Voice& voice = voices[chosen];
    voice.state = VoiceStarted;
    voice.key = key;
    voice.velocityValue = static_cast<float>(static_cast<double>(velocity) / 128.0);
    voice.keyValue = static_cast<float>(static_cast<double>(key) / 128.0);
    voice.baseIncrement = static_cast<float>(keyIncrement(key));
    if (mono) {
        voice.glide = 1;
        s.f[VmGlideFrom] = s.f[VmGlideTo] = static_cast<float>(key);
        s.i[VmGlidePos] = 0;
    }
    ++s.i[VmActiveCount];
    Node& gate = *gEngine.nodes[gateWord(channel)];
    gate.state.f[GateLevel] = 1.0f;
    gate.state.f[GateAwake] = 1.0f;
}

void noteOff(int32_t channel, int32_t key, int32_t /*velocity*/) {
    Node& manager = managerOf(channel);
    StateWords& s = manager.state;
    Voice* voices = voicesOf(manager);
    const bool mono = inputFlags(manager, VmInGlide) != 0;
    if (mono) {
        int32_t latestTime = 0;
        int32_t latestKey = 0;
        for (int slot = 0; slot < kVoicesPerChannel; ++slot) {
            if (s.i[VmHeldKeys + slot] == key) s.i[VmHeldKeys + slot] = s.i[VmHeldTimes + slot] = 0;
            if (s.i[VmHeldTimes + slot] > latestTime) {
                latestTime = s.i[VmHeldTimes + slot];
                latestKey = s.i[VmHeldKeys + slot];
            }
        }
        if (latestKey != 0) {
            startGlide(manager, latestKey);  // back to the key still held last
            return;
        }
    }
    for (int v = 0; v < kVoicesPerChannel; ++v) {
        Voice& voice = voices[v];
        if (voice.instance != nullptr && (mono || voice.key == key)) {
            voice.state = VoiceReleased;
            voice.glide = 0;
        }
    }
}

}  // namespace velmora
