// The words of the patch language: each module's name, its inputs by name
// (with a default where one is natural) and the names of its flag bits.
// Shared by the compiler, the decompiler and the dump.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/module_type.h"

namespace velmora::tool {

struct InputInfo {
    std::string name;
    bool isFlags = false;     // written as a flag expression
    bool hasDefault = false;  // may be left out
    uint32_t defaultBits = 0;  // the Constant used when left out (a float's bits, or flags)
};

// A named flag: where it lives in the flag word and what it sets there.
struct FlagName {
    std::string name;
    uint32_t mask;   // the field (for a single bit, the bit itself)
    uint32_t value;  // the field's value
};

// A flag field written as a call, name(n): bits = (n - offset) << shift.
struct FlagParameter {
    std::string name;
    uint32_t shift;
    uint32_t width;
    uint32_t offset;
};

struct ModuleInfo {
    ModuleType type;
    std::string name;
    std::vector<InputInfo> inputs;
    std::vector<FlagName> flagNames;
    std::vector<FlagParameter> flagParameters;
};

// Null when the name is not a module of the language.
const ModuleInfo* findModule(const std::string& name);
// Null for a type that the language has no word for.
const ModuleInfo* moduleInfo(uint32_t type);
const std::vector<ModuleInfo>& allModules();

// The inputs of a module in the order the module reads them, from pairs of
// an input number (from the module's header) and its words. Throws
// std::logic_error, naming the module and the input, unless the numbers are
// 0..inputCount - 1, each given once.
std::vector<InputInfo> inputsByNumber(const std::string& module, int inputCount,
                                      const std::vector<std::pair<int, InputInfo>>& numbered);

// Parses one flag term (a flag name) for a module; false if it is none.
bool lookupFlagName(const ModuleInfo& module, const std::string& name, uint32_t& bits);
// Writes flag bits as a flag expression in the module's words ("saw|stereo"),
// or as hexadecimal where the words cannot say it exactly.
std::string describeFlags(const ModuleInfo& module, uint32_t bits);

}  // namespace velmora::tool
