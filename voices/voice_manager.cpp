// The VoiceManager: sixteen voice slots per channel, an instance of a zone
// template per sounding note, monophonic glide, and the note handlers.
#include "voices/voice_manager.h"

#include <algorithm>

#include "engine/engine.h"
#include "engine/frame_pair.h"
#include "engine/module_type.h"
#include "engine/numerics.h"
#include "engine/rounding.h"
#include "modules/processors/biquad.h"
#include "modules/sources/oscillator.h"
#include "voices/voice_modules.h"

namespace velmora {

bool gVoiceBatching = true;
int64_t gFiltersRenderedTogether = 0;
int64_t gOscillatorsRenderedTogether = 0;

void allowVoiceBatching(bool allowed) { gVoiceBatching = allowed; }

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

// Filtering the voices together. A Biquad is a recursion that waits on its
// previous frame, so sixteen voices' filters run sixteen such chains one
// after another. In a block where it cannot change a bit, the manager first
// renders the inputs of every voice's batched filters, voice by voice with
// the voice current, then filters them all at once, and only then renders
// each voice, which finds its filters done. A template is studied once, from
// the patch words, for what makes the order of rendering matter:
// - a cycle: where it is entered decides which node reads the older block;
// - a node reading without pulling what is not a Constant (it would see this
//   block's output or the last one's depending on the order);
// - the manager or a gate (a voice would read a sum half made);
// - a shared node reading the current voice;
// - draws from the random stream. One per-voice drawing node is allowed when
//   the pre-pass always renders it: then each voice's draws still come in
//   voice order. A VoiceRandom that the voice always renders draws in the
//   block its voice starts, which is never batched, and no more.
// A batched filter must be rendered in every block of its voice (reached
// from the root through routines that pull all their inputs every time), or
// the pre-pass would run it in blocks the voice would not.
// A batched filter's signal that is a per-voice Oscillator is rendered in
// two parts: its inputs and set-up where the pre-pass would pull it (so
// every pull, and every draw, keeps its place), its phases and shape once
// every voice's are set up, all voices' phase chains side by side. Nothing
// reads an oscillator's output or state but its own render, so that is
// invisible as long as no node the pre-pass renders reads the waiting
// oscillator: the template is refused that split when one does.
constexpr int kMaxBatchedPerVoice = 4;
constexpr int kMaxPathDepth = 16;
constexpr int kMaxStudiedWords = 512;

struct BatchPlan {
    bool safe;
    int count;  // batched filters, each found from the root by its path of input slots
    int depth[kMaxBatchedPerVoice];
    uint8_t path[kMaxBatchedPerVoice][kMaxPathDepth];
    bool oscillatorSignal[kMaxBatchedPerVoice];  // its signal is an Oscillator rendered in two parts
};

BatchPlan gBatchPlans[kChannels][kZones];

ModuleType typeOfWord(int32_t w) { return static_cast<ModuleType>(descriptorType(gEngine.words[w])); }
bool isConstantWord(int32_t w) { return w >= gEngine.monoConstStart; }
bool isSharedWord(int32_t w) { return descriptorShared(gEngine.words[w]); }
int inputCountOfWord(int32_t w) { return static_cast<int>(descriptorInputs(gEngine.words[w])); }
int32_t inputWord(int32_t w, int k) { return gEngine.words[w + 1 + k]; }

class TemplateStudy {
public:
    // The words reachable from w through any input, in a depth-first walk
    // that finds cycles; false when the walk meets something unsafe.
    bool walk(int32_t w, int depth) {
        if (isConstantWord(w)) return true;
        if (depth > kMaxPullDepth) return false;
        for (int i = 0; i < count_; ++i) {
            if (words_[i] == w) return !onPath_[i];  // met again on the current path: a cycle
        }
        if (count_ == kMaxStudiedWords) return false;
        const int index = count_++;
        words_[index] = w;
        onPath_[index] = true;
        const ModuleType type = typeOfWord(w);
        if (type == ModuleType::VoiceManager || type == ModuleType::ChannelGate) return false;
        if (isSharedWord(w) && hasTrait(type, ReadsCurrentVoice)) return false;
        for (int k = 0; k < inputCountOfWord(w); ++k) {
            if (hasTrait(type, ReadsWithoutPulling) && !isConstantWord(inputWord(w, k))) return false;
            if (!walk(inputWord(w, k), depth + 1)) return false;
        }
        onPath_[index] = false;
        return true;
    }

    const int32_t* words() const { return words_; }
    int count() const { return count_; }

private:
    int32_t words_[kMaxStudiedWords];
    bool onPath_[kMaxStudiedWords];
    int count_ = 0;
};

// The words a render of w always renders (w included), through routines
// that pull every input; the walk is over a graph known to have no cycle.
void markAlwaysRendered(int32_t w, const TemplateStudy& study, bool* always) {
    if (isConstantWord(w)) return;
    const int32_t* words = study.words();
    int index = 0;
    while (words[index] != w) ++index;
    if (always[index]) return;
    always[index] = true;
    if (!hasTrait(typeOfWord(w), PullsEveryInput)) return;
    for (int k = 0; k < inputCountOfWord(w); ++k) markAlwaysRendered(inputWord(w, k), study, always);
}

// Records the first path from w to every per-voice Biquad that is always
// rendered (through routines that pull every input).
void findPaths(int32_t w, uint8_t* path, int depth, int32_t* found, int& foundCount, BatchPlan& plan) {
    if (isConstantWord(w) || isSharedWord(w)) return;
    if (typeOfWord(w) == ModuleType::Biquad) {
        for (int i = 0; i < foundCount; ++i)
            if (found[i] == w) return;
        if (foundCount == kMaxBatchedPerVoice) return;
        found[foundCount] = w;
        plan.depth[foundCount] = depth;
        std::copy(path, path + depth, plan.path[foundCount]);
        ++foundCount;
    }
    if (!hasTrait(typeOfWord(w), PullsEveryInput) || depth == kMaxPathDepth) return;
    for (int k = 0; k < inputCountOfWord(w); ++k) {
        path[depth] = static_cast<uint8_t>(k);
        findPaths(inputWord(w, k), path, depth + 1, found, foundCount, plan);
    }
}

bool isOscillatorSignal(int32_t filter) {
    const int32_t w = inputWord(filter, BiquadInSignal);
    return !isConstantWord(w) && !isSharedWord(w) && typeOfWord(w) == ModuleType::Oscillator;
}

// Marks the batched filters whose signal Oscillator may wait: all of them,
// unless a node the pre-pass renders (the filters' other inputs, the
// oscillators' inputs, other signals) reaches one of those oscillators.
void findOscillatorSignals(const int32_t* filters, BatchPlan& plan) {
    TemplateStudy rendered;
    for (int f = 0; f < plan.count; ++f) {
        for (int k = 0; k < BiquadInputCount; ++k) {
            const int32_t w = inputWord(filters[f], k);
            if (k != BiquadInSignal || !isOscillatorSignal(filters[f])) {
                rendered.walk(w, 0);
                continue;
            }
            for (int j = 0; j < inputCountOfWord(w); ++j) rendered.walk(inputWord(w, j), 0);
        }
    }
    for (int f = 0; f < plan.count; ++f) {
        if (!isOscillatorSignal(filters[f])) continue;
        const int32_t oscillator = inputWord(filters[f], BiquadInSignal);
        for (int i = 0; i < rendered.count(); ++i)
            if (rendered.words()[i] == oscillator) return;
    }
    for (int f = 0; f < plan.count; ++f) plan.oscillatorSignal[f] = isOscillatorSignal(filters[f]);
}

BatchPlan studyTemplate(int32_t root) {
    BatchPlan plan{};
    TemplateStudy study;
    if (!study.walk(root, 0)) return plan;
    const int n = study.count();
    const int32_t* words = study.words();
    bool fromRoot[kMaxStudiedWords] = {};
    markAlwaysRendered(root, study, fromRoot);

    // The candidates: per-voice Biquads always rendered, with no per-voice
    // Biquad among their inputs (that one is rendered while the inputs are).
    uint8_t path[kMaxPathDepth];
    int32_t found[kMaxBatchedPerVoice];
    int foundCount = 0;
    BatchPlan candidates{};
    findPaths(root, path, 0, found, foundCount, candidates);
    bool beforeFilters[kMaxStudiedWords] = {};  // always rendered while the batched filters' inputs are
    int32_t batched[kMaxBatchedPerVoice];
    for (int c = 0; c < foundCount; ++c) {
        TemplateStudy inputs;
        bool nested = false;
        for (int k = 0; k < inputCountOfWord(found[c]); ++k) inputs.walk(inputWord(found[c], k), 0);
        for (int i = 0; i < inputs.count(); ++i)
            nested = nested || (typeOfWord(inputs.words()[i]) == ModuleType::Biquad && !isSharedWord(inputs.words()[i]));
        if (nested) continue;
        for (int k = 0; k < inputCountOfWord(found[c]); ++k)
            markAlwaysRendered(inputWord(found[c], k), study, beforeFilters);
        plan.depth[plan.count] = candidates.depth[c];
        std::copy(candidates.path[c], candidates.path[c] + candidates.depth[c], plan.path[plan.count]);
        batched[plan.count++] = found[c];
    }
    findOscillatorSignals(batched, plan);

    int draws = 0;
    for (int i = 0; i < n; ++i) {
        const ModuleType type = typeOfWord(words[i]);
        if (!hasTrait(type, DrawsRandom)) continue;
        if (type == ModuleType::VoiceRandom && fromRoot[i] && !isSharedWord(words[i])) continue;
        if (isSharedWord(words[i]) || !beforeFilters[i] || ++draws > 1) return BatchPlan{};
    }
    plan.safe = true;
    return plan;
}

// The zone each voice slot's instance was built from, noted when it is built.
int8_t gVoiceZones[kChannels][kVoicesPerChannel];

// The channel of a manager in the fixed layout; -1 for one elsewhere.
int channelOf(const Node& manager) {
    const int offset = static_cast<int>(manager.wordIndex) - voiceManagerWord(0);
    const int stride = voiceManagerWord(1) - voiceManagerWord(0);
    if (offset < 0 || offset % stride != 0 || offset / stride >= kChannels) return -1;
    return offset / stride;
}

// The plan of a zone's template, studied the first time it is asked for.
const BatchPlan& planOf(Node& manager, int channel, int zone) {
    const uint32_t bit = 1u << zone;
    if ((manager.state.u[VmZonesStudied] & bit) == 0) {
        const int32_t root = gEngine.words[manager.wordIndex + 1 + VmInZoneTemplate + static_cast<uint32_t>(zone)];
        gBatchPlans[channel][zone] = studyTemplate(root);
        manager.state.u[VmZonesStudied] |= bit;
    }
    return gBatchPlans[channel][zone];
}

// The batched filters of a channel's sounding voices in voice order, as the
// pre-pass finds them from the plans: each filter, its voice, and its signal
// oscillator where that is rendered in two parts. The list depends only on
// the voices' instances and their zones' plans, which change only where a
// voice starts or retires, and those clear the manager's VmBatchListed word.
struct BatchedFilter {
    Node* filter;
    Node* oscillator;  // null where the signal is pulled like the other inputs
    int voice;
};

struct BatchList {
    int voicesWithFilters;
    int count;
    BatchedFilter filters[kMaxBiquadGroup];
};

BatchList gBatchLists[kChannels];

// Walks every sounding voice's plan to its filters; false (and the channel
// blocked until the set of voices changes) where a template forbids the
// pre-pass.
bool listBatchedFilters(Node& manager, int channel, const Voice* voices, BatchList& list) {
    static_assert(kVoicesPerChannel * kMaxBatchedPerVoice <= kMaxBiquadGroup);
    list.voicesWithFilters = 0;
    list.count = 0;
    for (int v = 0; v < kVoicesPerChannel; ++v) {
        const Voice& voice = voices[v];
        if (voice.state == VoiceFree) continue;
        const BatchPlan& plan = planOf(manager, channel, gVoiceZones[channel][v]);
        if (!plan.safe) {
            manager.state.i[VmBatchBlocked] = 1;
            return false;
        }
        if (plan.count > 0) ++list.voicesWithFilters;
        for (int f = 0; f < plan.count; ++f) {
            Node* filter = voice.instance;
            for (int d = 0; d < plan.depth[f]; ++d) filter = filter->inputs[plan.path[f][d]];
            list.filters[list.count++] = {filter, plan.oscillatorSignal[f] ? filter->inputs[BiquadInSignal] : nullptr, v};
        }
    }
    return true;
}

// The pre-pass, in a block where every sounding voice's template allows it
// and none starts or glides; it pays from two voices with filters.
void renderFiltersTogether(Node& manager, Voice* voices, int32_t clock) {
    StateWords& s = manager.state;
    if (s.i[VmBatchBlocked] != 0) return;
    const int channel = channelOf(manager);
    if (channel < 0) return;
    for (int v = 0; v < kVoicesPerChannel; ++v) {
        const Voice& voice = voices[v];
        if (voice.state == VoiceFree) continue;
        if (voice.state == VoiceStarted || (s.i[VmGlideTime] != 0 && voice.glide != 0)) return;
    }
    BatchList& list = gBatchLists[channel];
    if (s.i[VmBatchListed] == 0) {
        if (!listBatchedFilters(manager, channel, voices, list)) return;
        s.i[VmBatchListed] = 1;
    }
    if (list.voicesWithFilters < 2) return;
    Node* filters[kMaxBiquadGroup];
    Node* oscillators[kMaxBiquadGroup];
    int oscillatorCount = 0;
    int current = -1;
    for (int f = 0; f < list.count; ++f) {
        const BatchedFilter& batched = list.filters[f];
        if (batched.voice != current) {
            current = batched.voice;
            Voice& voice = voices[current];
            voice.increment = static_cast<float>(static_cast<double>(voice.baseIncrement) * s.f[VmPitchFactor]);
            gEngine.currentVoice = &voice;
        }
        Node* filter = batched.filter;
        for (int k = 0; k < BiquadInputCount; ++k) {
            if (k == BiquadInSignal && batched.oscillator != nullptr) {
                if (beginOscillatorBlock(*batched.oscillator, clock)) oscillators[oscillatorCount++] = batched.oscillator;
            } else {
                pull(*filter, k, clock);
            }
        }
        filters[f] = filter;
    }
    renderOscillatorGroup(oscillators, oscillatorCount);
    gOscillatorsRenderedTogether += oscillatorCount;
    processBiquadGroup(filters, list.count, clock);
    gFiltersRenderedTogether += list.count;
}

Node& managerOf(int32_t channel) { return *gEngine.nodes[voiceManagerWord(channel)]; }

}  // namespace

void processVoiceManager(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    for (Frame& f : node.out) f = {0.0f, 0.0f};
    StateWords& s = node.state;
    if (s.i[VmActiveCount] == 0) return;  // asleep: pulls nothing
    // At least the voices sounding now (a stolen voice may be counted twice).
    const int32_t sounding = s.i[VmActiveCount];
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
    if (gVoiceBatching && sounding >= 2) renderFiltersTogether(node, voices, clock);
    for (int v = 0; v < kVoicesPerChannel; ++v) {
        Voice& voice = voices[v];
        if (voice.state == VoiceFree) continue;
        if (voice.state == VoiceStarted) {
            const int zone = chooseZone(node, voice.key);
            if (voice.instance != nullptr) freeInstance(voice.instance);
            ++gEngine.instanceStamp;
            voice.instance = buildInstance(gEngine.words[node.wordIndex + 1 + VmInZoneTemplate + static_cast<uint32_t>(zone)]);
            if (const int channel = channelOf(node); channel >= 0) gVoiceZones[channel][v] = static_cast<int8_t>(zone);
            s.i[VmBatchBlocked] = 0;
            s.i[VmBatchListed] = 0;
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
            s.i[VmBatchBlocked] = 0;
            s.i[VmBatchListed] = 0;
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
