// The binary patch format and the checks a patch must pass before the engine
// may run it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/byte_order.h"
#include "engine/engine.h"
#include "engine/module_type.h"
#include "modules/processors/biquad.h"
#include "modules/processors/delays.h"
#include "modules/processors/shaper.h"
#include "modules/sources/oscillator.h"
#include "voices/voice_manager.h"

namespace velmora {

namespace {

// The header is four 32-bit fields read at offsets 0, 4, 8 and 12: tempo bits, monoConstStart,
// stereoConstStart and the word count; 16-bit words follow.
constexpr size_t kHeaderBytes = 16;
// Input words are 16-bit, so no patch can address more words than this.
constexpr int32_t kMaxWords = 65536;

// Prefix for error messages, so at(12) yields "word 12: ".
std::string at(int32_t word) { return "word " + std::to_string(word) + ": "; }

}  // namespace

// validatePatch compares each descriptor's input count with this; a type beyond the table gets
// kNoDescriptor instead of an out-of-bounds table read.
int expectedInputCount(uint32_t type) { return type < kModuleSlots ? kModuleTable[type].inputCount : kNoDescriptor; }

// Returns false with error set, leaving patch untouched, for a short header, a bad count or too
// few bytes. Otherwise it fills patch and returns whether validatePatch found nothing, so patch is
// overwritten even when validation fails. Example: count 100 needs 16 + 200 = 216 bytes; 220 bytes
// pass with the warning "4 bytes after the last word are ignored".
bool parsePatch(const uint8_t* bytes, size_t size, Patch& patch, std::string& error, std::string* warning) {
    if (size < kHeaderBytes) {
        error = "patch is " + std::to_string(size) + " bytes, shorter than its 16-byte header";
        return false;
    }
    const uint32_t tempoBits = readU32(bytes);
    const int32_t mono = static_cast<int32_t>(readU32(bytes + 4));
    const int32_t stereo = static_cast<int32_t>(readU32(bytes + 8));
    const int32_t count = static_cast<int32_t>(readU32(bytes + 12));
    // The count arrives as an unsigned field cast to int32, so a header value of 2^31 or more
    // shows up as negative and is refused here with the rest.
    if (count < 0 || count > kMaxWords) {
        error = "word count " + std::to_string(count) + " is outside 0.." + std::to_string(kMaxWords);
        return false;
    }
    // With count capped at 65536, needed is at most 131088, so this sum cannot overflow.
    const size_t needed = kHeaderBytes + 2 * static_cast<size_t>(count);
    if (size < needed) {
        error = "patch holds " + std::to_string(size) + " bytes, but its header announces " +
                std::to_string(count) + " words (" + std::to_string(needed) + " bytes)";
        return false;
    }
    // Nothing reads past the last word: bytes there are left alone, and the
    // caller may say so.
    if (warning != nullptr)
        *warning = size > needed ? std::to_string(size - needed) + " bytes after the last word are ignored" : "";
    // The tempo is kept as the stored bit pattern, NaNs included; serializePatch writes it back
    // with the matching cast. The two constant starts are taken as stored, and validatePatch
    // checks their order.
    patch.tempo = std::bit_cast<float>(tempoBits);
    patch.monoConstStart = mono;
    patch.stereoConstStart = stereo;
    patch.words.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        patch.words[static_cast<size_t>(i)] = readU16(bytes + kHeaderBytes + 2 * static_cast<size_t>(i));
    // validatePatch signals success with an empty string, so the returned bool follows from error
    // alone.
    error = validatePatch(patch);
    return error.empty();
}

// Writes the header fields in the order parsePatch reads them, then every word, with no trailing
// bytes; nothing is validated here.
std::vector<uint8_t> serializePatch(const Patch& patch) {
    std::vector<uint8_t> out;
    out.reserve(kHeaderBytes + 2 * patch.words.size());
    putU32(out, std::bit_cast<uint32_t>(patch.tempo));
    putU32(out, static_cast<uint32_t>(patch.monoConstStart));
    putU32(out, static_cast<uint32_t>(patch.stereoConstStart));
    putU32(out, static_cast<uint32_t>(patch.words.size()));
    for (uint16_t w : patch.words) putU16(out, w);
    return out;
}

namespace {

// The left 32-bit pattern of the Constant whose first word is w.
uint32_t constantBits(const std::vector<uint16_t>& words, int32_t w) {
    // The first word is the low half and the next word the high half, so words 0x0040, 0x0000 give
    // 0x40. For a 4-word stereo constant only its first two words are read.
    return static_cast<uint32_t>(words[static_cast<size_t>(w)]) |
           (static_cast<uint32_t>(words[static_cast<size_t>(w) + 1]) << 16);
}

// Steps through the node area descriptor by descriptor, with the same stride as validatePatch, and
// applies each type's rule about sharing and constant flags. It returns the first failure or an
// empty string. It indexes words through input lists without bounds checks, so it relies on
// validatePatch having already checked the layout and every input target.
template <typename IsConstant>
std::string checkModuleRules(const Patch& patch, IsConstant isConstant) {
    const std::vector<uint16_t>& words = patch.words;
    const int32_t mono = patch.monoConstStart;
    for (int32_t w = 0; w < mono;) {
        const uint16_t d = words[static_cast<size_t>(w)];
        const int32_t inputs = static_cast<int32_t>(descriptorInputs(d));
        const auto type = static_cast<ModuleType>(descriptorType(d));
        const bool shared = descriptorShared(d);
        // The type has already passed the filled-slot check, so this table lookup stays in range.
        const char* name = kModuleTable[descriptorType(d)].name;
        // Input k of the descriptor at w is the word k + 1 places after it.
        auto inputWord = [&](int k) { return static_cast<int32_t>(words[static_cast<size_t>(w + 1 + k)]); };
        // The flags of input k when it is a Constant; false otherwise.
        auto constantFlags = [&](int k, uint32_t& bits) {
            // A node input yields false even when that node is shared; only a first word of a
            // constant counts.
            const int32_t target = inputWord(k);
            if (!isConstant(target)) return false;
            bits = constantBits(words, target);
            return true;
        };
        // bits is meaningful only after constantFlags has returned true for the input in question.
        uint32_t bits = 0;
        switch (type) {
            // A Controller's index must be a constant below kControllerIndexLimit; an index
            // computed by a node is refused outright.
            case ModuleType::Controller:
                if (!constantFlags(0, bits))
                    return at(w) + "Controller index (input 0) must be a Constant";
                if (bits >= static_cast<uint32_t>(kControllerIndexLimit))
                    return at(w) + "Controller index " + std::to_string(bits) +
                           " lies outside the controller table (0..4095)";
                break;
            case ModuleType::Envelope:
            case ModuleType::KeyTrack:
            case ModuleType::VelocityTrack:
            case ModuleType::Sampler:
            case ModuleType::Waveguide:
                // These modules read the current voice, so they may appear only in per-voice
                // graphs.
                if (shared) return at(w) + name + " reads the current voice and cannot be shared";
                break;
            case ModuleType::Oscillator:
                // A shared Oscillator fails when its flags come from a node or lack
                // OscFixedFrequency.
                if (shared && (!constantFlags(0, bits) || (bits & OscFixedFrequency) == 0))
                    return at(w) + "a shared Oscillator must have constant flags in fixed-frequency mode (0x40)";
                break;
            case ModuleType::TunedDelay:
            case ModuleType::Echo:
                // For a shared delay, input 1 must be constant flags, and their length kind must
                // not be kDelayNoteSynced.
                if (shared && (!constantFlags(1, bits) || (bits & kDelayLengthKindMask) == kDelayNoteSynced))
                    return at(w) + name + " in the shared graph must have constant flags with a fixed length";
                break;
            case ModuleType::Biquad:
                // Every kind is safe (one without a response keeps the
                // previous coefficients), and flags that come from a node are
                // cut to the four stages of memory by the module itself. A
                // constant asking for more stages is refused here, where the
                // mistake is known.
                if (constantFlags(1, bits) &&
                    ((bits >> kBiquadCascadeShift) & kBiquadCascadeMask) > kBiquadMaxExtraStages)
                    return at(w) + "Biquad cascade of " +
                           std::to_string(((bits >> kBiquadCascadeShift) & kBiquadCascadeMask) + 1) +
                           " stages is more than 4";
                // A cascade field of 3 means 4 stages and passes; 4 means 5 stages and is refused.
                break;
            case ModuleType::Shaper:
                // The Shaper kind must be fixed as a constant, and only kinds up to
                // kShaperLastKind pass.
                if (!constantFlags(1, bits)) return at(w) + "Shaper flags (input 1) must be a Constant";
                if ((bits & kShaperKindMask) > kShaperLastKind)
                    return at(w) + "Shaper kind " + std::to_string(bits & kShaperKindMask) + " is not defined (0..2)";
                break;
            default:
                break;
        }
        // Skip the descriptor and its input words to reach the next descriptor.
        w += 1 + inputs;
    }
    return {};
}

// Instance sizes and the depth of the recursive pull and build.
std::string checkCapacities(const Patch& patch, const std::vector<uint8_t>& isDescriptor) {
    const std::vector<uint16_t>& words = patch.words;
    const int32_t mono = patch.monoConstStart;
    // Only words marked as descriptors in the node area pass; constants and words inside input
    // lists do not.
    auto descriptorAt = [&](int32_t target) {
        return target < mono && isDescriptor[static_cast<size_t>(target)] != 0;
    };
    // Per-voice nodes one instance builds: the walk buildInstance makes.
    std::vector<int32_t> mark(static_cast<size_t>(mono), -1);
    std::vector<int32_t> stack;
    // Each channel's VoiceManager names one template root per zone. A depth-first walk from each
    // root counts the distinct per-voice nodes it reaches. mark records the root that last claimed
    // a node, so a node reached twice from one root counts once and the array needs no clearing
    // between roots. A root already marked with itself, such as a template shared by two zones, is
    // not walked again.
    for (int ch = 0; ch < kChannels; ++ch) {
        const int32_t manager = voiceManagerWord(ch);
        for (int zone = 0; zone < kZones; ++zone) {
            const int32_t root = words[static_cast<size_t>(manager + 1 + VmInZoneTemplate + zone)];
            if (!descriptorAt(root) || mark[static_cast<size_t>(root)] == root) continue;
            int32_t count = 0;
            stack.assign(1, root);
            while (!stack.empty()) {
                const int32_t w = stack.back();
                stack.pop_back();
                if (!descriptorAt(w) || mark[static_cast<size_t>(w)] == root) continue;
                const uint16_t d = words[static_cast<size_t>(w)];
                // Shared nodes are built once rather than per voice, so the walk neither counts
                // them nor descends through them.
                if (descriptorShared(d)) continue;
                mark[static_cast<size_t>(w)] = root;
                if (++count > kMaxInstanceNodes)
                    return "channel " + std::to_string(ch) + " zone " + std::to_string(zone) + ": the template at word " +
                           std::to_string(root) + " has more than " + std::to_string(kMaxInstanceNodes) +
                           " per-voice nodes";
                for (uint32_t k = 0; k < descriptorInputs(d); ++k) stack.push_back(words[static_cast<size_t>(w) + 1 + k]);
            }
        }
    }
    // Any chain of pulls or builds follows a simple path of node-to-input
    // edges, so it is no longer than the heaviest path through the strongly
    // connected components, each weighing its node count. Iterative Tarjan:
    // components come out with everything they reach already finished.
    std::vector<int32_t> index(static_cast<size_t>(mono), -1), low(static_cast<size_t>(mono), 0);
    std::vector<int32_t> component(static_cast<size_t>(mono), -1), componentDepth;
    std::vector<uint8_t> onStack(static_cast<size_t>(mono), 0);
    std::vector<int32_t> tarjanStack;
    // The walk keeps its own frames instead of recursing: w is the node, next is its next input to
    // examine. A chain tens of thousands of nodes long therefore costs heap memory, not call
    // depth.
    struct Frame {
        int32_t w;
        uint32_t next;
    };
    std::vector<Frame> calls;
    int32_t counter = 0;
    auto inputOf = [&](int32_t w, uint32_t k) { return static_cast<int32_t>(words[static_cast<size_t>(w) + 1 + k]); };
    // Each descriptor not yet indexed (index -1) starts a fresh search.
    for (int32_t start = 0; start < mono; ++start) {
        if (!isDescriptor[static_cast<size_t>(start)] || index[static_cast<size_t>(start)] >= 0) continue;
        calls.push_back({start, 0});
        index[static_cast<size_t>(start)] = low[static_cast<size_t>(start)] = counter++;
        tarjanStack.push_back(start);
        onStack[static_cast<size_t>(start)] = 1;
        while (!calls.empty()) {
            Frame& f = calls.back();
            const uint32_t inputs = descriptorInputs(words[static_cast<size_t>(f.w)]);
            // Inputs are taken one per pass. An unvisited descriptor gets a new frame; one still
            // on tarjanStack lowers low; one already in a finished component is ignored here.
            if (f.next < inputs) {
                const int32_t t = inputOf(f.w, f.next++);
                if (!descriptorAt(t)) continue;
                if (index[static_cast<size_t>(t)] < 0) {
                    index[static_cast<size_t>(t)] = low[static_cast<size_t>(t)] = counter++;
                    tarjanStack.push_back(t);
                    onStack[static_cast<size_t>(t)] = 1;
                    calls.push_back({t, 0});
                } else if (onStack[static_cast<size_t>(t)]) {
                    low[static_cast<size_t>(f.w)] = std::min(low[static_cast<size_t>(f.w)], index[static_cast<size_t>(t)]);
                }
                continue;
            }
            // A finished frame passes its low to its caller. When low equals index, w is the first
            // node of a component, and every node above it on tarjanStack belongs to that
            // component.
            const int32_t w = f.w;
            calls.pop_back();
            if (!calls.empty())
                low[static_cast<size_t>(calls.back().w)] =
                    std::min(low[static_cast<size_t>(calls.back().w)], low[static_cast<size_t>(w)]);
            if (low[static_cast<size_t>(w)] != index[static_cast<size_t>(w)]) continue;
            const int32_t id = static_cast<int32_t>(componentDepth.size());
            std::vector<int32_t> members;
            int32_t member;
            do {
                member = tarjanStack.back();
                tarjanStack.pop_back();
                onStack[static_cast<size_t>(member)] = 0;
                component[static_cast<size_t>(member)] = id;
                members.push_back(member);
            } while (member != w);
            // Inputs into other components point to finished ones, whose depth is already
            // recorded; inputs within the same component are skipped.
            int32_t deepest = 0;
            for (int32_t m : members)
                for (uint32_t k = 0; k < descriptorInputs(words[static_cast<size_t>(m)]); ++k) {
                    const int32_t t = inputOf(m, k);
                    if (!descriptorAt(t)) continue;
                    const int32_t c = component[static_cast<size_t>(t)];
                    if (c != id) deepest = std::max(deepest, componentDepth[static_cast<size_t>(c)]);
                }
            // Example: node B reads only constants, so it has depth 1; A reading B has depth 2; a
            // three-node loop reading A has depth 2 + 3 = 5.
            const int32_t depth = deepest + static_cast<int32_t>(members.size());
            if (depth > kMaxPullDepth)
                return at(w) + "chains of inputs below this node reach " + std::to_string(depth) +
                       " nodes deep, more than the engine's limit of " + std::to_string(kMaxPullDepth);
            componentDepth.push_back(depth);
        }
    }
    return {};
}

}  // namespace

// The checks run in order (sizes, constant areas, descriptor layout, input targets and sharing,
// the root, the fixed gate and manager words, reachability, module rules, capacities), and each
// later check indexes words through facts an earlier one proved. The first failure is returned, or
// an empty string.
std::string validatePatch(const Patch& patch) {
    const int32_t count = static_cast<int32_t>(patch.words.size());
    const int32_t mono = patch.monoConstStart;
    const int32_t stereo = patch.stereoConstStart;
    const std::vector<uint16_t>& words = patch.words;
    // Patches built in memory come here without passing parsePatch's count check.
    if (count > kMaxWords) return "more than 65536 words";
    // kFixedLayoutEnd is the end of the fixed node layout; the message names it as 355.
    if (mono < kFixedLayoutEnd || mono > stereo || stereo > count)
        return "constant areas out of order: need 355 <= monoConstStart <= stereoConstStart <= wordCount, got " +
               std::to_string(mono) + ", " + std::to_string(stereo) + ", " + std::to_string(count);
    // Example: monoConstStart 400 and stereoConstStart 407 leave 7 words, which is not whole
    // 2-word constants, so the patch is refused.
    if ((stereo - mono) % 2 != 0) return "the mono constant area is not a whole number of 2-word constants";
    if ((count - stereo) % 4 != 0) return "the stereo constant area is not a whole number of 4-word constants";

    // Descriptors fill the node area back to back.
    std::vector<uint8_t> isDescriptor(static_cast<size_t>(count), 0);
    // Descriptors must tile the node area exactly. Each one needs a filled, non-Constant type,
    // exactly its table's input count, and inputs that end inside the node area.
    for (int32_t w = 0; w < mono;) {
        const uint16_t d = words[static_cast<size_t>(w)];
        const uint32_t type = descriptorType(d);
        const uint32_t inputs = descriptorInputs(d);
        if (!isFilledSlot(type) || type == static_cast<uint32_t>(ModuleType::Constant))
            return at(w) + "module type " + std::to_string(type) + " is not a module";
        if (static_cast<int>(inputs) != expectedInputCount(type))
            return at(w) + std::string(kModuleTable[type].name) + " needs " +
                   std::to_string(expectedInputCount(type)) + " inputs, has " + std::to_string(inputs);
        if (w + 1 + static_cast<int32_t>(inputs) > mono) return at(w) + "inputs run past the node area";
        isDescriptor[static_cast<size_t>(w)] = 1;
        w += 1 + static_cast<int32_t>(inputs);
    }
    // Only the first word of each constant qualifies. With mono 400, word 400 is a constant but
    // word 401, its high half, is not.
    auto isConstant = [&](int32_t target) {
        return (target >= mono && target < stereo && (target - mono) % 2 == 0) ||
               (target >= stereo && target < count && (target - stereo) % 4 == 0);
    };
    // Constants count as shared, so a shared node may read any constant.
    auto isShared = [&](int32_t target) {
        return isConstant(target) || (isDescriptor[static_cast<size_t>(target)] &&
                                      descriptorShared(words[static_cast<size_t>(target)]));
    };
    for (int32_t w = 0; w < mono;) {
        const uint16_t d = words[static_cast<size_t>(w)];
        const int32_t inputs = static_cast<int32_t>(descriptorInputs(d));
        for (int32_t k = 0; k < inputs; ++k) {
            // Input words are unsigned 16-bit values, so targets are never negative; targets at or
            // beyond count are refused before isDescriptor is indexed.
            const int32_t target = words[static_cast<size_t>(w + 1 + k)];
            if (target >= count || !(isConstant(target) || isDescriptor[static_cast<size_t>(target)]))
                return at(w) + "input " + std::to_string(k) + " names word " + std::to_string(target) +
                       ", which is neither a node nor a constant";
            // A shared VoiceManager may name per-voice template roots through its zone inputs;
            // those inputs alone are exempt from the sharing rule.
            const bool templateInput = descriptorType(d) == static_cast<uint32_t>(ModuleType::VoiceManager) && k >= VmInZoneTemplate &&
                                       k < VmInZoneTemplate + kZones;
            // Any other input of a shared node must be shared itself.
            if (descriptorShared(d) && !templateInput && !isShared(target))
                return at(w) + "shared node reads per-voice node at word " + std::to_string(target) +
                       " through input " + std::to_string(k);
        }
        w += 1 + inputs;
    }
    auto expect = [&](int32_t w, ModuleType type, const char* what) -> std::string {
        // The w >= mono test comes first, so isDescriptor is never read for a word in the constant
        // areas.
        if (w >= mono || !isDescriptor[static_cast<size_t>(w)] ||
            descriptorType(words[static_cast<size_t>(w)]) != static_cast<uint32_t>(type) ||
            !descriptorShared(words[static_cast<size_t>(w)]))
            return at(w) + "expected the shared " + what;
        return {};
    };
    // Word 0 is the root, which must be a shared node with exactly two inputs.
    if (!isDescriptor[0] || !descriptorShared(words[0]) || descriptorInputs(words[0]) != 2)
        return at(0) + "the root must be a shared node with two inputs";
    for (int ch = 0; ch < kChannels; ++ch) {
        std::string e = expect(gateWord(ch), ModuleType::ChannelGate, "ChannelGate of a channel");
        if (e.empty()) e = expect(voiceManagerWord(ch), ModuleType::VoiceManager, "VoiceManager of a channel");
        if (!e.empty()) return e + " " + std::to_string(ch);
    }
    // The gates and voice managers must be built at engine start.
    std::vector<uint8_t> seen(static_cast<size_t>(count), 0);
    // The walk from the root descends only through shared nodes. A per-voice node is marked seen
    // but its inputs are not followed, and words at or beyond mono are skipped.
    std::vector<int32_t> stack{0};
    while (!stack.empty()) {
        const int32_t w = stack.back();
        stack.pop_back();
        if (w >= mono || seen[static_cast<size_t>(w)]) continue;
        seen[static_cast<size_t>(w)] = 1;
        const uint16_t d = words[static_cast<size_t>(w)];
        if (!descriptorShared(d)) continue;
        const int32_t inputs = static_cast<int32_t>(descriptorInputs(d));
        for (int32_t k = 0; k < inputs; ++k) stack.push_back(words[static_cast<size_t>(w + 1 + k)]);
    }
    // A gate or manager reachable only through a per-voice node does not count as reached.
    for (int ch = 0; ch < kChannels; ++ch) {
        if (!seen[static_cast<size_t>(gateWord(ch))] || !seen[static_cast<size_t>(voiceManagerWord(ch))])
            return "channel " + std::to_string(ch) + ": its ChannelGate and VoiceManager must be reachable from the root";
    }
    // The module rules and the capacity checks run last because both read input words without
    // their own bounds checks.
    std::string moduleError = checkModuleRules(patch, isConstant);
    if (!moduleError.empty()) return moduleError;
    return checkCapacities(patch, isDescriptor);
}

}  // namespace velmora
