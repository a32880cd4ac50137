/*
 * Turns a compiled script set back into a project text and script texts, and also reads such sets
 * and compares them. A Disassembler writes the project and then each script, preferring if / while
 * / loop statements over single instructions, and rebuilds expression text from bytecode on a
 * stack of fragments. Its run method then assembles the text in memory and compares the result
 * with the model it started from. Where a body differs, the script falls back to one line per
 * instruction, and after that single instructions fall back to raw bytes. These choices are kept
 * from pass to pass, while the texts, warnings and line map are built anew.
 */
#include "asm/asm_disassembler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "base/byte_reader.h"
#include "base/sjis.h"
#include "asm/asm_assembler.h"
#include "asm/asm_lexer.h"
#include "asm/command_catalog.h"
#include "format/qbn_constants.h"
#include "format/qbn_reader.h"
#include "format/qbn_writer.h"
#include "script/system_variables.h"

namespace qz {

namespace {

// Static type of a piece of expression text. It serves to refuse mixes of text and numbers and to
// work out which eval type an argument would have if the source did not state one.
enum class VType { Int, Float, Text, Any };

struct Frag {
    std::string text;
    // Binary operators have 1 to 9, where a higher number binds tighter; unary minus and negative
    // constants have 10. An operand is put in parentheses when this number is too low for the
    // operator around it.
    int prec = 100;  // 100 = atom
    VType type = VType::Int;
    // Stays true even where the result is an int: in "1.5 < 2" the type is Int, yet a float took
    // part, so the argument is expected to have eval type 2 rather than 1.
    bool has_float = false;
    // Set for variables and array elements only, which is what makes a fragment fit to stand on
    // the left of an assignment.
    bool is_ref = false;
};

struct VarName {
    std::string name;
    // 1 is int, 2 is float and 3 is text, as in the variable records.
    uint8_t type = 1;
};

// The form for bytes that have no readable text: 0A FF becomes "{0A FF}", and no bytes at all
// become "{}".
std::string hex_bytes(const uint8_t* p, size_t n) {
    std::string s = "{";
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", p[i]);
        if (i) s += ' ';
        s += buf;
    }
    return s + "}";
}

// Clears ok for infinities and NaN, which have no spelling here. It never sets ok to true, so the
// caller has to start it that way.
std::string float_text(double v, bool& ok) {
    if (!std::isfinite(v)) {
        ok = false;
        return {};
    }
    char buf[64];
    // 17 significant digits are enough for a double to read back as exactly the same value, at the
    // price of longer texts: 0.1 comes out as 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    std::string s = buf;
    // A whole number such as 3 prints as "3", which would read as an int constant, so it becomes
    // "3.0".
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    // "1e+20" must read as a float: the lexer takes an exponent with a sign.
    return s;
}

// Decodes a PUSH_TEXT payload the way the evaluator reads it.
std::string decode_text_payload(const uint8_t* p, size_t n) {
    std::string out;
    if (n == 0) return out;
    // The first byte is the delimiter. The text runs to its next appearance or, when there is
    // none, to the end of the payload.
    const uint8_t delim = p[0];
    size_t i = 1;
    while (i < n) {
        const uint8_t c = p[i];
        if (c == delim) break;
        // A two-byte character is copied as a pair, because its second byte can have the value of
        // a backslash or of the delimiter and must not be taken for one.
        if (is_sjis_lead(c) && i + 1 < n) {
            out += char(c);
            out += char(p[i + 1]);
            i += 2;
            continue;
        }
        if (c == '\\' && i + 1 < n) {
            const uint8_t e = p[i + 1];
            if (e == '\\') {
                out += '\\';
                i += 2;
                continue;
            }
            if (e == 'n') {
                out += '\n';
                i += 2;
                continue;
            }
            if (e == 't') {
                out += '\t';
                i += 2;
                continue;
            }
            // Only the backslash is skipped, so the byte after it gets its normal treatment in the
            // next turn: \q gives q, and a delimiter after a backslash still ends the text.
            ++i;  // the backslash is dropped
            continue;
        }
        out += char(c);
        ++i;
    }
    return out;
}

const std::set<std::string>& keywords() {
    static const std::set<std::string> k = {"if",   "elif", "else",   "end", "while", "loop", "break", "continue",
                                            "jump", "call", "return", "label", "str", "num", "depth"};
    return k;
}

// Decides whether a label name can stand bare in the source or has to be quoted. Keywords and
// command names are refused because they would read as something else, and so is the prefix
// RESERVED_, under which instruction_text writes opcodes without a catalog entry.
bool valid_identifier(const std::string& s) {
    if (s.empty() || !asmtext::is_ident_start(uint8_t(s[0]))) return false;
    for (char c : s)
        if (!asmtext::is_ident_char(uint8_t(c))) return false;
    return !keywords().count(s) && !find_catalog_command(s) && s.rfind("RESERVED_", 0) != 0;
}

// Holds the model by reference, so the model must outlive it. raw_ and flat_scripts_ only grow
// while run repeats its passes, whereas line_map_ belongs to the current pass alone.
class Disassembler {
public:
    Disassembler(const CompiledSetModel& m) : m_(m) {}
    bool run(DisassembledProject& out, std::string& error);

private:
    const CompiledSetModel& m_;
    // Filled by run before the first pass, since both the declarations in the project text and the
    // expressions in the scripts take their names from here.
    std::map<int, VarName> vars_;  // script variables by number
    // Instructions that are written field by field: (script number, index).
    std::set<std::pair<uint32_t, uint32_t>> raw_;
    // Output line of each instruction: (path) -> line -> index.
    std::map<std::string, std::map<int, uint32_t>> line_map_;
    std::map<std::string, uint32_t> path_script_;

    // Numbers below 1000 are system variables, written @name, or @ and the number when no name is
    // known. From 1000 on, a declared variable gives its generated name, such as v1000, and an
    // undeclared one is written by number, such as $1005.
    std::string var_name(int number) const {
        if (number < 1000) {
            const std::string n = system_variable_name(number);
            if (!n.empty()) return "@" + n;
            return "@" + std::to_string(number);
        }
        const auto it = vars_.find(number);
        if (it != vars_.end()) return it->second.name;
        return "$" + std::to_string(number);
    }
    // An undeclared variable counts as int, and so does every type number other than 2 and 3.
    VType var_type(int number) const {
        uint8_t t = 1;
        if (number < 1000) t = uint8_t(system_variable_entry(number).type);
        else if (auto it = vars_.find(number); it != vars_.end()) t = it->second.type;
        return t == 2 ? VType::Float : t == 3 ? VType::Text : VType::Int;
    }
    bool decompile(const uint8_t* code, size_t n, Frag& out) const;
    std::string project_text(std::vector<std::string>& warnings, std::map<uint32_t, std::string>& paths);
    std::string script_text(uint32_t number, const std::string& path, std::vector<std::string>& warnings);
    // The same script with if / while / loop / break / continue written as
    // statements; empty when the body has none of them.
    std::string structured_text(uint32_t number, const std::string& path);
    // Scripts written instruction by instruction because their structured
    // form did not give the same body back.
    std::set<uint32_t> flat_scripts_;
    std::string instruction_text(uint32_t script, const ScriptBodyModel& b, uint32_t k, bool raw,
                                 const std::map<uint32_t, std::string>& local_names);
};

// Rebuilds source text from postfix bytecode: operands push fragments and operators replace them
// with a joined one. For 2, 3, '+', 4, '*' the sum becomes "2 + 3" with precedence 8, which is
// below the 9 of '*', so the result is "(2 + 3) * 4". It returns false, with out untouched, for
// code that does not decode or that mixes types; callers then fall back to another form.
bool Disassembler::decompile(const uint8_t* code, size_t n, Frag& out) const {
    std::vector<ExprRecord> recs;
    if (!decode_expression(Bytes(code, n), recs)) return false;
    std::vector<Frag> st;
    struct Open {
        // Height of the stack when the array was opened. All that lies above it when ')' comes is
        // an index of this array, which also makes nested arrays work.
        size_t base;
        std::string name;
        VType type;
    };
    std::vector<Open> open;
    // Only the prefix bytes 0, ` and # have a spelling; with another value the whole expression is
    // given up.
    auto prefix_text = [](uint8_t p, bool& ok) -> std::string {
        if (p == 0) return "";
        if (p == '`') return "`";
        if (p == '#') return "#";
        ok = false;
        return "";
    };
    // Bytecode letter to source operator and precedence. The letters do not always match the
    // operators they look like: '|' is the logical "||", while the bitwise "|" is 'O', and
    // likewise '&' is "&&" and 'A' is "&".
    static const std::map<uint8_t, std::pair<const char*, int>> binops = {
        {'|', {"||", 1}}, {'&', {"&&", 2}}, {'O', {"|", 3}}, {'^', {"^", 4}}, {'A', {"&", 5}}, {'=', {"==", 6}},
        {'!', {"!=", 6}}, {'<', {"<", 7}},  {'>', {">", 7}},  {'S', {"<=", 7}}, {'Z', {">=", 7}}, {'+', {"+", 8}},
        {'-', {"-", 8}},  {'*', {"*", 9}},  {'/', {"/", 9}},  {'%', {"%", 9}}};
    for (const ExprRecord& r : recs) {
        const uint8_t* p = r.payload.data();
        const size_t len = r.payload.size();
        Frag f;
        bool ok = true;
        switch (r.op) {
            case 'B':
            case 'W':
            case 'I':
            case 'L': {
                const size_t want = r.op == 'B' ? 1 : r.op == 'W' ? 2 : r.op == 'I' ? 4 : 8;
                if (len != want) return false;
                int64_t v = 0;
                // Constants are signed at each width, so the value is sign-extended: the single
                // byte FF gives -1, not 255.
                if (want == 1) v = int8_t(p[0]);
                else if (want == 2) v = int16_t(load_le16(p));
                else if (want == 4) v = int32_t(load_le32(p));
                else v = int64_t(load_le64(p));
                f.text = std::to_string(v);
                // The minus sign makes it more than an atom, but 10 is still above each binary
                // operator, so "v1000 - -1" needs no parentheses.
                if (v < 0) f.prec = 10;
                break;
            }
            case 'F': {
                if (len != 8) return false;
                double d;
                std::memcpy(&d, p, 8);
                f.text = float_text(d, ok);
                if (!ok) return false;
                f.type = VType::Float;
                f.has_float = true;
                // Negative zero is not less than zero and shows only through its sign bit, yet it
                // prints with a minus sign as well.
                if (d < 0 || (d == 0 && std::signbit(d))) f.prec = 10;
                break;
            }
            case 'M': {
                const std::string s = decode_text_payload(p, len);
                f.text = asmtext::quote_text(s);
                f.type = VType::Text;
                break;
            }
            case 'H':
            case 'v':
            case 'V': {
                // One prefix byte followed by the variable number in two bytes, low byte first.
                if (len != 3) return false;
                const int num = load_le16(p + 1);
                const std::string pre = prefix_text(p[0], ok);
                if (!ok) return false;
                const std::string name = pre + var_name(num);
                const VType t = var_type(num);
                if (r.op == 'V') {
                    // Nothing is pushed yet: the name waits in open until ')' has gathered the
                    // indexes. The continue skips the push at the end of the loop.
                    open.push_back({st.size(), name, t});
                    continue;
                }
                // 'v' keeps its & in the text to stay distinct from 'H'. Where an argument is an
                // assignment target, instruction_text takes the sign off again.
                f.text = r.op == 'v' ? "&" + name : name;
                f.type = t;
                f.has_float = t == VType::Float;
                f.is_ref = true;
                break;
            }
            case ')': {
                if (open.empty() || len != 0) return false;
                const Open o = open.back();
                open.pop_back();
                // An array takes one to eight indexes. The first test also catches operators
                // inside the brackets that used up values pushed before the array was opened.
                if (st.size() <= o.base || st.size() - o.base > 8) return false;
                f.text = o.name + "[";
                for (size_t i = o.base; i < st.size(); ++i) {
                    if (st[i].type == VType::Text) return false;
                    f.text += (i > o.base ? ", " : "") + st[i].text;
                }
                f.text += "]";
                // The indexes leave the stack together; the finished element is pushed in their
                // place below.
                st.resize(o.base);
                f.type = o.type;
                f.has_float = o.type == VType::Float;
                f.is_ref = true;
                break;
            }
            case 'R': {
                if (st.empty() || len != 0 || st.back().type == VType::Text) return false;
                Frag a = st.back();
                st.pop_back();
                // The parentheses are written every time, because "-5" is the spelling of a
                // negative constant. A negated constant 5 comes out as "-(5)" and so stays a
                // separate operation.
                f.text = "-(" + a.text + ")";
                f.type = a.type;
                f.has_float = a.has_float;
                f.prec = 10;
                break;
            }
            case 's':
            case 'i': {
                if (st.empty() || len != 0) return false;
                Frag a = st.back();
                st.pop_back();
                // str( takes only numbers and num( only text, so a conversion of a value that
                // already has the wanted type is refused here.
                if (r.op == 's' && a.type == VType::Text) return false;
                if (r.op == 'i' && a.type != VType::Text) return false;
                f.text = std::string(r.op == 's' ? "str(" : "num(") + a.text + ")";
                f.type = r.op == 's' ? VType::Text : VType::Int;
                // Carried through the conversion: str(1.5) is a text in which a float took part,
                // which makes its eval type 4 instead of 3.
                f.has_float = a.has_float;
                break;
            }
            default: {
                const auto it = binops.find(r.op);
                if (it == binops.end() || len != 0 || st.size() < 2) return false;
                // The right operand was pushed last and therefore comes off first.
                Frag b = st.back();
                st.pop_back();
                Frag a = st.back();
                st.pop_back();
                const int prec = it->second.second;
                const bool lt = a.type == VType::Text, rt = b.type == VType::Text;
                if (a.type == VType::Any || b.type == VType::Any) return false;
                // '+' adds two numbers or joins two texts, but never mixes them; a number has to
                // pass through str( first.
                if (r.op == '+') {
                    if (lt != rt) return false;
                    f.type = lt ? VType::Text : (a.type == VType::Float || b.type == VType::Float) ? VType::Float : VType::Int;
                } else if (r.op == '=' || r.op == '!') {
                    if (lt != rt) return false;
                    f.type = VType::Int;
                } else {
                    // The remaining operators take numbers only. Arithmetic turns float as soon as
                    // one side is float; comparisons, logic and bit operators give an int whatever
                    // their operands are.
                    if (lt || rt) return false;
                    if (r.op == '-' || r.op == '*' || r.op == '/' || r.op == '%')
                        f.type = (a.type == VType::Float || b.type == VType::Float) ? VType::Float : VType::Int;
                    else
                        f.type = VType::Int;
                }
                f.has_float = a.has_float || b.has_float;
                // Operators of equal rank group to the left, so equal precedence needs parentheses
                // on the right side only: (a - b) - c is written "a - b - c", while a - (b - c)
                // keeps its parentheses.
                const std::string left = a.prec < prec ? "(" + a.text + ")" : a.text;
                const std::string right = b.prec <= prec ? "(" + b.text + ")" : b.text;
                f.text = left + " " + it->second.first + " " + right;
                f.prec = prec;
                break;
            }
        }
        st.push_back(std::move(f));
    }
    // A complete expression leaves exactly one value and no array still waiting for its ')'.
    if (st.size() != 1 || !open.empty()) return false;
    out = st[0];
    return true;
}

// The op byte is the index into this table; values from 9 on give an empty text, which callers
// test for.
std::string op_text(uint8_t op) {
    static const char* const ops[] = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="};
    return op < 9 ? ops[op] : "";
}

// Types without a letter are written as plain numbers, so that no value is lost.
std::string eval_text(uint8_t et) {
    switch (et) {
        case 1: return "i";
        case 2: return "f";
        case 3: return "ti";
        case 4: return "tf";
        default: return std::to_string(et);
    }
}

std::string Disassembler::instruction_text(uint32_t script, const ScriptBodyModel& b, uint32_t k, bool raw,
                                           const std::map<uint32_t, std::string>& local_names) {
    const InstructionModel& ins = b.instructions[k];
    const CatalogCommand* cmd = find_catalog_command(ins.opcode);
    const std::string name = cmd ? cmd->asm_name : "RESERVED_" + std::to_string(ins.opcode);
    auto code_of = [&](const ArgumentRecord& r, const uint8_t*& p) {
        // The sum is made in 64 bits, since an offset near the top of the 32-bit range would
        // otherwise wrap round and pass the test.
        if (uint64_t(r.offset) + r.length > b.expr_data.size()) return false;
        p = b.expr_data.data() + r.offset;
        return true;
    };
    (void)script;
    // Readable forms first.
    if (!raw && ins.opcode == 54 && ins.args.size() == 2 && ins.args[0].id == 0 && ins.args[1].id == 1 &&
        ins.args[0].eval_type == 1 && ins.args[1].op == 0 && ins.args[0].op < 9 && ins.param_count == 0 &&
        ins.unread == 0) {
        // The short form has no place for the fields tested above, so it is used only when they
        // hold the values it implies. The eval type of the value is not among them: if that
        // differs from what the text implies, the comparison in run finds it and ends up asking
        // for the raw form.
        const uint8_t *tp, *vp;
        Frag t, v;
        if (code_of(ins.args[0], tp) && code_of(ins.args[1], vp) && decompile(tp, ins.args[0].length, t) &&
            decompile(vp, ins.args[1].length, v) && t.is_ref) {
            std::string target = t.text;
            // The operator already marks the left side as a target: &v1000 with op 1 and the value
            // 5 becomes "v1000 += 5".
            if (!target.empty() && target[0] == '&') target = target.substr(1);
            return target + " " + op_text(ins.args[0].op) + " " + v.text;
        }
    }
    if (!raw && ins.opcode == 106 && ins.args.size() == 1 && ins.args[0].id == 0 && ins.args[0].eval_type == 0 &&
        ins.args[0].op == 0 && ins.param_count == 0 && ins.unread == 0) {
        const uint8_t* p;
        // The bytes of this argument are the text itself, not expression code. It must end in a
        // zero byte and hold no other: 41 42 43 00 gives "ABC", while 41 00 43 00 cannot be
        // written as a quoted text.
        if (code_of(ins.args[0], p) && ins.args[0].length >= 1 && p[ins.args[0].length - 1] == 0 &&
            std::memchr(p, 0, ins.args[0].length - 1) == nullptr)
            return asmtext::quote_text(std::string(reinterpret_cast<const char*>(p), ins.args[0].length - 1));
    }
    std::string s = name;
    bool first = true;
    int highest_param = 0;
    for (const ArgumentRecord& r : ins.args) {
        const CatalogArgument* decl = (cmd && r.id < cmd->args.size()) ? &cmd->args[r.id] : nullptr;
        const std::string arg = decl ? decl->name : "#" + std::to_string(r.id);
        // The parameter ids lie in three banks of 16, one each for int, float and text, so ids 2,
        // 18 and 34 all mean parameter 2: (18 - 1) % 16 + 1 = 2. Opcode 77 counts its ids from 0,
        // hence the missing - 1 in the next line.
        if (ins.opcode == 44 && r.id >= 1 && r.id <= 48) highest_param = std::max(highest_param, (r.id - 1) % 16 + 1);
        if (ins.opcode == 77 && r.id <= 47) highest_param = std::max(highest_param, r.id % 16 + 1);
        std::string value;
        // The eval type that the written value implies. The type of the record is spelled out
        // after the argument name only when it is a different one.
        uint8_t inferred = 0;
        const uint8_t* p = nullptr;
        const bool in_range = code_of(r, p);
        if (decl && decl->is_jump_target && !raw) {
            inferred = 0;
            // For a jump target the length field holds the index of the target instruction and the
            // offset is zero: 12 becomes ".L12" if that label is written, or else the bare number.
            // With an offset other than zero, both fields are written as they are.
            if (r.offset == 0 && local_names.count(r.length)) value = local_names.at(r.length);
            else if (r.offset == 0) value = std::to_string(r.length);
            else value = "<" + std::to_string(r.length) + ", " + std::to_string(r.offset) + ">";
        } else if (ins.opcode == 106 && r.id == 0) {
            inferred = 0;
            if (!in_range) value = "<" + std::to_string(r.length) + ", " + std::to_string(r.offset) + ">";
            else if (!raw && r.length >= 1 && p[r.length - 1] == 0 && !std::memchr(p, 0, r.length - 1))
                value = asmtext::quote_text(std::string(reinterpret_cast<const char*>(p), r.length - 1));
            else
                value = hex_bytes(p, r.length);
        } else if (!in_range || (decl && decl->is_jump_target)) {
            inferred = 0;
            // There are no usable bytes behind this record, or it is a jump target in raw form, so
            // its two numbers are all there is to keep.
            value = "<" + std::to_string(r.length) + ", " + std::to_string(r.offset) + ">";
        } else {
            Frag f;
            if (!raw && decompile(p, r.length, f)) {
                value = f.text;
                const uint8_t kind = decl ? decl->kind : kArgNumber;
                // The declared kind of the argument decides between the text and number types.
                // Only for other kinds does the type of the expression itself decide.
                if (kind == kArgText) inferred = f.has_float ? 4 : 3;
                else if (kind == kArgNumber) inferred = f.has_float ? 2 : 1;
                else inferred = f.type == VType::Text ? (f.has_float ? 4 : 3) : f.has_float ? 2 : 1;
                if (decl && decl->is_target && value.size() > 1 && value[0] == '&') value = value.substr(1);
            } else {
                value = hex_bytes(p, r.length);
                inferred = 255;  // always state the type of raw bytes
                // "{}" would lose the offset of an empty record, so both numbers are written
                // instead.
                if (r.length == 0) value = "<0, " + std::to_string(r.offset) + ">", inferred = 0;
            }
        }
        s += first ? " " : ", ";
        first = false;
        s += arg;
        if (r.eval_type != inferred) s += ":" + eval_text(r.eval_type);
        s += op_text(r.op).empty() ? "=" : op_text(r.op);
        s += value;
    }
    std::string attrs;
    const int computed = (ins.opcode == 44 || ins.opcode == 77) ? highest_param : 0;
    // Stated only where the count in the instruction is not the one its arguments give: with
    // parameters 1 and 2 present, a count of 2 stays silent and a count of 5 is written as
    // "params=5".
    if (ins.param_count != computed) attrs += "params=" + std::to_string(ins.param_count);
    if (ins.unread) attrs += std::string(attrs.empty() ? "" : ", ") + "byte3=" + std::to_string(ins.unread);
    if (!attrs.empty()) s += " ; " + attrs;
    return s;
}

// Returns the structured form when the script is not marked flat and has a construct to show;
// otherwise it writes one line per instruction. Each instruction written is entered in line_map_,
// through which run finds it again from an error message.
std::string Disassembler::script_text(uint32_t number, const std::string& path, std::vector<std::string>& warnings) {
    std::string out;
    const auto it = m_.bodies.find(number);
    if (it == m_.bodies.end()) {
        warnings.push_back("script " + std::to_string(number) + " has no body file");
        // The script stays in the project with a text that holds only a comment, so that its list
        // entry is kept.
        return "// This script has no compiled body.\n";
    }
    if (!flat_scripts_.count(number)) {
        std::string structured = structured_text(number, path);
        if (!structured.empty()) return structured;
    }
    const ScriptBodyModel& b = it->second;
    const uint32_t count = uint32_t(b.instructions.size());
    // Local names for control-flow targets.
    std::map<uint32_t, std::string> local_names;
    for (const auto& ins : b.instructions) {
        const CatalogCommand* cmd = find_catalog_command(ins.opcode);
        if (!cmd) continue;
        // A target may equal count, which is the place behind the last instruction; its label is
        // written after the loop below. A length of 0 gets no name and stays the number 0.
        for (const auto& r : ins.args)
            if (r.id < cmd->args.size() && cmd->args[r.id].is_jump_target && r.length != 0 && r.length <= count &&
                r.offset == 0)
                local_names[r.length] = ".L" + std::to_string(r.length);
    }
    // Global labels of this script by instruction, in table order.
    std::multimap<uint32_t, const LabelRecord*> globals;
    // Several labels may stand on one instruction. Equal keys of a multimap keep their order of
    // insertion, so they are written in table order.
    for (const auto& l : m_.labels.labels)
        if (l.script_no == number) globals.emplace(l.instruction, &l);
    for (const auto& l : m_.labels.labels)
        if (l.script_no == number && l.instruction > count)
            warnings.push_back("label " + cp932_to_utf8(l.name) + " lies beyond its script and is dropped");
    // Depths counted along the instructions: opcodes 45 and 49 open and close a block, 56 and 59 a
    // loop. A label states its own depths only when they are not the ones counted here.
    int block = 0, loop = 0;
    int line = 1;
    int64_t delta = 0;  // source line = output line + delta
    auto emit_line = [&](const std::string& s) {
        out += s;
        out += '\n';
        ++line;
    };
    emit_line("// " + path + " (script " + std::to_string(number) + "), disassembled by qzdis");
    std::string indent;
    // Runs one step past the last instruction, because labels may also stand at the very end.
    for (uint32_t k = 0; k <= count; ++k) {
        auto range = globals.equal_range(k);
        for (auto g = range.first; g != range.second; ++g) {
            const LabelRecord& l = *g->second;
            std::string utf8;
            std::string back;
            // The name must survive the way to UTF-8 and back byte for byte. One that does not, or
            // that is no identifier, is written quoted.
            const bool named = cp932_to_utf8_strict(l.name, utf8) && utf8_to_cp932_strict(utf8, back) &&
                               back == l.name && valid_identifier(utf8);
            std::string s = named ? utf8 + ":" : "label " + asmtext::quote_text(l.name);
            if (l.block_depth != block || l.loop_depth != loop)
                s += " depth(" + std::to_string(l.block_depth) + ", " + std::to_string(l.loop_depth) + ")";
            emit_line(s);
        }
        const auto ln = local_names.find(k);
        if (k == count) {
            if (ln != local_names.end()) emit_line(ln->second + ":");
            break;
        }
        const InstructionModel& ins = b.instructions[k];
        if (ins.opcode == 49 || ins.opcode == 59 || ins.opcode == 11) {
            // Closing instructions step back before their own line is written. Opcode 11 leaves
            // the running indent alone and is shifted left further down, for its own line only.
            if (indent.size() >= 4 && ins.opcode != 11) indent.resize(indent.size() - 4);
        }
        const bool raw = raw_.count({number, k}) > 0;
        const int32_t want = k < b.lines.size() ? b.lines[k] : 0;
        if (line + delta != want) {
            emit_line("#line " + std::to_string(want));
            delta = int64_t(want) - line;
        }
        // Must come after a possible #line and before emit_line, since both move line on.
        line_map_[path][line] = k;
        std::string text = instruction_text(number, b, k, raw, local_names);
        const std::string ind = ins.opcode == 11 && indent.size() >= 4 ? indent.substr(4) : indent;
        emit_line(ln != local_names.end() ? ln->second + ": " + text : ind + text);
        if (ins.opcode == 45 || ins.opcode == 56) indent += "    ";
        if (ins.opcode == 45) ++block;
        if (ins.opcode == 49 && block > 0) --block;
        if (ins.opcode == 56) ++loop;
        if (ins.opcode == 59 && loop > 0) --loop;
    }
    return out;
}

namespace {

// One recognised construct of a body.
struct Shape {
    enum Kind { If, While, Loop } kind = If;
    // Indexes of the opening and the closing instruction; what lies between them is the body.
    uint32_t head = 0, end = 0;
    // If: the BLOCK_SKIP_TO_END / ELSE_IF pairs of elif and else, in order.
    std::vector<uint32_t> pieces;  // index of each ELSE_IF
    bool has_else = false;
};

// Statements such as if or break have no place for these two fields, so an instruction that uses
// them is left in instruction form.
bool no_extras(const InstructionModel& ins) { return ins.param_count == 0 && ins.unread == 0; }

// The target index is in the length field, which the caller reads afterwards; every other field
// has to be at rest for the statement to say the same.
bool plain_target(const ArgumentRecord& r, uint8_t id) {
    return r.id == id && r.eval_type == 0 && r.op == 0 && r.offset == 0 && r.unused == 0;
}

}  // namespace

// Works in three steps: find the constructs, work out depths and label names, then write the body
// by recursion over index ranges. It need not be sure of its reading, because run assembles the
// text again and marks the script as flat if another body comes out.
std::string Disassembler::structured_text(uint32_t number, const std::string& path) {
    const auto it = m_.bodies.find(number);
    if (it == m_.bodies.end()) return {};
    const ScriptBodyModel& b = it->second;
    const uint32_t count = uint32_t(b.instructions.size());
    auto line_of = [&](uint32_t k) { return k < b.lines.size() ? b.lines[k] : 0; };
    auto cond_ok = [&](const ArgumentRecord& r, std::string& text) {
        if (r.id != 0 || r.op != 0 || r.unused != 0) return false;
        if (uint64_t(r.offset) + r.length > b.expr_data.size()) return false;
        Frag f;
        if (!decompile(b.expr_data.data() + r.offset, r.length, f) || f.type == VType::Text) return false;
        // A condition cannot state its eval type in the source, so the record must hold the one
        // its text implies: 2 when a float takes part, otherwise 1.
        if (r.eval_type != (f.has_float ? 2 : 1)) return false;
        text = f.text;
        return true;
    };
    std::multimap<uint32_t, const LabelRecord*> globals;
    for (const auto& l : m_.labels.labels)
        if (l.script_no == number && l.instruction <= count) globals.emplace(l.instruction, &l);
    // Recognise the constructs.
    std::map<uint32_t, Shape> shapes;
    std::map<uint32_t, std::string> conds;  // head or ELSE_IF index -> condition text
    // Each opening instruction is tested by itself here. Whether the constructs nest properly is
    // seen only when they are written.
    for (uint32_t k = 0; k < count; ++k) {
        const InstructionModel& ins = b.instructions[k];
        if (!no_extras(ins)) continue;
        std::string cond;
        if (ins.opcode == 56 && ins.args.size() == 2 && cond_ok(ins.args[0], cond) && plain_target(ins.args[1], 1)) {
            // The end must lie behind the head and inside the body, and it must be a bare closing
            // instruction.
            const uint32_t e = ins.args[1].length;
            if (e <= k || e >= count || b.instructions[e].opcode != 59 || !b.instructions[e].args.empty() ||
                !no_extras(b.instructions[e]))
                continue;
            shapes[k] = Shape{Shape::Loop, k, e, {}, false};
            conds[k] = cond;
            continue;
        }
        if (ins.opcode != 45 || ins.args.size() != 3 || !cond_ok(ins.args[0], cond) || !plain_target(ins.args[1], 1) ||
            !plain_target(ins.args[2], 2))
            continue;
        // Argument 2 names the closing instruction, argument 1 the first ELSE_IF, or 0 when there
        // is none.
        const uint32_t e = ins.args[2].length, first_else = ins.args[1].length;
        if (e <= k || e >= count || b.instructions[e].opcode != 49 || !b.instructions[e].args.empty() ||
            !no_extras(b.instructions[e]))
            continue;
        auto is_bare = [&](uint32_t j, uint8_t op) {
            return j < count && b.instructions[j].opcode == op && b.instructions[j].args.empty() &&
                   no_extras(b.instructions[j]);
        };
        // A while is a block without else whose last instruction before the end is a bare opcode
        // 48 on the same source line as the end. For k = 3 and e = 9 that is instruction 8. A
        // continue at the end of an if stands on a line of its own and so does not match.
        if (first_else == 0 && e >= k + 2 && is_bare(e - 1, 48) && line_of(e - 1) == line_of(e)) {
            bool label_at_end = globals.count(e) > 0;
            // A while writes its jump back and its end together as "end", which leaves no place
            // for a global label between the two. Such a block stays in instruction form.
            if (!label_at_end) {
                shapes[k] = Shape{Shape::While, k, e, {}, false};
                conds[k] = cond;
            }
            continue;
        }
        Shape sh{Shape::If, k, e, {}, false};
        bool ok = true;
        uint32_t next = first_else;
        uint32_t prev = k;
        // Follows the chain of ELSE_IF instructions, each naming the next one. The indexes must
        // rise at each step and stay below the end, so a damaged chain that points backwards
        // cannot keep this loop going.
        while (ok && next != 0) {
            // Each branch ends in BLOCK_SKIP_TO_END right before the ELSE_IF.
            if (next <= prev + 1 || next >= e || !is_bare(next - 1, 46) || b.instructions[next].opcode != 11 ||
                !no_extras(b.instructions[next]) || line_of(next - 1) != line_of(next) || globals.count(next)) {
                ok = false;
                break;
            }
            const InstructionModel& el = b.instructions[next];
            sh.pieces.push_back(next);
            prev = next;
            // Without arguments it is the plain else, and nothing may follow it in the chain.
            if (el.args.empty()) {
                sh.has_else = true;
                next = 0;
            } else if (el.args.size() == 2 && cond_ok(el.args[0], cond) && plain_target(el.args[1], 1)) {
                conds[next] = cond;
                next = el.args[1].length;
            } else {
                ok = false;
            }
        }
        if (ok) shapes[k] = sh;
    }
    // Tells script_text to go on with its own instruction-by-instruction form.
    if (shapes.empty()) return {};
    // Conditions of heads (the loop above overwrote them while scanning pieces).
    for (auto& [k, sh] : shapes) {
        std::string c;
        // The result needs no test: each head passed this check when its shape was recognised.
        cond_ok(b.instructions[k].args[0], c);
        conds[k] = c;
    }

    // Linear depths, as the assembler computes them for labels.
    std::vector<int> block_at(count + 1), loop_at(count + 1);
    {
        int bl = 0, lo = 0;
        for (uint32_t k = 0; k < count; ++k) {
            // The depth is taken before the instruction takes effect. A label on an opening
            // instruction has the outer depth, one on a closing instruction still the inner depth.
            block_at[k] = bl;
            loop_at[k] = lo;
            const uint8_t op = b.instructions[k].opcode;
            if (op == 45) ++bl;
            if (op == 49 && bl > 0) --bl;
            if (op == 56) ++lo;
            if (op == 59 && lo > 0) --lo;
        }
        block_at[count] = bl;
        loop_at[count] = lo;
    }
    // Local names for the targets of instructions written as they are.
    std::set<uint32_t> consumed;  // instructions written as part of a construct
    for (const auto& [k, sh] : shapes) {
        consumed.insert(k);
        consumed.insert(sh.end);
        if (sh.kind == Shape::While) consumed.insert(sh.end - 1);
        for (uint32_t p : sh.pieces) consumed.insert(p), consumed.insert(p - 1);
    }
    std::map<uint32_t, std::string> local_names;
    for (uint32_t k = 0; k < count; ++k) {
        const InstructionModel& ins = b.instructions[k];
        const CatalogCommand* cmd = find_catalog_command(ins.opcode);
        // Heads written as statements do not mention their targets, so these need no names.
        if (!cmd || shapes.count(k)) continue;
        for (const auto& r : ins.args)
            if (r.id < cmd->args.size() && cmd->args[r.id].is_jump_target && r.length != 0 && r.length <= count &&
                r.offset == 0)
                local_names[r.length] = ".L" + std::to_string(r.length);
    }

    std::string out;
    int line = 1;
    int64_t delta = 0;
    std::map<int, uint32_t>& lines = line_map_[path];
    auto emit_line = [&](const std::string& text) {
        out += text;
        out += '\n';
        ++line;
    };
    // Call this before entering a line in the map: when it writes a directive, the next statement
    // moves down by one line.
    auto at_line = [&](int32_t want) {
        if (line + delta != want) {
            emit_line("#line " + std::to_string(want));
            delta = int64_t(want) - line;
        }
    };
    // Writes all labels that stand on instruction k. Local names get a line of their own here,
    // because a statement does not take one in front of it the way the flat form writes it.
    auto labels_at = [&](uint32_t k, const std::string& ind) {
        auto range = globals.equal_range(k);
        for (auto g = range.first; g != range.second; ++g) {
            const LabelRecord& l = *g->second;
            std::string utf8, back;
            const bool named = cp932_to_utf8_strict(l.name, utf8) && utf8_to_cp932_strict(utf8, back) &&
                               back == l.name && valid_identifier(utf8);
            std::string t = named ? utf8 + ":" : "label " + asmtext::quote_text(l.name);
            if (l.block_depth != block_at[k] || l.loop_depth != loop_at[k])
                t += " depth(" + std::to_string(l.block_depth) + ", " + std::to_string(l.loop_depth) + ")";
            emit_line(ind + t);
        }
        if (auto ln = local_names.find(k); ln != local_names.end()) emit_line(ind + ln->second + ":");
    };
    struct Open {
        Shape::Kind kind;
    };
    std::vector<Open> stack;
    // break / continue written as statements when the count names a loop.
    auto jump_statement = [&](const InstructionModel& ins, std::string& text) {
        const uint8_t op = ins.opcode;
        // 47 and 48 are break and continue counted in blocks, 57 and 58 the same counted in loops.
        if (op != 47 && op != 48 && op != 57 && op != 58) return false;
        if (!no_extras(ins)) return false;
        // Stands for an instruction without an argument.
        int64_t c = 1;
        if (ins.args.size() == 1) {
            const ArgumentRecord& r = ins.args[0];
            if (r.id != 0 || r.op != 0 || r.eval_type != 1 || uint64_t(r.offset) + r.length > b.expr_data.size())
                return false;
            // Only a plain constant, written as the assembler writes it.
            std::vector<ExprRecord> recs;
            const uint8_t* code = b.expr_data.data() + r.offset;
            if (!decode_expression(Bytes(code, r.length), recs) || recs.size() != 1) return false;
            Frag f;
            if (!decompile(code, r.length, f) || f.type != VType::Int || f.text.empty() ||
                f.text.find_first_not_of("-0123456789") != std::string::npos)
                return false;
            c = std::stoll(f.text);
            // The constant must have exactly the bytes that push_int gives. One stored in another
            // form is left as an instruction, which keeps the choice visible to the comparison in
            // run.
            if (ExprBuilder().push_int(c).bytes() != std::vector<uint8_t>(code, code + r.length)) return false;
            if (c == 1) return false;  // the assembler leaves a count of 1 out
        } else if (!ins.args.empty()) {
            return false;
        }
        if (c < 1) return false;
        const bool blocks = op == 47 || op == 48;
        int64_t seen_blocks = 0, seen_loops = 0, n = 0;
        // Turns the stored count into the one of the statement. Opcode 47 counts if and while
        // blocks alike, the statement only while and loop. In an if inside a while, a count of 2
        // passes the if and lands on the while with n = 1, so plain "break" is written. Opcode 57
        // with a count of 1 in a while inside a loop gives "break 2".
        for (auto o = stack.rbegin(); o != stack.rend(); ++o) {
            if (o->kind == Shape::Loop) ++seen_loops;
            else ++seen_blocks;
            if (o->kind != Shape::If) ++n;
            if (blocks && o->kind != Shape::Loop && seen_blocks == c) {
                // A count that lands on an if names no loop, so there is no statement for it.
                if (o->kind != Shape::While) return false;
                break;
            }
            if (!blocks && o->kind == Shape::Loop && seen_loops == c) break;
            // The outermost construct was reached before the count was used up.
            if (o + 1 == stack.rend()) return false;
        }
        if (stack.empty()) return false;
        text = std::string(op == 47 || op == 57 ? "break" : "continue") + (n == 1 ? "" : " " + std::to_string(n));
        return true;
    };
    // call NAME(parameters) -> results, when the CALL and the assignments
    // from the returned values stand as the assembler writes them.
    auto call_statement = [&](const ScriptBodyModel& body, uint32_t k, uint32_t z, std::string& text, uint32_t& used) {
        const InstructionModel& ins = body.instructions[k];
        if (ins.opcode != 44 || ins.unread != 0 || ins.args.empty()) return false;
        auto code_frag = [&](const ArgumentRecord& r, Frag& f) {
            return uint64_t(r.offset) + r.length <= body.expr_data.size() &&
                   decompile(body.expr_data.data() + r.offset, r.length, f);
        };
        const ArgumentRecord& l = ins.args[0];
        Frag lf;
        // Argument 0 is the label name as a text expression without float parts.
        if (l.id != 0 || l.eval_type != 3 || l.op != 0 || !code_frag(l, lf) || lf.type != VType::Text) return false;
        // A label that is computed goes in parentheses, which tells it apart from a name.
        std::string label = "(" + lf.text + ")";
        // Precedence 100 together with a leading quote means a single text constant. A joined text
        // such as "a" + v1000 also begins with a quote but has precedence 8.
        if (lf.prec == 100 && lf.text.size() >= 2 && lf.text.front() == '"') {
            // A constant name: written bare when it is a name of the language.
            const uint8_t* code = body.expr_data.data() + l.offset;
            std::vector<ExprRecord> recs;
            if (decode_expression(Bytes(code, l.length), recs) && recs.size() == 1 && recs[0].op == 'M') {
                const std::string name = decode_text_payload(recs[0].payload.data(), recs[0].payload.size());
                std::string utf8, back;
                if (cp932_to_utf8_strict(name, utf8) && utf8_to_cp932_strict(utf8, back) && back == name &&
                    valid_identifier(utf8))
                    label = utf8;
                else
                    label = lf.text;
            }
        }
        std::string params;
        const size_t p = ins.args.size() - 1;
        // The arguments after the label must be exactly the parameters counted in the instruction,
        // at most 16 of them.
        if (p != ins.param_count || p > 16) return false;
        for (size_t i = 1; i <= p; ++i) {
            const ArgumentRecord& r = ins.args[i];
            Frag f;
            if (r.op != 0 || r.unused != 0 || !code_frag(r, f)) return false;
            uint8_t id, et;
            // The bank of the id follows from the type: int i, float 16 + i, text 32 + i. A float
            // as second parameter has id 18 and eval type 2. An int computed from floats, such as
            // a comparison, keeps id 2 but still has eval type 2.
            if (f.type == VType::Text) id = uint8_t(32 + i), et = f.has_float ? 4 : 3;
            else if (f.type == VType::Float) id = uint8_t(16 + i), et = 2;
            else id = uint8_t(i), et = f.has_float ? 2 : 1;
            if (r.id != id || r.eval_type != et) return false;
            params += (i > 1 ? ", " : "") + f.text;
        }
        text = "call " + label + (p ? "(" + params + ")" : "");
        if (p == 0 && label[0] == '(') text += "()";
        // Results: ASSIGN target = @out_int/float/text[j], j = 1, 2, ...
        used = 0;
        std::string results;
        // Takes in the assignments that directly follow on the same source line and carry no
        // label. The first one that does not fit ends the list; it and those behind it are written
        // as ordinary instructions.
        for (uint32_t j = 1; k + j < z && j <= 16; ++j) {
            const InstructionModel& a = body.instructions[k + j];
            if (a.opcode != 54 || a.args.size() != 2 || !no_extras(a) || line_of(k + j) != line_of(k) ||
                globals.count(k + j) || local_names.count(k + j))
                break;
            Frag t, v;
            if (a.args[0].id != 0 || a.args[0].eval_type != 1 || a.args[0].op != 0 || a.args[1].id != 1 ||
                a.args[1].op != 0 || !code_frag(a.args[0], t) || !code_frag(a.args[1], v) || !t.is_ref)
                break;
            const char* out = t.type == VType::Text ? "@out_text[" : t.type == VType::Float ? "@out_float[" : "@out_int[";
            const uint8_t et = t.type == VType::Text ? 3 : t.type == VType::Float ? 2 : 1;
            // Position and type must both agree: the second result, if it goes to a float
            // variable, must come from @out_float[2]. A CALL followed by v1000 = @out_int[1] then
            // reads "call name -> v1000".
            if (v.text != std::string(out) + std::to_string(j) + "]" || a.args[1].eval_type != et) break;
            std::string target = t.text[0] == '&' ? t.text.substr(1) : t.text;
            results += (j > 1 ? ", " : "") + target;
            used = j;
        }
        if (used) text += " -> " + results;
        return true;
    };
    // Writes the instructions from a up to, but not including, z, and calls itself for the bodies
    // of constructs. It may only be handed ranges that lie within the body.
    std::function<void(uint32_t, uint32_t, const std::string&)> range = [&](uint32_t a, uint32_t z,
                                                                             const std::string& ind) {
        for (uint32_t k = a; k < z; ++k) {
            labels_at(k, ind);
            const auto sh = shapes.find(k);
            // Nesting is written as statements up to the runtime's own limit
            // of 64, which also bounds the recursion on damaged bodies.
            if (sh != shapes.end() && sh->second.end < z && stack.size() < 64) {
                // The end was tested against z, so a construct that reaches out of the enclosing
                // one is not written as a statement; its head and end appear as instructions
                // instead.
                const Shape& s2 = sh->second;
                at_line(line_of(k));
                lines[line] = k;
                const char* word = s2.kind == Shape::If ? "if " : s2.kind == Shape::While ? "while " : "loop ";
                emit_line(ind + word + conds[k]);
                // Pushed after its own header line, so that jump_statement sees it only for the
                // instructions inside.
                stack.push_back({s2.kind});
                if (s2.kind == Shape::If) {
                    uint32_t from = k + 1;
                    for (uint32_t p : s2.pieces) {
                        // The branch ends before the BLOCK_SKIP_TO_END at p - 1. The elif or else
                        // line implies that instruction, but labels on it still have to be
                        // written, at the end of the branch.
                        range(from, p - 1, ind + "    ");
                        labels_at(p - 1, ind + "    ");
                        at_line(line_of(p));
                        lines[line] = p;
                        const bool plain_else = b.instructions[p].args.empty();
                        emit_line(ind + (plain_else ? "else" : "elif " + conds[p]));
                        from = p + 1;
                    }
                    range(from, s2.end, ind + "    ");
                } else if (s2.kind == Shape::While) {
                    range(k + 1, s2.end - 1, ind + "    ");
                    // The jump back is implied by "end"; labels on it stand last in the body,
                    // where a jump to them has the same effect.
                    labels_at(s2.end - 1, ind + "    ");
                } else {
                    range(k + 1, s2.end, ind + "    ");
                }
                // Labels on the closing instruction go inside the body, in keeping with the depth
                // that block_at and loop_at hold for them.
                if (s2.kind != Shape::While) labels_at(s2.end, ind + "    ");
                stack.pop_back();
                at_line(line_of(s2.end));
                lines[line] = s2.end;
                emit_line(ind + "end");
                // The loop's own increment then moves on to the instruction behind the end.
                k = s2.end;
                continue;
            }
            const InstructionModel& ins = b.instructions[k];
            std::string text;
            uint32_t used = 0;
            // The call comes first because it may take in several instructions; then break and
            // continue are tried, and what is left is written by instruction_text.
            if (!raw_.count({number, k}) && call_statement(b, k, z, text, used)) {
                at_line(line_of(k));
                lines[line] = k;
                emit_line(ind + text);
                // The assignments have become part of the call line and must not be written a
                // second time.
                k += used;
                continue;
            }
            if (!jump_statement(ins, text)) text = instruction_text(number, b, k, raw_.count({number, k}) > 0, local_names);
            at_line(line_of(k));
            lines[line] = k;
            emit_line(ind + text);
        }
    };
    emit_line("// " + path + " (script " + std::to_string(number) + "), disassembled by qzdis");
    range(0, count, "");
    // Labels behind the last instruction, which range leaves out.
    labels_at(count, "");
    return out;
}

// Writes the project file and chooses the output path of each script, which run needs before it
// can write the scripts. What the project language cannot express becomes a warning.
std::string Disassembler::project_text(std::vector<std::string>& warnings, std::map<uint32_t, std::string>& paths) {
    std::string o = "// Project disassembled by qzdis.\n";
    const ConfigModel& c = m_.config;
    const ConfigModel d;
    auto line = [&](const std::string& s) { o += s + "\n"; };
    line("title " + asmtext::quote_text(c.title));
    line("screen " + std::to_string(c.screen_width) + ", " + std::to_string(c.screen_height));
    line("show_on_first_frame " + std::to_string(c.show_on_first_frame));
    {
        std::string s = "image_order ";
        for (size_t i = 0; i < 8; ++i) s += (i ? ", " : "") + std::to_string(c.image_ext_order[i]);
        line(s);
        s = "sound_order ";
        for (size_t i = 0; i < 4; ++i) s += (i ? ", " : "") + std::to_string(c.sound_ext_order[i]);
        line(s);
    }
    line("frame_thread " + std::to_string(c.frame_thread_mode));
    line("debug " + std::to_string(c.debug_mode));
    line("sound " + std::to_string(c.sound_enabled));
    line("window_options " + std::to_string(c.window_option_1) + ", " + std::to_string(c.window_option_2));
    line("stored_values " + std::to_string(c.stored_values[0]) + ", " + std::to_string(c.stored_values[1]) + ", " +
         std::to_string(c.stored_values[2]));
    // A default ConfigModel serves as the measure: a header other than its own cannot be written
    // in the project.
    if (c.header != d.header || c.unread_72 != 0) warnings.push_back("qzcfg.qbn: header and unread fields are not kept");
    line("table_count " + std::to_string(m_.var_table.count));
    line("highest_variable " + std::to_string(m_.var_table.highest_variable));
    o += "\n";
    // The default texts are left out when the set holds exactly them.
    const auto defaults = default_message_records();
    // The sizes are compared first, so the loop can index both lists; order counts as well as
    // content.
    bool only_defaults = defaults.size() == m_.messages.messages.size();
    for (size_t i = 0; only_defaults && i < defaults.size(); ++i)
        only_defaults = defaults[i].number == m_.messages.messages[i].number &&
                        defaults[i].text == m_.messages.messages[i].text;
    // Without this line the project would get the default texts in addition to its own.
    if (!only_defaults) {
        line("default_messages off");
        for (const auto& msg : m_.messages.messages)
            line("message " + std::to_string(msg.number) + ", " + asmtext::quote_text(msg.text));
    }
    // Only keys that are mapped to another number are written; an entry 65 that holds 65 needs no
    // line.
    for (size_t k = 0; k < 256; ++k)
        if (m_.commands.key_table[k] != k)
            line("key " + std::to_string(k) + ", " + std::to_string(m_.commands.key_table[k]));
    for (size_t k = 0; k < 37; ++k)
        if (m_.commands.errno_texts[k] != catalog_errno_texts()[k])
            line("errno " + std::to_string(k) + ", " + asmtext::quote_text(m_.commands.errno_texts[k]));
    // The command list always comes from the catalog.
    const auto decls = catalog_command_decls();
    // Name, argument names, kinds and range codes must agree in the same order. A difference only
    // leads to a warning, because the project has no way to state a command list.
    bool same = decls.size() == m_.commands.commands.size();
    for (size_t i = 0; same && i < decls.size(); ++i) {
        const auto &x = decls[i], &y = m_.commands.commands[i];
        same = x.name == y.name && x.args.size() == y.args.size();
        for (size_t a = 0; same && a < x.args.size(); ++a)
            same = x.args[a].name == y.args[a].name && x.args[a].kind == y.args[a].kind &&
                   x.args[a].range_code == y.args[a].range_code;
    }
    if (!same) warnings.push_back("qzc.qbn differs from the command catalog; the catalog's list is written instead");
    o += "\n";
    std::set<std::string> used;
    for (size_t i = 0; i < m_.scripts.scripts.size(); ++i) {
        const ScriptListRecord& r = m_.scripts.scripts[i];
        std::string name = r.name;
        backslash_to_slash(name);
        std::string path = cp932_to_utf8(name);
        // A name that would leave the output folder is replaced.
        bool safe = !path.empty() && path[0] != '/' && path.find('\0') == std::string::npos;
        // Looks at the path piece by piece between slashes. "lib/../x" fails at "..", and an empty
        // piece, as from "a//b" or a trailing slash, fails too; such a script is written as
        // script_7.qzs if its number is 7.
        for (size_t a = 0, b; safe && a <= path.size(); a = b + 1) {
            b = path.find('/', a);
            if (b == std::string::npos) b = path.size();
            const std::string part = path.substr(a, b - a);
            if (part.empty() || part == "." || part == "..") safe = false;
        }
        if (!safe || used.count(path)) path = "script_" + std::to_string(r.number) + ".qzs";
        while (used.count(path)) path = "_" + path;
        used.insert(path);
        paths[r.number] = path;
        std::string derived = utf8_to_cp932(path);
        slash_to_backslash(derived);
        std::string s = "script " + asmtext::quote_text(utf8_to_cp932(path));
        if (r.number != i) s += " number " + std::to_string(r.number);
        if (r.value) s += " value " + std::to_string(r.value);
        if (derived != r.name) s += " name " + asmtext::quote_text(r.name);
        line(s);
    }
    o += "\n";
    // The number a declaration stands for without saying so: one above the highest so far. For
    // 1000, 1001, 1005 only the third is written with its number, and next becomes 1006. A lower
    // number coming later is stated too and does not pull next back.
    int next = 1000;
    for (const auto& v : m_.variables.records) {
        std::string s = v.type == 1 ? "int " : v.type == 2 ? "float " : v.type == 3 ? "text " : "";
        if (s.empty()) {
            warnings.push_back("variable " + std::to_string(v.number) + " has type " + std::to_string(v.type) +
                               " and is dropped");
            continue;
        }
        s += vars_[v.number].name;
        if (!v.dims.empty()) {
            s += "[";
            for (size_t i = 0; i < v.dims.size(); ++i) s += (i ? ", " : "") + std::to_string(v.dims[i]);
            s += "]";
        }
        if (v.type == 1) s += " = " + std::to_string(v.int_value);
        else if (v.type == 2) {
            bool ok = true;
            std::string f = float_text(v.float_value, ok);
            if (!ok) {
                warnings.push_back("variable " + std::to_string(v.number) + ": initial value not finite, written as 0");
                f = "0.0";
            }
            s += " = " + f;
        } else {
            ExprBuilder empty;
            empty.push_text("");
            Frag f;
            // A start value equal to this code is left out. Another text expression is written as
            // source, and code that does not give a text is kept as hex bytes.
            if (v.text_code == empty.bytes()) {
            } else if (decompile(v.text_code.data(), v.text_code.size(), f) && f.type == VType::Text)
                s += " = " + f.text;
            else
                s += " = " + hex_bytes(v.text_code.data(), v.text_code.size());
        }
        // Scope 1, kind 1 and owner 0 go without saying; other values are spelled out.
        if (v.scope != 1) s += " scope " + std::to_string(v.scope);
        if (v.sub_kind != 1) s += " kind " + std::to_string(v.sub_kind);
        if (v.owner != 0) s += " owner " + std::to_string(v.owner);
        if (v.number != next) s += " number " + std::to_string(v.number);
        next = std::max(next, int(v.number) + 1);
        line(s);
    }
    return o;
}

// Writes the texts, assembles them and compares, until a pass brings no new fallback or the passes
// are used up. A script that fails is first written flat as a whole; only if it fails again are
// single instructions written raw. Returns false with error set when the text cannot be made to
// assemble.
bool Disassembler::run(DisassembledProject& out, std::string& error) {
    for (const auto& v : m_.variables.records) {
        if (v.number < 1000) continue;
        // The model gives variables no names, so each is named after its number.
        vars_[v.number] = {"v" + std::to_string(v.number), v.type};
    }
    for (int pass = 0; pass < 6; ++pass) {
        // Warnings and line numbers of the previous attempt no longer apply to the new text. raw_
        // and flat_scripts_ must stay, since they are what makes this attempt different.
        out = DisassembledProject();
        line_map_.clear();
        std::map<uint32_t, std::string> paths;
        out.project_text = project_text(out.warnings, paths);
        std::map<std::string, std::string> sources;
        for (const auto& r : m_.scripts.scripts) {
            const std::string& path = paths[r.number];
            std::string text = script_text(r.number, path, out.warnings);
            sources[path] = text;
            out.scripts.emplace_back(path, std::move(text));
        }
        // Check by assembling the text again.
        CompiledSetModel again;
        std::vector<AsmDiagnostic> diags;
        const bool ok = assemble_project(asm_input_from_memory(out.project_text, sources, "project.qzp"), again, diags);
        bool changed = false;
        if (!ok) {
            // An error in a script costs it the structured form, or, if it is flat already, the
            // readable form of the instruction on that line. An error that leads to no
            // instruction, such as one in the project text, ends the work.
            for (const auto& d : diags) {
                if (d.warning) continue;
                const auto f = line_map_.find(d.file);
                uint32_t number = 0;
                for (const auto& [n, p] : paths)
                    if (p == d.file) number = n;
                if (f != line_map_.end() && !flat_scripts_.count(number)) {
                    // insert reports whether the entry is new, so changed is set only by real
                    // progress and the same error cannot ask for pass after pass.
                    changed |= flat_scripts_.insert(number).second;
                } else if (f != line_map_.end() && f->second.count(d.line)) {
                    changed |= raw_.insert({number, f->second.at(d.line)}).second;
                } else {
                    error = "the disassembly does not assemble: " + d.text();
                    return false;
                }
            }
        } else {
            for (const auto& [n, body] : m_.bodies) {
                const auto it = again.bodies.find(n);
                if (it == again.bodies.end()) continue;
                const ScriptBodyModel& b2 = it->second;
                const ScriptBodyModel& b1 = body;
                // Records are compared by what they hold: their fields and
                // the bytes they point at (the offsets follow once every
                // earlier instruction holds the same bytes).
                auto same_record = [&](const ArgumentRecord& x, const ArgumentRecord& y) {
                    if (x.id != y.id || x.unused != y.unused || x.eval_type != y.eval_type || x.op != y.op ||
                        x.length != y.length)
                        return false;
                    if (x.offset == y.offset) return true;
                    // Bytes can be compared only if both ranges lie inside their data. Records
                    // that point outside are equal only when their offsets are too.
                    const bool xin = uint64_t(x.offset) + x.length <= b1.expr_data.size();
                    const bool yin = uint64_t(y.offset) + y.length <= b2.expr_data.size();
                    return xin && yin &&
                           std::equal(b1.expr_data.begin() + x.offset, b1.expr_data.begin() + x.offset + x.length,
                                      b2.expr_data.begin() + y.offset);
                };
                for (size_t k = 0; k < body.instructions.size(); ++k) {
                    bool same = k < b2.instructions.size();
                    if (same) {
                        const auto &x = body.instructions[k], &y = b2.instructions[k];
                        same = x.opcode == y.opcode && x.param_count == y.param_count && x.unread == y.unread &&
                               x.args.size() == y.args.size();
                        for (size_t a = 0; same && a < x.args.size(); ++a) same = same_record(x.args[a], y.args[a]);
                    }
                    // Source lines are compared only while the script is structured. Writing an
                    // instruction raw does not alter its line, so a difference there would gain
                    // nothing in a flat script.
                    if (same && !flat_scripts_.count(n))
                        same = (k < body.lines.size() ? body.lines[k] : 0) == (k < b2.lines.size() ? b2.lines[k] : 0);
                    if (!same && !flat_scripts_.count(n)) {
                        // The structured form of this script did not give the
                        // body back: write it instruction by instruction.
                        flat_scripts_.insert(n);
                        changed = true;
                        // One difference is enough to rewrite the whole script. A flat script, in
                        // contrast, goes through to the end to gather all instructions that need
                        // the raw form in one pass.
                        break;
                    }
                    // An instruction that is raw already and still differs asks for no further
                    // pass; what remains is reported by the warnings below.
                    if (!same && !raw_.count({n, uint32_t(k)})) {
                        raw_.insert({n, uint32_t(k)});
                        changed = true;
                    }
                }
            }
            // Reported only by a pass that changed nothing, since the result of any other is about
            // to be replaced.
            for (const auto& name : compare_compiled_sets(m_, again))
                if (!changed) out.warnings.push_back(name + " does not come out byte for byte the same");
        }
        // Nothing is left to try: the text is final if it assembled, and otherwise there is no
        // fallback that could help.
        if (!changed) {
            if (!ok) {
                error = "the disassembly does not assemble";
                return false;
            }
            return true;
        }
    }
    return true;
}

}  // namespace

bool disassemble_set(const CompiledSetModel& model, DisassembledProject& out, std::string& error) {
    Disassembler d(model);
    return d.run(out, error);
}

// Reads the files of a set through the callback and stops at the first that cannot be read or is
// damaged, with its name in error. Files read before that stay in out, so its content counts only
// when the result is true.
bool read_compiled_set(const std::function<bool(const std::string&, std::vector<uint8_t>&)>& read_file,
                       CompiledSetModel& out, std::string& error) {
    std::vector<uint8_t> data;
    auto load = [&](std::string_view name) {
        if (!read_file(std::string(name), data)) {
            error = std::string(name) + ": not found";
            return false;
        }
        return true;
    };
    auto check = [&](std::string_view name, const ReadStatus& st) {
        if (!st) error = std::string(name) + ": damaged (" + std::to_string(st.error) + " " + st.detail + ")";
        return bool(st);
    };
    if (!load(kConfigFileName) || !check(kConfigFileName, read_config(data, out.config))) return false;
    if (!load(kMessagesFileName) || !check(kMessagesFileName, read_messages(data, out.messages))) return false;
    if (!load(kCommandsFileName) || !check(kCommandsFileName, read_command_list(data, out.commands))) return false;
    if (!load(kVarTableFileName) || !check(kVarTableFileName, read_var_table(data, out.var_table))) return false;
    if (!load(kScriptListFileName) || !check(kScriptListFileName, read_script_list(data, out.scripts))) return false;
    // Must come after the variable table, because the reader of the definitions needs the highest
    // variable number from it.
    if (!load(kVariablesFileName) ||
        !check(kVariablesFileName, read_variable_defs(data, out.variables, out.var_table.highest_variable)))
        return false;
    if (!load(kLabelsFileName) || !check(kLabelsFileName, read_labels(data, out.labels))) return false;
    // Relies on the script list read above, as it names the bodies to look for.
    for (const auto& s : out.scripts.scripts) {
        const std::string name = script_body_file_name(s.number);
        if (!read_file(name, data)) continue;  // a missing body is reported by the disassembly
        ScriptBodyModel body;
        if (!check(name, read_script_body(data, body))) return false;
        out.bodies[s.number] = std::move(body);
    }
    return true;
}

// Compares the parts by the bytes the writer library makes of them, so two models count as equal
// when they would give the same files. All differing files are named, not just the first.
std::vector<std::string> compare_compiled_sets(const CompiledSetModel& a, const CompiledSetModel& b) {
    std::vector<std::string> diff;
    if (write_config(a.config) != write_config(b.config)) diff.push_back("qzcfg.qbn");
    if (write_messages(a.messages) != write_messages(b.messages)) diff.push_back("qze.qbn");
    if (write_command_list(a.commands) != write_command_list(b.commands)) diff.push_back("qzc.qbn");
    if (write_var_table(a.var_table) != write_var_table(b.var_table)) diff.push_back("qzt.qbn");
    if (write_script_list(a.scripts) != write_script_list(b.scripts)) diff.push_back("qzt_list.qbn");
    if (write_variable_defs(a.variables) != write_variable_defs(b.variables)) diff.push_back("qzv.qbn");
    if (write_labels(a.labels) != write_labels(b.labels)) diff.push_back("qzl.qbn");
    std::set<uint32_t> numbers;
    // The numbers of both sets are joined, so that a body present in only one of them is reported
    // as a difference as well.
    for (const auto& [n, body] : a.bodies) numbers.insert(n);
    for (const auto& [n, body] : b.bodies) numbers.insert(n);
    for (uint32_t n : numbers) {
        const auto x = a.bodies.find(n), y = b.bodies.find(n);
        if (x == a.bodies.end() || y == b.bodies.end() || write_script_body(x->second) != write_script_body(y->second))
            diff.push_back(script_body_file_name(n).substr(6));
    }
    return diff;
}

}  // namespace qz
