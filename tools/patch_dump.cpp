// Patch statistics and the Graphviz drawing.
#include "tools/patch_dump.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <sstream>

#include "engine/module_type.h"
#include "voices/voice_manager.h"
#include "tools/module_vocabulary.h"

namespace velmora::tool {

namespace {

// Descriptors lie back to back below monoConstStart, each followed by one word per input, so the
// next one starts 1 + inputs words later: a descriptor at 0 with two inputs puts the next at 3.
// This relies on a patch that passed validatePatch.
std::vector<int32_t> descriptorWords(const Patch& patch) {
    std::vector<int32_t> list;
    for (int32_t w = 0; w < patch.monoConstStart; w += 1 + static_cast<int32_t>(descriptorInputs(patch.words[static_cast<size_t>(w)])))
        list.push_back(w);
    return list;
}

// kModuleTable is indexed by descriptor type; an entry with no name prints as ?.
std::string moduleName(uint16_t descriptor) {
    const char* name = kModuleTable[descriptorType(descriptor)].name;
    return name ? name : "?";
}

}  // namespace

PatchStats computePatchStats(const Patch& patch) {
    const std::vector<uint16_t>& words = patch.words;
    const int32_t mono = patch.monoConstStart;
    PatchStats stats;
    const std::vector<int32_t> list = descriptorWords(patch);
    stats.descriptors = static_cast<int>(list.size());
    // A mono constant takes two 16-bit words and a stereo constant four, so the region lengths are
    // divided by 2 and by 4.
    stats.monoConstants = (patch.stereoConstStart - mono) / 2;
    stats.stereoConstants = (static_cast<int32_t>(words.size()) - patch.stereoConstStart) / 4;
    // Input words hold word indices. Those below monoConstStart are nodes; the rest are constants
    // and are not graph edges.
    auto inputsOf = [&](int32_t w) {
        std::vector<int32_t> in;
        for (uint32_t k = 0; k < descriptorInputs(words[static_cast<size_t>(w)]); ++k) {
            const int32_t t = words[static_cast<size_t>(w) + 1 + k];
            if (t < mono) in.push_back(t);
        }
        return in;
    };
    // Iterative depth-first search from one word. A node rejected by follow is still marked seen,
    // but its inputs are not pushed, so the result includes the boundary nodes where the walk
    // stopped.
    auto walk = [&](int32_t from, const std::function<bool(int32_t)>& follow) {
        std::vector<uint8_t> seen(static_cast<size_t>(mono), 0);
        std::vector<int32_t> stack{from};
        while (!stack.empty()) {
            const int32_t w = stack.back();
            stack.pop_back();
            if (seen[static_cast<size_t>(w)]) continue;
            seen[static_cast<size_t>(w)] = 1;
            if (!follow(w)) continue;
            for (int32_t t : inputsOf(w)) stack.push_back(t);
        }
        return seen;
    };
    // Word 0 is the root from which the whole graph is reached; any descriptor not seen here
    // counts as unreachable.
    const std::vector<uint8_t> reachable = walk(0, [](int32_t) { return true; });
    // Engine start builds shared nodes depth-first from word 0 and stops at
    // per-voice descriptors.
    const std::vector<uint8_t> atStart = walk(0, [&](int32_t w) { return descriptorShared(words[static_cast<size_t>(w)]); });
    for (int32_t w : list) {
        const uint16_t d = words[static_cast<size_t>(w)];
        const std::string name = moduleName(d);
        if (!reachable[static_cast<size_t>(w)]) {
            ++stats.unreachable;
            ++stats.unreachableByModule[name];
            continue;
        }
        ++stats.reachableByModule[name];
        // A shared node missing from the start walk can only be reached through per-voice nodes,
        // so it is counted as built lazily. atStart also marks per-voice boundary nodes, but this
        // branch counts only shared ones.
        if (descriptorShared(d)) {
            ++stats.reachableShared;
            if (atStart[static_cast<size_t>(w)]) ++stats.sharedAtStart;
            else ++stats.sharedLazy;
        } else {
            ++stats.reachablePerVoice;
        }
    }
    for (int ch = 0; ch < kChannels; ++ch)
        for (int z = 0; z < kZones; ++z) {
            // Each voice manager's zone-template inputs hold the root node of that zone's voice
            // graph; a constant there means the zone is unused, so it is skipped.
            const int32_t root = words[static_cast<size_t>(voiceManagerWord(ch) + 1 + VmInZoneTemplate + z)];
            if (root >= mono) continue;
            // This walk stops at shared nodes, so the count covers one voice instance; shared
            // nodes are marked as the boundary but are excluded by the descriptorShared check.
            const std::vector<uint8_t> instance =
                walk(root, [&](int32_t w) { return !descriptorShared(words[static_cast<size_t>(w)]); });
            int count = 0;
            for (int32_t w : list)
                if (instance[static_cast<size_t>(w)] && !descriptorShared(words[static_cast<size_t>(w)])) ++count;
            stats.templates.push_back({ch, z, root, count});
        }
    // Feedback groups: strongly connected components of the reachable graph
    // with more than one node, or a node that reads itself.
    std::vector<int32_t> index(static_cast<size_t>(mono), -1), low(static_cast<size_t>(mono), 0);
    std::vector<uint8_t> onStack(static_cast<size_t>(mono), 0);
    std::vector<int32_t> stack;
    int32_t counter = 0;
    // Tarjan's algorithm: index is the visit order, and low is the smallest index reachable
    // through nodes still on the stack.
    std::function<void(int32_t)> strongConnect = [&](int32_t v) {
        index[static_cast<size_t>(v)] = low[static_cast<size_t>(v)] = counter++;
        stack.push_back(v);
        onStack[static_cast<size_t>(v)] = 1;
        bool selfLoop = false;
        for (int32_t t : inputsOf(v)) {
            if (t == v) selfLoop = true;
            if (index[static_cast<size_t>(t)] < 0) {
                strongConnect(t);
                low[static_cast<size_t>(v)] = std::min(low[static_cast<size_t>(v)], low[static_cast<size_t>(t)]);
            } else if (onStack[static_cast<size_t>(t)]) {
                low[static_cast<size_t>(v)] = std::min(low[static_cast<size_t>(v)], index[static_cast<size_t>(t)]);
            }
        }
        // v roots a component only when nothing it reaches leads back to an earlier node on the
        // stack; otherwise it stays on the stack for an ancestor to pop.
        if (low[static_cast<size_t>(v)] != index[static_cast<size_t>(v)]) return;
        int size = 0;
        int32_t m;
        // Pops the component down to and including v, counting its members.
        do {
            m = stack.back();
            stack.pop_back();
            onStack[static_cast<size_t>(m)] = 0;
            ++size;
        } while (m != v);
        // A one-node component counts only if that node's input list names its own word; two nodes
        // reading each other form one component of size 2 and count once.
        if (size > 1 || selfLoop) ++stats.cycles;
    };
    // The validator bounds every input chain (512 nodes), so this recursion
    // stays shallow.
    for (int32_t w : list)
        if (reachable[static_cast<size_t>(w)] && index[static_cast<size_t>(w)] < 0) strongConnect(w);
    return stats;
}

std::string formatPatchStats(const Patch& patch, const PatchStats& s) {
    std::ostringstream out;
    // Descriptors and their input words fill everything below monoConstStart, so the node range
    // ends at monoConstStart - 1.
    out << "# tempo " << patch.tempo << " bpm; " << patch.words.size() << " words: nodes 0.." << patch.monoConstStart - 1
        << ", mono constants from " << patch.monoConstStart << ", stereo constants from " << patch.stereoConstStart << "\n";
    out << "# " << s.descriptors << " descriptors, " << s.monoConstants << " mono and " << s.stereoConstants
        << " stereo constants\n";
    out << "# " << s.unreachable << " descriptors reachable from nowhere";
    if (!s.unreachableByModule.empty()) {
        out << " (";
        bool first = true;
        for (auto& [name, n] : s.unreachableByModule) {
            out << (first ? "" : ", ") << name << " " << n;
            first = false;
        }
        out << ")";
    }
    out << "\n";
    out << "# " << s.reachableShared + s.reachablePerVoice << " reachable nodes: " << s.reachableShared << " shared ("
        << s.sharedAtStart << " built at engine start, " << s.sharedLazy << " first built by a voice), "
        << s.reachablePerVoice << " per-voice\n";
    if (s.templates.empty()) {
        out << "# no voice templates\n";
    } else {
        // Seeded from the first template, which the empty check above guarantees exists.
        int smallest = s.templates[0].nodes, largest = s.templates[0].nodes;
        for (const TemplateStats& t : s.templates) {
            smallest = std::min(smallest, t.nodes);
            largest = std::max(largest, t.nodes);
        }
        out << "# " << s.templates.size() << " voice templates (used zones), instances of " << smallest << " to " << largest
            << " nodes:\n";
        for (const TemplateStats& t : s.templates)
            out << "#   channel " << t.channel << " zone " << t.zone << ": root n" << t.root << ", " << t.nodes << " nodes\n";
    }
    std::vector<std::pair<int, std::string>> byCount;
    // Negating the counts makes the ascending sort list the most common modules first, with ties
    // in name order.
    for (auto& [name, n] : s.reachableByModule) byCount.emplace_back(-n, name);
    std::sort(byCount.begin(), byCount.end());
    out << "# reachable nodes per module:";
    // Map keys are unique, so only the final entry matches the last name and drops the trailing
    // comma.
    for (auto& [n, name] : byCount) out << " " << name << " " << -n << (name == byCount.back().second ? "" : ",");
    out << "\n# " << s.cycles << " feedback cycles\n";
    return out.str();
}

std::string patchToDot(const Patch& patch) {
    const std::vector<uint16_t>& words = patch.words;
    const int32_t mono = patch.monoConstStart;
    // A constant's 32 bits span two words, low half first; a stereo constant is two such floats,
    // at t and t + 2.
    auto constantText = [&](int32_t t) {
        auto bits = [&](int32_t w) {
            return static_cast<uint32_t>(words[static_cast<size_t>(w)]) | (static_cast<uint32_t>(words[static_cast<size_t>(w) + 1]) << 16);
        };
        std::ostringstream v;
        if (t >= patch.stereoConstStart)
            v << "[" << std::bit_cast<float>(bits(t)) << ", " << std::bit_cast<float>(bits(t + 2)) << "]";
        else
            v << std::bit_cast<float>(bits(t));
        return v.str();
    };
    std::ostringstream out;
    // rankdir=RL lays the graph out right to left, so edges from inputs to their readers run
    // leftward.
    out << "digraph patch {\n  rankdir=RL;\n  node [fontname=\"Helvetica\", fontsize=10];\n";
    for (int32_t w : descriptorWords(patch)) {
        const uint16_t d = words[static_cast<size_t>(w)];
        const ModuleInfo* module = moduleInfo(descriptorType(d));
        std::string label = std::to_string(w) + ": " + moduleName(d);
        for (uint32_t k = 0; k < descriptorInputs(d); ++k) {
            const int32_t t = words[static_cast<size_t>(w) + 1 + k];
            // Node inputs become edges below; constants go into the label instead, except on a
            // VoiceManager, whose constant inputs are left out.
            if (t < mono || descriptorType(d) == static_cast<uint32_t>(ModuleType::VoiceManager)) continue;
            // The input name comes from the vocabulary when the type is known and the index is
            // within its inputs; otherwise the input's number serves as its name.
            const std::string name = module && k < module->inputs.size() ? module->inputs[k].name : std::to_string(k);
            // The escaped \n reaches Graphviz as a line break inside the label.
            label += "\\n" + name + " = " + constantText(t);
        }
        out << "  n" << w << " [label=\"" << label << "\", shape=" << (descriptorShared(d) ? "box" : "ellipse") << "];\n";
        for (uint32_t k = 0; k < descriptorInputs(d); ++k) {
            const int32_t t = words[static_cast<size_t>(w) + 1 + k];
            if (t >= mono) continue;
            // Edges into a VoiceManager's zone-template inputs are dashed, marking them as
            // voice-graph roots rather than ordinary signal flow.
            const bool templateInput = descriptorType(d) == static_cast<uint32_t>(ModuleType::VoiceManager) &&
                                       k >= VmInZoneTemplate && k < VmInZoneTemplate + kZones;
            out << "  n" << t << " -> n" << w << " [label=\"" << k << "\"" << (templateInput ? ", style=dashed" : "") << "];\n";
        }
    }
    out << "}\n";
    return out.str();
}

}  // namespace velmora::tool
