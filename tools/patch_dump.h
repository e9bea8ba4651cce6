// Statistics and drawings of a binary patch: what `velmora-tool patch dump`
// prints.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace velmora::tool {

struct TemplateStats {
    int channel;
    int zone;
    int32_t root;  // word of the template root
    int nodes;     // per-voice nodes of one instance
};

struct PatchStats {
    int descriptors = 0;
    int monoConstants = 0;
    int stereoConstants = 0;
    int unreachable = 0;
    std::map<std::string, int> unreachableByModule;
    int reachableShared = 0;
    int sharedAtStart = 0;  // built from word 0 at engine start
    int sharedLazy = 0;     // read only from templates, built at first need
    int reachablePerVoice = 0;
    std::vector<TemplateStats> templates;  // one per used zone
    std::map<std::string, int> reachableByModule;
    int cycles = 0;  // groups of nodes that feed back into themselves
};

// For a patch that passed validatePatch.
PatchStats computePatchStats(const Patch& patch);
std::string formatPatchStats(const Patch& patch, const PatchStats& stats);
// A Graphviz graph: shared nodes as boxes, per-voice ones as ellipses, an
// edge from each input to the node reading it, constants in the labels.
std::string patchToDot(const Patch& patch);

}  // namespace velmora::tool
