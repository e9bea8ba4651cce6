// The patch language compiler and decompiler.
//
// A patch is a list of node definitions (NAME = Module(inputs...)), template
// blocks whose nodes are per-voice, and channel blocks that set each
// channel's zones, pitch, glide, gain and effect chain. The fixed layout (the
// root at word 0, the sixteen gates, the sixteen voice managers) comes first;
// every other node follows in the order it is defined; then the constants in
// the order the input words first name them, the zero constant first.
#include "tools/patch_text.h"

#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "engine/module_type.h"
#include "voices/voice_manager.h"
#include "tools/module_vocabulary.h"

namespace velmora::tool {

namespace {


// ---------------------------------------------------------------- tokens

enum class Tok { Ident, Number, Punct, Newline, End };

// One lexical unit. Newline tokens carry the text "\n" and End carries "end of file", so error
// messages can quote any token they find.
struct Token {
    Tok kind;
    std::string text;
    int line;
};

// Thrown by the tokenizer, the parser and compile, and caught only in compilePatchText, which adds
// the file name in front of the line.
struct CompileError {
    int line;
    std::string message;
};

// Splits the text into tokens, each tagged with its line. A '#' starts a comment that runs to the
// end of the line. Newlines become Newline tokens only outside '(' and '[', so argument lists and
// stereo pairs may span lines. Braces are not counted, so the statements inside template and
// channel blocks still end at their newlines. The output always ends with a Newline and then End,
// so the last statement ends even without a trailing newline.
std::vector<Token> tokenize(const std::string& text) {
    std::vector<Token> tokens;
    int line = 1;
    // Count of open '(' and '[' not yet closed; while it is above zero, newlines are dropped.
    int depth = 0;
    size_t i = 0;
    auto isIdentStart = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
    auto isIdentChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < text.size()) {
        const char c = text[i];
        // Skipping stops at the newline without consuming it, so the newline is still counted and
        // may still end the statement.
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (c == '\n') {
            // Inside parentheses or brackets the newline is not emitted, but the line number still
            // advances so later errors name the right line.
            if (depth == 0) tokens.push_back({Tok::Newline, "\\n", line});
            ++line;
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (isIdentStart(c)) {
            size_t j = i;
            while (j < text.size() && isIdentChar(text[j])) ++j;
            tokens.push_back({Tok::Ident, text.substr(i, j - i), line});
            i = j;
            continue;
        }
        // A sign belongs to a number only when a digit, or a '.' and then a digit, follows
        // directly. For example "-0.5" and "+.5" are numbers. A lone '-' is not punctuation, so it
        // ends in the unexpected-character error.
        const bool signedNumber = (c == '-' || c == '+') && i + 1 < text.size() &&
                                  (isDigit(text[i + 1]) || (text[i + 1] == '.' && i + 2 < text.size() && isDigit(text[i + 2])));
        if (isDigit(c) || signedNumber || (c == '.' && i + 1 < text.size() && isDigit(text[i + 1]))) {
            size_t j = i;
            if (text[j] == '-' || text[j] == '+') ++j;
            // Hexadecimal is "0x" (after any sign) plus hex digits, with no fraction or exponent.
            // Parser::numberBits later treats this form as a raw bit pattern.
            if (j + 1 < text.size() && text[j] == '0' && (text[j + 1] == 'x' || text[j + 1] == 'X')) {
                j += 2;
                while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j]))) ++j;
            } else {
                while (j < text.size() && isDigit(text[j])) ++j;
                // A '.' followed by a second '.' is left for the range operator. So "0..127"
                // becomes Number "0", Punct "..", Number "127", not "0." followed by ".127".
                if (j < text.size() && text[j] == '.' && !(j + 1 < text.size() && text[j + 1] == '.')) {
                    ++j;
                    while (j < text.size() && isDigit(text[j])) ++j;
                }
                // The exponent is taken only when a digit follows the 'e', after an optional sign.
                // So "2e" gives Number "2" and then Ident "e".
                if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
                    size_t k = j + 1;
                    if (k < text.size() && (text[k] == '-' || text[k] == '+')) ++k;
                    if (k < text.size() && isDigit(text[k])) {
                        j = k;
                        while (j < text.size() && isDigit(text[j])) ++j;
                    }
                }
            }
            tokens.push_back({Tok::Number, text.substr(i, j - i), line});
            i = j;
            continue;
        }
        // This is checked before the single-character punctuation, so ".." is one token rather
        // than two '.' tokens.
        if (c == '.' && i + 1 < text.size() && text[i + 1] == '.') {
            tokens.push_back({Tok::Punct, "..", line});
            i += 2;
            continue;
        }
        if (std::string("=()[]{},|*.").find(c) != std::string::npos) {
            if (c == '(' || c == '[') ++depth;
            // A closing bracket with no open one does not push depth below zero, so the newlines
            // after it still count.
            if ((c == ')' || c == ']') && depth > 0) --depth;
            tokens.push_back({Tok::Punct, std::string(1, c), line});
            ++i;
            continue;
        }
        // Any other character stops tokenizing with an error on its line.
        throw CompileError{line, std::string("unexpected character '") + c + "'"};
    }
    tokens.push_back({Tok::Newline, "\\n", line});
    tokens.push_back({Tok::End, "end of file", line});
    return tokens;
}

// ---------------------------------------------------------------- syntax

struct ValueSpec {
    // Bits is a mono constant, with its bits in left and copied into right. StereoBits is a
    // left/right pair. Ref is a name that compile resolves once every node is known. Gate and
    // Voices name a channel's fixed gate or voice manager.
    enum Kind { Bits, StereoBits, Ref, Gate, Voices } kind = Bits;
    uint32_t left = 0;
    uint32_t right = 0;
    std::string name;   // Ref: a name, or template.name
    std::string scope;  // Ref: the template it was written in
    std::string flagsOf;  // Ref in a flags input: the module, for messages
    // For Gate and Voices only: 0..15, as parseChannelNumber accepts it.
    int channel = 0;
    int line = 0;
};

// One parsed definition. scope is empty at top level and holds the template name inside a
// template. After parseArguments, inputs holds every input of the module in order, with defaults
// filled in.
struct NodeSpec {
    std::string name;
    std::string scope;
    const ModuleInfo* module = nullptr;
    // Top-level definitions default to shared and template definitions to per-voice; a 'shared' or
    // 'voice' prefix overrides the default.
    bool shared = true;
    int line = 0;
    std::vector<ValueSpec> inputs;
};

struct TemplateSpec {
    int line = 0;
    // Each template keeps its own namespace, so a local may share a name with a global or with a
    // local of another template. parseTemplate requires a local named "root".
    std::map<std::string, int> locals;  // name -> node index
};

struct ChannelSpec {
    int line = 0;
    std::string name;
    // Zones in the order they were written. Each pair holds the template value and the
    // keyRangeFlags word for its key range.
    std::vector<std::pair<ValueSpec, uint32_t>> zones;  // template, key range flags
    // Settings left unset take compile's defaults. The input defaults to the channel's voice
    // manager, gain to 1.0, and pitch and glide to the zero constant. A setting written twice
    // keeps the later value.
    std::optional<ValueSpec> pitch, glide, gain, input;
};

// These words cannot name nodes, templates or channels, nor stand as plain values. "gate" and
// "voices" are accepted as values only in the gate(n) and voices(n) forms.
bool isReserved(const std::string& name) {
    static const std::set<std::string> reserved{"tempo", "template", "channel", "shared", "voice", "gate",
                                                "voices", "gates", "none", "zone", "pitch", "glide", "gain", "input"};
    return reserved.count(name) != 0;
}

// Builds a mono constant whose halves are both the float's bits. "none" uses it with 0.0.
ValueSpec floatValue(float v, int line) {
    ValueSpec s;
    s.kind = ValueSpec::Bits;
    s.left = s.right = std::bit_cast<uint32_t>(v);
    s.line = line;
    return s;
}

// A recursive-descent parser over the token list. parseFile must run before the public fields are
// read. Nodes are appended in definition order, whether they sit at top level or inside templates,
// and compile gives them words in that same order. Names are only recorded here; references are
// resolved later in compile, so a node may name nodes defined after it.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    // Each statement starts with 'tempo', 'template' or 'channel'; anything else is taken as a
    // node definition. A later tempo statement overrides an earlier one.
    void parseFile() {
        while (true) {
            skipNewlines();
            if (peek().kind == Tok::End) break;
            const Token& t = peek();
            if (t.kind == Tok::Ident && t.text == "tempo") {
                next();
                // Any float, as the binary header holds it: a decimal
                // number, or a bit pattern in hexadecimal (for infinities
                // and NaNs).
                tempo = std::bit_cast<float>(numberBits(expectNumber()));
                endStatement();
            } else if (t.kind == Tok::Ident && t.text == "template") {
                parseTemplate();
            } else if (t.kind == Tok::Ident && t.text == "channel") {
                parseChannel();
            } else {
                parseNode("", true);
            }
        }
    }

    // Used when the text has no tempo statement.
    float tempo = 128.0f;
    std::vector<NodeSpec> nodes;
    std::map<std::string, int> globals;  // name -> node index
    std::map<std::string, TemplateSpec> templates;
    std::map<int, ChannelSpec> channels;

private:
    // Reads past the end clamp to the last token, which is always End because tokenize appends it.
    // Lookahead therefore never indexes out of range.
    const Token& peek(size_t ahead = 0) const {
        return tokens_[std::min(position_ + ahead, tokens_.size() - 1)];
    }
    // position_ may run past the end, but the clamp keeps returning End.
    Token next() { return tokens_[std::min(position_++, tokens_.size() - 1)]; }
    bool isPunct(const std::string& p, size_t ahead = 0) const {
        return peek(ahead).kind == Tok::Punct && peek(ahead).text == p;
    }
    void expectPunct(const std::string& p) {
        if (!isPunct(p)) throw CompileError{peek().line, "expected '" + p + "', found '" + peek().text + "'"};
        next();
    }
    Token expectIdent(const char* what) {
        if (peek().kind != Tok::Ident) throw CompileError{peek().line, std::string("expected ") + what + ", found '" + peek().text + "'"};
        return next();
    }
    Token expectNumber() {
        if (peek().kind != Tok::Number) throw CompileError{peek().line, "expected a number, found '" + peek().text + "'"};
        return next();
    }
    void skipNewlines() {
        while (peek().kind == Tok::Newline) next();
    }
    // A statement ends at a Newline, at End, or just before a '}'. The '}' is left unconsumed so
    // the block loop sees it, which allows "channel 0 { pitch 0 }" on one line.
    void endStatement() {
        if (peek().kind == Tok::End) return;
        if (peek().kind != Tok::Newline && !isPunct("}"))
            throw CompileError{peek().line, "unexpected '" + peek().text + "' at the end of a statement"};
        if (peek().kind == Tok::Newline) next();
    }

    static bool isHex(const std::string& s) {
        // "0x" counts as hex after an optional sign, so "-0x10" is hex here. parseInteger then
        // rejects it for the sign.
        const size_t p = (s[0] == '-' || s[0] == '+') ? 1 : 0;
        return s.size() > p + 1 && s[p] == '0' && (s[p + 1] == 'x' || s[p + 1] == 'X');
    }
    static float parseFloat(const Token& t) {
        if (isHex(t.text)) throw CompileError{t.line, "expected a decimal number, found '" + t.text + "'"};
        // The leading '+' is stripped because from_chars does not accept it. A '-' is passed
        // through.
        std::string s = t.text[0] == '+' ? t.text.substr(1) : t.text;
        float v = 0.0f;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // The whole token must be consumed. A value beyond float range, such as "1e39", reports
        // result_out_of_range and is rejected.
        if (ec != std::errc() || end != s.data() + s.size())
            throw CompileError{t.line, "'" + t.text + "' is not a number a 32-bit float can hold"};
        return v;
    }
    static uint32_t parseInteger(const Token& t, uint64_t limit = 0xFFFFFFFFull) {
        const std::string& s = t.text;
        // Signs, decimal points and exponents make a number not whole. Hex is let through this
        // check because its digits may contain 'e', as in "0xE0", but a signed hex number is still
        // refused.
        if (s[0] == '-' || s[0] == '+' || s.find_first_of(".eE") != std::string::npos) {
            if (!isHex(s) || s[0] == '-' || s[0] == '+')
                throw CompileError{t.line, "expected a whole number, found '" + s + "'"};
        }
        uint64_t v = 0;
        const bool hex = isHex(s);
        const char* begin = s.data() + (hex ? 2 : 0);
        // The "0x" prefix is skipped before parsing in base 16. A bare "0x" leaves nothing to
        // parse and fails as out of range.
        auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v, hex ? 16 : 10);
        // The limit is inclusive. For example, parseInteger(t, 15) accepts 0 through 15 and "0xF",
        // and rejects "16".
        if (ec != std::errc() || end != s.data() + s.size() || v > limit)
            throw CompileError{t.line, "'" + s + "' is out of range (0.." + std::to_string(limit) + ")"};
        return static_cast<uint32_t>(v);
    }
    // A number in a value position: decimal is a float, hexadecimal a bit pattern.
    static uint32_t numberBits(const Token& t) {
        // Decimal "1" and hex "0x3f800000" give the same bits. A signed hex value such as "-0x1"
        // is refused by parseInteger.
        return isHex(t.text) ? parseInteger(t) : std::bit_cast<uint32_t>(parseFloat(t));
    }

    int parseChannelNumber() {
        const Token t = expectNumber();
        const uint32_t n = parseInteger(t, 15);
        return static_cast<int>(n);
    }

    // gate(n), voices(n), a name, template.name, none, a number or [l, r].
    ValueSpec parseValue(const std::string& scope) {
        ValueSpec v;
        v.line = peek().line;
        // Each side of a stereo pair is read separately, so one side may be decimal and the other
        // a hex bit pattern.
        if (isPunct("[")) {
            next();
            const Token l = expectNumber();
            expectPunct(",");
            const Token r = expectNumber();
            expectPunct("]");
            v.kind = ValueSpec::StereoBits;
            v.left = numberBits(l);
            v.right = numberBits(r);
            return v;
        }
        if (peek().kind == Tok::Number) {
            v.left = v.right = numberBits(next());
            return v;
        }
        const Token id = expectIdent("a value");
        // "none" is the zero constant, the first entry of the mono pool that compile builds.
        if (id.text == "none") return floatValue(0.0f, id.line);
        // Only a following '(' makes these the special forms. A bare "gate" or "voices" falls
        // through to the reserved-word error below.
        if ((id.text == "gate" || id.text == "voices") && isPunct("(")) {
            next();
            v.channel = parseChannelNumber();
            expectPunct(")");
            v.kind = id.text == "gate" ? ValueSpec::Gate : ValueSpec::Voices;
            return v;
        }
        if (isReserved(id.text)) throw CompileError{id.line, "'" + id.text + "' cannot be used as a value here"};
        v.kind = ValueSpec::Ref;
        v.name = id.text;
        // The scope is recorded so that compile searches this template's locals before the
        // globals.
        v.scope = scope;
        // A single dot reaches a local of any template, such as "pad.env". Only one dot is read.
        if (isPunct(".")) {
            next();
            v.name += "." + expectIdent("a node name after '.'").text;
        }
        return v;
    }

    // Reads one term of a flag expression. A term is a raw whole number, a named flag from
    // lookupFlagName, cc(channel, controller) on a Controller, or a parameter written name(n). cc
    // packs channel * 256 + controller, so cc(2, 7) gives 519. A parameter with offset 1, width 4
    // and shift 8 accepts 1..16, and name(3) gives (3 - 1) << 8 = 512.
    uint32_t parseFlagTerm(const ModuleInfo& module) {
        if (peek().kind == Tok::Number) return parseInteger(next());
        const Token id = expectIdent("a flag");
        uint32_t bits = 0;
        if (lookupFlagName(module, id.text, bits)) return bits;
        if (module.type == ModuleType::Controller && id.text == "cc") {
            expectPunct("(");
            const uint32_t channel = parseInteger(expectNumber(), 15);
            expectPunct(",");
            const uint32_t controller = parseInteger(expectNumber(), 255);
            expectPunct(")");
            return channel * 256 + controller;
        }
        for (const FlagParameter& p : module.flagParameters)
            if (p.name == id.text) {
                expectPunct("(");
                const Token n = expectNumber();
                // Fields 32 bits wide or wider take the full 32-bit range, so 1 is never shifted
                // by the width there.
                const uint64_t maxField = p.width >= 32 ? 0xFFFFFFFFull : ((1ull << p.width) - 1);
                const uint32_t value = parseInteger(n, maxField + p.offset);
                if (value < p.offset)
                    throw CompileError{n.line, p.name + "(" + n.text + ") must be at least " + std::to_string(p.offset)};
                expectPunct(")");
                return (value - p.offset) << p.shift;
            }
        std::string known;
        for (const FlagName& f : module.flagNames) known += (known.empty() ? "" : ", ") + f.name;
        for (const FlagParameter& p : module.flagParameters) known += (known.empty() ? "" : ", ") + p.name + "(n)";
        // For a Controller the hint is replaced by the cc form alone, dropping any names listed
        // above.
        if (module.type == ModuleType::Controller) known = "cc(channel, controller)";
        throw CompileError{id.line, "'" + id.text + "' is not a flag of " + module.name +
                                        (known.empty() ? "" : " (known: " + known + ")")};
    }

    // A flag expression, or a node that supplies the flags.
    ValueSpec parseFlags(const ModuleInfo& module, const std::string& scope) {
        if (isPunct("[")) return parseValue(scope);
        const Token& t = peek();
        uint32_t ignored = 0;
        const bool isFlagWord = t.kind == Tok::Ident &&
                                (lookupFlagName(module, t.text, ignored) || isPunct("(", 1));
        if (t.kind == Tok::Ident && (t.text == "gate" || t.text == "voices")) return parseValue(scope);
        if (t.kind == Tok::Ident && !isFlagWord && !isPunct("(", 1)) {
            ValueSpec v = parseValue(scope);
            // Recorded so that an unresolved name later reports that it is neither a flag of this
            // module nor a node.
            v.flagsOf = module.name;
            return v;
        }
        ValueSpec v;
        v.line = t.line;
        v.left = parseFlagTerm(module);
        while (isPunct("|")) {
            next();
            v.left |= parseFlagTerm(module);
        }
        v.right = v.left;
        return v;
    }

    // Fills one slot per module input. Positional arguments advance through the inputs, while
    // "name = value" jumps to that input, and no positional argument may follow a named one.
    // "gates" expands into one Gate value per channel on consecutive inputs, and "value * n"
    // repeats a value n times (0..32). For inputs a, b, c, the list "(x * 2, c = y)" fills a and b
    // with x and c with y. Unfilled inputs take their default or raise an error.
    std::vector<ValueSpec> parseArguments(const ModuleInfo& module, const std::string& scope, const std::string& nodeName,
                                          int line) {
        const size_t count = module.inputs.size();
        std::vector<std::optional<ValueSpec>> slots(count);
        size_t position = 0;
        bool named = false;
        expectPunct("(");
        while (!isPunct(")")) {
            const int argLine = peek().line;
            size_t index = position;
            if (peek().kind == Tok::Ident && isPunct("=", 1)) {
                const Token name = next();
                next();
                // count serves as the not-found marker for the name search.
                index = count;
                for (size_t k = 0; k < count; ++k)
                    if (module.inputs[k].name == name.text) index = k;
                if (index == count) {
                    std::string known;
                    for (const InputInfo& in : module.inputs) known += (known.empty() ? "" : ", ") + in.name;
                    throw CompileError{name.line, module.name + " has no input '" + name.text + "' (inputs: " + known + ")"};
                }
                named = true;
            } else if (named) {
                throw CompileError{argLine, "an unnamed input after named ones"};
            }
            std::vector<ValueSpec> values;
            if (peek().kind == Tok::Ident && peek().text == "gates") {
                next();
                for (int ch = 0; ch < kChannels; ++ch) {
                    ValueSpec g;
                    g.kind = ValueSpec::Gate;
                    g.channel = ch;
                    g.line = argLine;
                    values.push_back(g);
                }
            } else {
                // An index past the last input is parsed as a plain value. The loop below then
                // reports that too many inputs were given.
                const bool flags = index < count && module.inputs[index].isFlags;
                ValueSpec v = flags ? parseFlags(module, scope) : parseValue(scope);
                uint32_t repeat = 1;
                if (isPunct("*")) {
                    next();
                    // "* 0" is accepted and fills nothing, leaving the next positional argument on
                    // the same input.
                    repeat = parseInteger(expectNumber(), 32);
                }
                values.assign(repeat, v);
            }
            // Each value takes the next input from the starting index. Running past the last
            // input, or landing on an input that is already filled, is an error, so "x * 3" over
            // two free inputs fails.
            for (const ValueSpec& v : values) {
                if (index >= count)
                    throw CompileError{argLine, module.name + " takes " + std::to_string(count) + " inputs; '" + nodeName +
                                                    "' is given more"};
                if (slots[index])
                    throw CompileError{argLine, "input '" + module.inputs[index].name + "' of '" + nodeName + "' is given twice"};
                slots[index] = v;
                ++index;
            }
            // Once a named argument has appeared, position no longer matters, because any later
            // unnamed argument is an error.
            if (!named) position = index;
            // A comma followed directly by ')' ends the loop at its check, so a trailing comma is
            // accepted.
            if (!isPunct(",")) break;
            next();
        }
        expectPunct(")");
        std::vector<ValueSpec> inputs;
        for (size_t k = 0; k < count; ++k) {
            if (slots[k]) {
                inputs.push_back(*slots[k]);
                continue;
            }
            // A default is written as a mono constant carrying the input's defaultBits. Its line
            // is the node's line.
            if (!module.inputs[k].hasDefault)
                throw CompileError{line, "'" + nodeName + "' (" + module.name + ") is missing its input '" +
                                             module.inputs[k].name + "'"};
            ValueSpec d;
            d.left = d.right = module.inputs[k].defaultBits;
            d.line = line;
            inputs.push_back(d);
        }
        return inputs;
    }

    void parseNode(const std::string& scope, bool defaultShared) {
        bool shared = defaultShared;
        // A prefix is taken only when another identifier follows it.
        if (peek().kind == Tok::Ident && (peek().text == "shared" || peek().text == "voice") && peek(1).kind == Tok::Ident) {
            shared = next().text == "shared";
        }
        const Token name = expectIdent("a node definition (NAME = Module(...)), 'template', 'channel' or 'tempo'");
        if (isReserved(name.text)) throw CompileError{name.line, "'" + name.text + "' is a reserved word"};
        expectPunct("=");
        const Token moduleName = expectIdent("a module name");
        const ModuleInfo* module = findModule(moduleName.text);
        if (!module) throw CompileError{moduleName.line, "unknown module '" + moduleName.text + "'"};
        // The fixed layout creates the voice managers, one per channel, from channel blocks. A
        // declared one would have no place in that layout.
        if (module->type == ModuleType::VoiceManager)
            throw CompileError{moduleName.line, "VoiceManagers are made by channel blocks, not declared"};
        NodeSpec node;
        node.name = name.text;
        node.scope = scope;
        node.module = module;
        node.shared = shared;
        node.line = name.line;
        // Arguments are parsed before the name is registered. Because references are only resolved
        // in compile, a node may still name itself.
        node.inputs = parseArguments(*module, scope, name.text, name.line);
        const int index = static_cast<int>(nodes.size());
        if (scope.empty()) {
            // Top-level node names share one namespace with template names, so "pad" cannot be
            // both a global and a template.
            if (globals.count(name.text) || templates.count(name.text))
                throw CompileError{name.line, "'" + name.text + "' is defined twice"};
            globals[name.text] = index;
        } else {
            // parseTemplate creates the template entry before it parses the body, so this lookup
            // finds it.
            auto& locals = templates[scope].locals;
            if (locals.count(name.text)) throw CompileError{name.line, "'" + name.text + "' is defined twice in template '" + scope + "'"};
            locals[name.text] = index;
        }
        nodes.push_back(std::move(node));
        endStatement();
    }

    // Consumes the 'template' keyword and the name, then the node definitions up to '}'. These
    // default to per-voice. The name "root" is refused because a template's bare name resolves to
    // its root node.
    void parseTemplate() {
        const int line = next().line;
        const Token name = expectIdent("a template name");
        if (isReserved(name.text) || name.text == "root") throw CompileError{name.line, "'" + name.text + "' is a reserved word"};
        if (templates.count(name.text) || globals.count(name.text))
            throw CompileError{name.line, "'" + name.text + "' is defined twice"};
        templates[name.text].line = line;
        expectPunct("{");
        while (true) {
            skipNewlines();
            if (isPunct("}")) break;
            // An unclosed template reports the line where it began, not the end of the file.
            if (peek().kind == Tok::End) throw CompileError{line, "template '" + name.text + "' is not closed with '}'"};
            parseNode(name.text, false);
        }
        next();
        if (!templates[name.text].locals.count("root"))
            throw CompileError{line, "template '" + name.text + "' has no node named 'root' (its VoiceAmp)"};
        endStatement();
    }

    // Reads 'channel', a number 0..15, an optional unique name, and a braced list of settings, one
    // per statement. Zones accumulate, and a later pitch, glide, gain or input replaces an earlier
    // one.
    void parseChannel() {
        const int line = next().line;
        const int channel = parseChannelNumber();
        if (channels.count(channel)) throw CompileError{line, "channel " + std::to_string(channel) + " is described twice"};
        ChannelSpec& spec = channels[channel];
        spec.line = line;
        if (peek().kind == Tok::Ident) {
            const Token name = next();
            if (isReserved(name.text)) throw CompileError{name.line, "'" + name.text + "' cannot name a channel"};
            for (const auto& [other, o] : channels)
                if (other != channel && o.name == name.text)
                    throw CompileError{name.line, "channel name '" + name.text + "' is taken by channel " + std::to_string(other)};
            spec.name = name.text;
        }
        expectPunct("{");
        while (true) {
            skipNewlines();
            if (isPunct("}")) break;
            const Token word = expectIdent("zone, pitch, glide, gain or input");
            if (word.text == "zone") {
                const Token low = expectNumber();
                expectPunct("..");
                const Token high = expectNumber();
                // Both ends are inclusive keys 0..127. "60..60" is one key, and "61..60" is
                // rejected as empty.
                const uint32_t lo = parseInteger(low, 127), hi = parseInteger(high, 127);
                if (lo > hi) throw CompileError{low.line, "zone key range " + low.text + ".." + high.text + " is empty"};
                // Zone templates are parsed with no scope. A template's bare name reaches its root
                // through compile's last lookup, and "none" gives the zero constant.
                ValueSpec tmpl = parseValue("");
                if (spec.zones.size() >= static_cast<size_t>(kZones))
                    throw CompileError{word.line, "a channel has at most 8 zones"};
                spec.zones.emplace_back(tmpl, keyRangeFlags(lo, hi));
            } else if (word.text == "pitch") {
                spec.pitch = parseValue("");
            } else if (word.text == "glide") {
                spec.glide = parseValue("");
            } else if (word.text == "gain") {
                spec.gain = parseValue("");
            } else if (word.text == "input") {
                spec.input = parseValue("");
            } else {
                throw CompileError{word.line, "unknown channel setting '" + word.text + "' (zone, pitch, glide, gain, input)"};
            }
            endStatement();
        }
        // Consumes the '}', and then the statement after the block must end.
        next();
        endStatement();
    }

    std::vector<Token> tokens_;
    size_t position_ = 0;
};

// ---------------------------------------------------------------- layout

struct Slot {  // one input word before layout: a node position or a constant
    // When isNode is set, word is the target node's position. Otherwise left and right hold
    // constant bits, and stereo selects which pool the constant joins.
    bool isNode = false;
    int32_t word = 0;
    bool stereo = false;
    uint32_t left = 0, right = 0;
};

// type goes into the descriptor's low bits and shared into kSharedBit. line lets errors found
// later name the defining line.
struct LaidNode {
    uint32_t type;
    bool shared;
    int line;
    std::vector<Slot> inputs;
};

// Parses the text and gives every node a word position. The root goes at 0, the fixed gates and
// voice managers come next, and the rest follow from kFixedLayoutEnd in definition order. Values
// are then resolved to slots, and each template root is checked. Finally the constants are pooled
// and every word is written. Any problem throws CompileError; patch is written only after every
// check has passed.
void compile(const std::string& text, Patch& patch, std::vector<std::pair<int32_t, int>>& lineOfWord, ChannelNames* names) {
    Parser p(tokenize(text));
    p.parseFile();
    // Channels with no block get an empty name. Names are filled before any layout check, so they
    // are set even when compiling later fails.
    if (names != nullptr) {
        names->fill("");
        for (const auto& [channel, spec] : p.channels) (*names)[static_cast<size_t>(channel)] = spec.name;
    }
    auto rootIt = p.globals.find("root");
    if (rootIt == p.globals.end()) throw CompileError{1, "the patch has no node named 'root' (the output)"};
    if (!p.nodes[static_cast<size_t>(rootIt->second)].shared)
        throw CompileError{p.nodes[static_cast<size_t>(rootIt->second)].line, "the root must be shared"};

    // Word positions: root, gates, voice managers, then the rest in order.
    std::vector<int32_t> position(p.nodes.size(), -1);
    int32_t w = 0;
    const NodeSpec& rootSpec = p.nodes[static_cast<size_t>(rootIt->second)];
    position[static_cast<size_t>(rootIt->second)] = 0;
    w = 1 + static_cast<int32_t>(rootSpec.inputs.size());
    // The root takes words 0..inputs, and the gates must start on the very next word. Only a root
    // module with exactly gateWord(0) - 1 inputs fits.
    if (w != gateWord(0))
        throw CompileError{rootSpec.line, "the root must have two inputs (it is a " + rootSpec.module->name + ")"};
    // The words from gateWord(0) up to kFixedLayoutEnd belong to the gates and voice managers that
    // are laid out below.
    w = kFixedLayoutEnd;
    std::vector<int32_t> order;
    for (size_t n = 0; n < p.nodes.size(); ++n) {
        if (static_cast<int>(n) == rootIt->second) continue;
        position[n] = w;
        order.push_back(static_cast<int32_t>(n));
        w += 1 + static_cast<int32_t>(p.nodes[n].inputs.size());
        // Each input word is 16 bits. The check runs after every node, so the error names the
        // first node that crosses the limit.
        if (w > 65535) throw CompileError{p.nodes[n].line, "the patch has more words than 16-bit input words can address"};
    }
    // The first word after all nodes, where the mono constants begin.
    const int32_t nodeWords = w;

    // Turns a parsed value into a slot. A Ref is looked up in this order: an explicit
    // template.name, then the locals of the template it was written in, then the globals, then a
    // template name standing for its root. Inside template "pad", "env" therefore finds pad's own
    // env before a top-level env.
    auto resolve = [&](const ValueSpec& v) -> Slot {
        Slot s;
        switch (v.kind) {
            case ValueSpec::Bits:
                s.left = s.right = v.left;
                return s;
            case ValueSpec::StereoBits:
                s.stereo = true;
                s.left = v.left;
                s.right = v.right;
                return s;
            case ValueSpec::Gate:
                s.isNode = true;
                s.word = gateWord(v.channel);
                return s;
            case ValueSpec::Voices:
                s.isNode = true;
                s.word = voiceManagerWord(v.channel);
                return s;
            case ValueSpec::Ref: break;
        }
        s.isNode = true;
        int index = -1;
        const size_t dot = v.name.find('.');
        if (dot != std::string::npos) {
            auto t = p.templates.find(v.name.substr(0, dot));
            if (t == p.templates.end()) throw CompileError{v.line, "no template named '" + v.name.substr(0, dot) + "'"};
            auto l = t->second.locals.find(v.name.substr(dot + 1));
            if (l == t->second.locals.end())
                throw CompileError{v.line, "template '" + t->first + "' has no node '" + v.name.substr(dot + 1) + "'"};
            index = l->second;
        } else {
            if (!v.scope.empty()) {
                auto& locals = p.templates[v.scope].locals;
                auto l = locals.find(v.name);
                if (l != locals.end()) index = l->second;
            }
            if (index < 0) {
                auto g = p.globals.find(v.name);
                if (g != p.globals.end()) index = g->second;
            }
            if (index < 0) {
                auto t = p.templates.find(v.name);
                // parseTemplate guarantees that every template has a "root" local, so at() finds
                // it.
                if (t != p.templates.end()) index = t->second.locals.at("root");
            }
        }
        if (index < 0 && !v.flagsOf.empty())
            throw CompileError{v.line, "'" + v.name + "' is neither a flag of " + v.flagsOf + " nor a defined node"};
        if (index < 0) throw CompileError{v.line, "'" + v.name + "' is not defined"};
        // Every node has a position by now: the root is 0, and each other node received one in the
        // loop above.
        s.word = position[static_cast<size_t>(index)];
        return s;
    };

    // The laid-out nodes in word order.
    std::vector<LaidNode> laid;
    auto addNode = [&](const NodeSpec& spec) {
        LaidNode n{static_cast<uint32_t>(spec.module->type), spec.shared, spec.line, {}};
        for (const ValueSpec& v : spec.inputs) n.inputs.push_back(resolve(v));
        laid.push_back(std::move(n));
    };
    // laid must be in word order, because the words are emitted sequentially from it. So the root
    // comes first, then the gates by channel, then the voice managers, then the rest.
    addNode(rootSpec);
    Slot one;
    // The default gain is 1.0. zero holds zero bits and is the pool's first constant, which is the
    // default for every voice-manager input.
    one.left = one.right = std::bit_cast<uint32_t>(1.0f);
    Slot zero;
    for (int ch = 0; ch < kChannels; ++ch) {
        auto c = p.channels.find(ch);
        const int line = c == p.channels.end() ? 0 : c->second.line;
        LaidNode gate{static_cast<uint32_t>(ModuleType::ChannelGate), true, line, {}};
        Slot manager;
        manager.isNode = true;
        manager.word = voiceManagerWord(ch);
        // A gate's first input is its signal: the channel's input setting, or else its own voice
        // manager. The second input is the gain.
        gate.inputs.push_back(c != p.channels.end() && c->second.input ? resolve(*c->second.input) : manager);
        gate.inputs.push_back(c != p.channels.end() && c->second.gain ? resolve(*c->second.gain) : one);
        laid.push_back(std::move(gate));
    }
    for (int ch = 0; ch < kChannels; ++ch) {
        auto c = p.channels.find(ch);
        const int line = c == p.channels.end() ? 0 : c->second.line;
        LaidNode vm{static_cast<uint32_t>(ModuleType::VoiceManager), true, line, {}};
        vm.inputs.assign(VmInputCount, zero);
        for (int z = 0; z < kZones; ++z) {
            Slot range;
            range.left = range.right = kFullKeyRange;
            vm.inputs[static_cast<size_t>(VmInZoneRange + z)] = range;
        }
        if (c != p.channels.end()) {
            const ChannelSpec& spec = c->second;
            // Written zones fill zone slots from 0 in the order they were written.
            for (size_t z = 0; z < spec.zones.size(); ++z) {
                vm.inputs[VmInZoneTemplate + z] = resolve(spec.zones[z].first);
                Slot range;
                range.left = range.right = spec.zones[z].second;
                vm.inputs[VmInZoneRange + z] = range;
            }
            if (spec.pitch) vm.inputs[VmInPitch] = resolve(*spec.pitch);
            if (spec.glide) vm.inputs[VmInGlide] = resolve(*spec.glide);
        }
        laid.push_back(std::move(vm));
    }
    for (int32_t n : order) addNode(p.nodes[static_cast<size_t>(n)]);

    // Template roots must be VoiceAmps reading an Envelope: the voice retires
    // from the stage the root reports.
    for (const auto& [name, tmpl] : p.templates) {
        const NodeSpec& root = p.nodes[static_cast<size_t>(tmpl.locals.at("root"))];
        if (root.module->type != ModuleType::VoiceAmp)
            throw CompileError{root.line, "the root of template '" + name + "' must be a VoiceAmp, not " + root.module->name};
        const Slot env = resolve(root.inputs[1]);
        bool isEnvelope = false;
        for (size_t n = 0; n < p.nodes.size(); ++n)
            if (position[n] == env.word && env.isNode && p.nodes[n].module->type == ModuleType::Envelope) isEnvelope = true;
        if (!isEnvelope)
            throw CompileError{root.line, "the env input of template '" + name + "' root must be an Envelope"};
    }

    // Constants, in the order the input words first name them.
    std::map<uint32_t, int32_t> monoIndex;
    std::map<std::pair<uint32_t, uint32_t>, int32_t> stereoIndex;
    std::vector<uint32_t> mono{0};
    std::vector<std::pair<uint32_t, uint32_t>> stereo;
    monoIndex[0] = 0;
    for (const LaidNode& n : laid)
        for (const Slot& s : n.inputs) {
            if (s.isNode) continue;
            if (s.stereo) {
                // emplace succeeds only for a pattern not seen before, so each distinct constant
                // is stored once, in the order laid first names it. The mono and stereo pools are
                // separate, so the pair [1, 1] does not reuse the mono 1.
                if (stereoIndex.emplace(std::make_pair(s.left, s.right), static_cast<int32_t>(stereo.size())).second)
                    stereo.emplace_back(s.left, s.right);
            } else if (monoIndex.emplace(s.left, static_cast<int32_t>(mono.size())).second) {
                mono.push_back(s.left);
            }
        }
    const int32_t monoStart = nodeWords;
    // A mono constant takes 2 words and a stereo pair takes 4. With nodeWords 100, 3 mono
    // constants and 2 pairs, stereoStart is 106 and total is 114.
    const int32_t stereoStart = monoStart + 2 * static_cast<int32_t>(mono.size());
    const int32_t total = stereoStart + 4 * static_cast<int32_t>(stereo.size());
    // Up to 65536 words are allowed, because the last index, 65535, still fits in an input word.
    if (total > 65536) throw CompileError{1, "the patch needs " + std::to_string(total) + " words, more than 65536"};
    patch.tempo = p.tempo;
    patch.monoConstStart = monoStart;
    patch.stereoConstStart = stereoStart;
    patch.words.clear();
    lineOfWord.clear();
    for (const LaidNode& n : laid) {
        // Records the first word of each node with its line, in ascending order. compilePatchText
        // uses this to map a validator message about a word back to a line.
        lineOfWord.emplace_back(static_cast<int32_t>(patch.words.size()), n.line);
        // The descriptor holds the shared bit, the input count shifted left by 8, and the module
        // type in the low bits.
        patch.words.push_back(static_cast<uint16_t>((n.shared ? kSharedBit : 0) | (n.inputs.size() << 8) | n.type));
        for (const Slot& s : n.inputs) {
            int32_t word = s.word;
            if (!s.isNode)
                word = s.stereo ? stereoStart + 4 * stereoIndex.at({s.left, s.right}) : monoStart + 2 * monoIndex.at(s.left);
            patch.words.push_back(static_cast<uint16_t>(word));
        }
    }
    for (uint32_t v : mono) {
        patch.words.push_back(static_cast<uint16_t>(v));
        patch.words.push_back(static_cast<uint16_t>(v >> 16));
    }
    for (auto [l, r] : stereo) {
        for (uint32_t v : {l, r}) {
            patch.words.push_back(static_cast<uint16_t>(v));
            patch.words.push_back(static_cast<uint16_t>(v >> 16));
        }
    }
}

// ---------------------------------------------------------------- text out

std::string floatText(uint32_t bits) {
    const float v = std::bit_cast<float>(bits);
    if (!std::isfinite(v)) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", bits);
        return text;
    }
    char text[64];
    std::to_chars_result r = std::to_chars(text, text + sizeof text, v);
    std::string s(text, r.ptr);
    return s;
}

}  // namespace

// A compile error becomes "file:line: message". A compiled patch is then checked by validatePatch,
// where an empty string means it passed. On failure the patch may already hold the compiled words.
bool compilePatchText(const std::string& text, const std::string& fileName, Patch& patch, std::string& error,
                      ChannelNames* names) {
    std::vector<std::pair<int32_t, int>> lineOfWord;
    try {
        compile(text, patch, lineOfWord, names);
    } catch (const CompileError& e) {
        error = fileName + ":" + std::to_string(e.line) + ": " + e.message;
        return false;
    }
    const std::string problem = validatePatch(patch);
    if (problem.empty()) return true;
    // Messages about one word name the line that defined its node.
    int line = 0;
    // For a message that starts with "word N", the line is that of the last node starting at or
    // before word N. That node is the one containing the word; a word in the constants maps to the
    // last node.
    if (problem.rfind("word ", 0) == 0) {
        // atoi stops at the first non-digit, so "word 37: ..." gives 37.
        const int32_t word = std::atoi(problem.c_str() + 5);
        for (auto [start, l] : lineOfWord)
            if (start <= word) line = l;
    }
    error = fileName + ":" + (line > 0 ? std::to_string(line) + ": " : std::string(" ")) + problem;
    return false;
}

// Writes a patch back as text. The tempo comes first, then the root, then one full channel block
// for every channel with all its zones and settings, then the other nodes in word order. Each of
// those other nodes is named "n" plus its word number. Constants are written inline, using flag
// names where the input is a flags input.
std::string decompilePatch(const Patch& patch) {
    const std::vector<uint16_t>& words = patch.words;
    const int32_t mono = patch.monoConstStart, stereo = patch.stereoConstStart;
    // Joins the low word at w with the high word at w + 1.
    auto bitsAt = [&](int32_t w) {
        return static_cast<uint32_t>(words[static_cast<size_t>(w)]) | (static_cast<uint32_t>(words[static_cast<size_t>(w) + 1]) << 16);
    };
    auto nodeName = [&](int32_t w) -> std::string {
        if (w == 0) return "root";
        for (int ch = 0; ch < kChannels; ++ch) {
            if (w == gateWord(ch)) return "gate(" + std::to_string(ch) + ")";
            if (w == voiceManagerWord(ch)) return "voices(" + std::to_string(ch) + ")";
        }
        return "n" + std::to_string(w);
    };
    // A word below monoConstStart names a node, and one at or beyond stereoConstStart is a stereo
    // pair. Anything between is a mono constant, described as flags when the input is a flags
    // input of a known module.
    auto valueText = [&](int32_t target, const ModuleInfo* module, bool flags) -> std::string {
        if (target < mono) return nodeName(target);
        // In a stereo pair the left value is at the target and the right value two words later.
        if (target >= stereo) return "[" + floatText(bitsAt(target)) + ", " + floatText(bitsAt(target + 2)) + "]";
        const uint32_t bits = bitsAt(target);
        if (flags && module) return describeFlags(*module, bits);
        return floatText(bits);
    };
    std::ostringstream out;
    // floatText writes a non-finite tempo as hex, which the tempo statement accepts.
    out << "tempo " << floatText(std::bit_cast<uint32_t>(patch.tempo)) << "\n\n";
    // Descriptor bit 7 means nothing and the language has no word for it.
    auto bit7Note = [&](int32_t w) -> std::string {
        if ((words[static_cast<size_t>(w)] & kDescriptorIgnoredBit) == 0) return "";
        return "# descriptor bit 7 of " + nodeName(w) + " is set; the text cannot say it, and this compiles without it";
    };
    auto nodeLine = [&](int32_t w) {
        const uint16_t d = words[static_cast<size_t>(w)];
        const ModuleInfo* module = moduleInfo(descriptorType(d));
        // Top-level statements default to shared, so only per-voice nodes need the "voice" prefix.
        std::string line = (w != 0 && !descriptorShared(d) ? "voice " : "") + nodeName(w) + " = " + module->name + "(";
        for (uint32_t k = 0; k < descriptorInputs(d); ++k) {
            if (k) line += ", ";
            line += valueText(words[static_cast<size_t>(w) + 1 + k], module, module->inputs[k].isFlags);
        }
        const std::string note = bit7Note(w);
        return line + ")" + (note.empty() ? "" : "  " + note) + "\n";
    };
    out << nodeLine(0) << "\n";
    for (int ch = 0; ch < kChannels; ++ch) {
        const int32_t gate = gateWord(ch), vm = voiceManagerWord(ch);
        out << "channel " << ch << " {\n";
        for (const int32_t fixed : {gate, vm})
            if (const std::string note = bit7Note(fixed); !note.empty()) out << "  " << note << "\n";
        for (int z = 0; z < kZones; ++z) {
            // The zone's range input names a constant. The low key is its low byte and the high
            // key the next byte.
            const uint32_t range = bitsAt(words[static_cast<size_t>(vm + 1 + VmInZoneRange + z)]);
            const int32_t tmpl = words[static_cast<size_t>(vm + 1 + VmInZoneTemplate + z)];
            out << "  zone " << (range & 0xFF) << ".." << ((range >> 8) & 0xFF) << " "
                << (tmpl == mono ? std::string("none") : valueText(tmpl, nullptr, false)) << "\n";
        }
        out << "  pitch " << valueText(words[static_cast<size_t>(vm + 1 + VmInPitch)], nullptr, false) << "\n";
        out << "  glide " << valueText(words[static_cast<size_t>(vm + 1 + VmInGlide)], nullptr, false) << "\n";
        // A gate's first input is the channel's input, and its second is the gain.
        out << "  input " << valueText(words[static_cast<size_t>(gate + 1)], nullptr, false) << "\n";
        out << "  gain " << valueText(words[static_cast<size_t>(gate + 2)], nullptr, false) << "\n";
        out << "}\n";
    }
    out << "\n";
    // Steps through the user nodes from kFixedLayoutEnd. Each node is one descriptor plus its
    // inputs, and the walk stops where the mono constants begin.
    for (int32_t w = kFixedLayoutEnd; w < mono; w += 1 + static_cast<int32_t>(descriptorInputs(words[static_cast<size_t>(w)])))
        out << nodeLine(w);
    return out.str();
}

}  // namespace velmora::tool
