/*
 * Turns a project text and the scripts it lists into a compiled set: bytecode bodies, labels,
 * variables, messages and configuration. Assembler::run() reads the project first, because its
 * variable declarations and script list are needed to compile the scripts, then assembles each
 * script, and last checks what spans scripts, such as label names. Parser turns tokens into typed
 * Expr trees, and emit() writes a tree as postfix bytecode into an instruction's argument. Errors
 * inside a statement are thrown as CompileError and caught per statement, so that one run can
 * report several; any error keeps the result from being handed over. Targets not yet known are
 * written as 0 and patched later through instruction and record indices.
 */
#include "asm/asm_assembler.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "base/sjis.h"
#include "asm/asm_lexer.h"
#include "asm/command_catalog.h"
#include "format/qbn_constants.h"
#include "format/qbn_writer.h"
#include "script/system_variables.h"

namespace qz {

using asmtext::Tok;
using asmtext::Token;

// Gives "main.qzs:12:5: error: message". A line of 0 means that the message concerns the file as a
// whole, so the column is dropped with it; a column of 0 alone leaves just the line.
std::string AsmDiagnostic::text() const {
    std::string s = file;
    if (line > 0) {
        s += ":" + std::to_string(line);
        if (column > 0) s += ":" + std::to_string(column);
    }
    s += warning ? ": warning: " : ": error: ";
    s += message;
    return s;
}

namespace {
// Declared ahead of its table because default_message_records() stands before it.
const std::vector<std::pair<int32_t, const char*>>& default_messages();
}

// Maps the name after '@' to a variable number. Members of the indexed families such as @key(n)
// are not here but in kFamilies, so a number like 153 has no entry of its own.
const std::vector<SystemVariableName>& system_variable_names() {
    static const std::vector<SystemVariableName> names = {
        {"time", 0},
        {"timer", 1},
        {"os_version", 2},
        {"directx_version", 3},
        {"sound_enabled", 4},
        {"memory_total", 5},
        {"memory_load", 6},
        {"memory_available", 7},
        {"save_folder_readonly", 9},
        {"pi", 10},
        {"debug_mode", 11},
        {"command_line", 12},
        {"argument_count", 13},
        {"dropped_files", 14},
        {"dropped_count", 15},
        {"loop_index", 48},
        {"constant_999", 49},
        {"in_int", 53},
        {"in_float", 54},
        {"in_text", 55},
        {"in_given", 56},
        {"out_int", 57},
        {"out_float", 58},
        {"out_text", 59},
        {"out_given", 60},
        {"local_int", 61},
        {"local_float", 62},
        {"local_text", 63},
        {"module_folder", 96},
        {"project_folder", 97},
        {"save_folder", 98},
        {"appdata_folder", 99},
        {"documents_folder", 100},
        {"format_version", 101},
        {"frame_counter", 102},
        {"pass_counter", 103},
        {"timer1", 104},
        {"save_folder_selection", 105},
        {"gpu_forced", 106},
        {"screen_bits", 107},
        {"screen_width", 108},
        {"screen_height", 109},
        {"maximize_request", 110},
        {"minimize_request", 111},
        {"close_request", 112},
        {"title_double_click", 113},
        {"user_option", 114},
        {"message_text", 115},
        {"message_pending", 116},
        {"table_count", 117},
        {"task_name", 118},
        {"task_count", 119},
        {"char", 120},
        {"layer_folder", 121},
        {"sound_folder", 122},
        {"task_folder", 123},
        {"menu_folder", 124},
        {"menu_command", 125},
        {"mouse_x", 126},
        {"mouse_x_alt", 127},
        {"mouse_x1", 128},
        {"mouse_x2", 129},
        {"mouse_x3", 130},
        {"mouse_y", 131},
        {"mouse_y_alt", 132},
        {"mouse_y1", 133},
        {"mouse_y2", 134},
        {"mouse_y3", 135},
        {"zero", 136},
        {"key_counter", 137},
        {"last_key", 138},
        {"last_mouse_button", 139},
        {"joy_button", 273},
        {"joy_button_press", 407},
        {"joy_button_key", 540},
    };
    return names;
}

std::vector<MessageRecord> default_message_records() {
    // Converted once: the texts are fixed.
    static const std::vector<MessageRecord> records = [] {
        std::vector<MessageRecord> out;
        for (const auto& [n, text] : default_messages()) {
            std::string sjis;
            utf8_to_cp932_strict(text, sjis);
            out.push_back({n, sjis});
        }
        return out;
    }();
    // The caller receives a copy and may change it, as run() does when a project replaces a text;
    // the cached records stay as they were.
    return records;
}

// The reverse of the lookup in variable_ref(). A number without a plain name, such as 153, which a
// script writes as @key(13), gives an empty string.
std::string system_variable_name(int number) {
    for (const auto& n : system_variable_names())
        if (n.number == number) return n.name;
    return {};
}

namespace {

// Message texts of the errors a script can cause, written into qze.qbn
// unless the project says "default_messages off". A project's own
// "message" lines replace the text of the same number.
const std::vector<std::pair<int32_t, const char*>>& default_messages() {
    // The entries are not in numeric order (101330 stands before 101300) and the records keep this
    // order, so a search by number has to be linear, as in run().
    static const std::vector<std::pair<int32_t, const char*>> m = {
        {100030, "[%s]は対応していない形式のファイルです。"},
        {100230, "親フォルダが存在しません。\n[%s]"},
        {100240, "%sコマンド: 描画番号が指定されていません。"},
        {100242, "名前に空白は使えません。\n[%s]"},
        {100260, "%sコマンド: [%s]の表示名が指定されていません。"},
        {101000, "%sコマンドの引数%sの値(%d)が範囲外です。\n範囲: %d 〜 %d"},
        {101010, "%sコマンドの引数%sの値(%d)が小さすぎます。\n最小値: %d"},
        {101020, "%sコマンドの引数%sの値(%d)は色として使えません。"},
        {101030, "%sコマンドの引数%sの値(%d)が範囲外です。\n範囲: 0 〜 16777215"},
        {101100, "配列の要素数が多すぎます。\n最大: %d"},
        {101110, "配列の要素数が不正です。"},
        {101140, "変数の型が一致しません。"},
        {101150, "このシステム変数には代入できません。"},
        {101210, "%sコマンドの引数%sの値(%d)が大きすぎます。\n最大値: %d"},
        {101220, "%sコマンドの引数%sの値(%d)が負の値です。"},
        {101230, "%sコマンド: レイヤ[%s]が存在しません。"},
        {101240, "フォント番号(%d)が不正です。\nフォント数: %d"},
        {101250, "%sコマンド: [%s]が見つかりません。"},
        {101292, "%sコマンド: フォルダにはファイルを指定できません。"},
        {101293, "%sコマンド: タスク名[%s]が不正です。"},
        {101310, "%sコマンドの引数%sの値(%d)はメインウィンドウには指定できません。"},
        {101320, "%sコマンド: 新しいウィンドウにはタイトルの指定が必要です。"},
        {101330, "%sコマンド: メインウィンドウは隠せません。"},
        {101300, "%sコマンドの位置が不正です。\n%sコマンドに対応する%sコマンドがありません。"},
        {101400, "%sコマンド: タスク[%s]が見つかりません。"},
        {101420, "%sコマンド: SYSTEMタスクは削除できません。"},
        {101450, "%sコマンドの引数%sが空の文字列です。"},
        {101600, "%sコマンドの入れ子が深すぎます。\n%sは%d段までです。"},
        {102000, "メッセージが長すぎます。"},
        {102030, "表示する値が長すぎます。"},
        {102040, "フォントを作成できませんでした。"},
        {102100, "%sコマンド: 引数%sのセーブファイル[%s]を開けませんでした。"},
        {102110, "%sコマンド: 引数%sのDNOのデータはセーブファイルにありません。"},
        {102120, "%sコマンド: 保存されたデータと変数の型が一致しません。\n(変数は%sで宣言されています)"},
        {102130, "%sコマンド: 保存された位置のスクリプトが見つかりません。\n%s"},
        {102140, "%sコマンド: セーブファイル[%s]を作成できませんでした。\nエラー番号: %d\n%s"},
        {102150, "%sコマンド: セーブファイル名[%s]にフォルダの区切りは使えません。"},
        {102160, "%sコマンド: セーブファイル名[%s]が長すぎます。\n32バイトまでです。"},
        {102170, "%sコマンド: 引数%sのDNO(%d)には、まだ書き込まれていないデータがあります。"},
        {102180, "%sコマンド: 引数%sが指定されていません。"},
        {102190, "%sコマンド: ゲームフォルダとセーブフォルダの外は指定できません。\n[%s]"},
        {105000, "コンパイル済みスクリプトの形式が一致しません。"},
        {105210, "画面モードを変更できませんでした。"},
        {107010, "配列の範囲外を参照しました。"},
        {108010, "変数が存在しません。"},
        {108030, "セーブファイルの形式が不正です。"},
        {108040, "セーブファイルのバージョンが一致しません。"},
        {108050, "レイヤのデータを読み込むにはレイヤを指定してください。"},
        {108070, "保存するデータが大きすぎます。"},
        {108080, "保存された配列の次元数が一致しません。"},
        {108090, "保存された配列の要素数が一致しません。"},
        {108100, "変数のデータをレイヤに読み込むことはできません。"},
        {108110, "保存されたレイヤのデータが不正です。"},
        {108120, "LOOP_ENDに対応するLOOPがありません。"},
        {108180, "ラベル[%s]が見つかりません。"},
        {108200, "同じ種類の値の間では変換できません。"},
        {108210, "数値に変換できない文字列です。"},
        {108220, "文字列変数ではありません。"},
        {120010, "開始位置が文字列の範囲外です。"},
        {120020, "長さが文字列の範囲を超えています。"},
        {120110, "開始位置が文字列の範囲外です。"},
        {120120, "長さが文字列の範囲を超えています。"},
        {110010, "サウンドデバイスを初期化できませんでした。\nサウンドを使わずに続けます。"},
        {110200, "サウンドの命令が多すぎます。\n処理しきれない命令を取り消しました。"},
        {160010, "文字列と数値を混ぜて計算することはできません。"},
        {900000, "保存データの形式が不正です。"},
        {900010, "メッセージ中に不明な制御コードがあります。"},
        {900030, "式に不明な演算があります。"},
        {900050, "無効な命令です。"},
        {900070, "変数番号が変数表の範囲外です。"},
        {900100, "[内部エラー]\n\n実行位置がスクリプトの範囲外です。\nスクリプト番号: %d\n命令番号: %d"},
        {900110, "[内部エラー]\n\n%sコマンドの引数の数(%d)が多すぎます。"},
        {900120, "[内部エラー]\n\n%sコマンドの形式が不正です。"},
        {901000, "ウィンドウタイトルが長すぎます。"},
        {901020, "設定値が範囲外です。"},
        {901030, "スクリプト番号が範囲外です。"},
    };
    return m;
}

// Families of system variables whose member is chosen by a constant:
// @key(13) is number 140 + 13.
struct Family {
    const char* name;
    int base;
    int count;
};
// The families and the single entries of system_variable_names() interlock without overlap: key
// covers 140 to 268, stick 269 to 272, then joy_button is 273 and press starts at 274. A changed
// base or count must keep clear of its neighbours.
const Family kFamilies[] = {
    {"key", 140, 129}, {"stick", 269, 4}, {"press", 274, 129}, {"stick_press", 403, 4},
    {"key_map", 408, 128}, {"stick_key", 536, 4},
};

// Any is the type of raw bytecode, whose result cannot be known here. Type checks let it through,
// and where an evaluation type or a parameter bank has to be chosen the caller must refuse it or
// have the type spelled out.
enum class VType { Int, Float, Text, Any };

// Variable records use 1 for int, 2 for float and 3 for text; any other number is treated as int.
VType vtype_of(uint8_t type) { return type == 2 ? VType::Float : type == 3 ? VType::Text : VType::Int; }

// One node of a parsed expression. The kind decides which fields count: ival, fval, text or raw
// for constants, var and prefix for references, op for Bin, and kids for operands or subscripts.
struct Expr {
    enum Kind { Int, Float, Text, Var, Elem, Target, Neg, Bin, ToText, ToNum, Not, Raw } kind = Int;
    int64_t ival = 0;
    double fval = 0;
    std::string text;
    std::vector<uint8_t> raw;
    uint16_t var = 0;
    // Either '`' or '#' as written before the variable, or 0 for none; it is handed to the
    // ExprBuilder unchanged.
    char prefix = 0;
    char op = 0;
    // Operands in source order, which is also the order in which emit() writes them. For Elem
    // these are the subscripts, one to eight of them.
    std::vector<std::unique_ptr<Expr>> kids;
    // The result type. The Int default is relied on: the Not node made in unary() does not set it.
    VType type = VType::Int;
    // Tells whether a float takes part in the calculation, which is not the same as a float
    // result: 1.5 < x has type Int but has_float true. The evaluation type is chosen from this
    // flag, so that such a comparison is not evaluated as whole numbers.
    bool has_float = false;
    int line = 0, column = 0;
};
using ExprPtr = std::unique_ptr<Expr>;

struct VarInfo {
    // The number that goes into the bytecode; declared variables have 1000 to 65535, and those
    // below 1000 are system variables.
    uint16_t number = 0;
    uint8_t type = 1;
    int dims = 0;
};

struct CompileError {
    // Position and text of an error that ends the current statement. It carries no file name; the
    // loop that catches it adds the name of the file it is reading.
    int line = 0, column = 0;
    std::string message;
};

// --- shared parsing helpers -----------------------------------------------------

class Parser {
public:
    // Both arguments are kept by reference and must outlive the parser. For the project file this
    // also means that a variable declared on one line is visible to the expressions on the
    // following lines.
    Parser(const std::vector<Token>& toks, const std::map<std::string, VarInfo>& vars) : t_(toks), vars_(vars) {}

    // Looking past the end gives the last token again, so callers can look ahead without a bounds
    // check. The list must not be empty, or size() - 1 would wrap around.
    const Token& peek(size_t k = 0) const { return t_[std::min(pos_ + k, t_.size() - 1)]; }
    // Stays on the last token instead of running past it, which lets the loops that wait for
    // Tok::End stop. The returned reference points into the token list and remains valid while
    // parsing goes on.
    const Token& next() {
        const Token& t = peek();
        if (pos_ < t_.size() - 1) ++pos_;
        return t;
    }
    // A ';' counts as an end because it separates a command's arguments from its attributes.
    // expect_end_of_statement() does not accept it, so in other statements it leads to an error.
    bool at_end_of_statement() const { return peek().kind == Tok::Newline || peek().kind == Tok::End || peek().is(";"); }
    bool accept(const char* punct) {
        if (peek().is(punct)) {
            next();
            return true;
        }
        return false;
    }
    // Does not return: the exception leaves the whole statement, and the rest of its line is then
    // skipped. Callers can therefore use a value right after the check that guards it.
    [[noreturn]] void fail(const Token& t, std::string msg) const { throw CompileError{t.line, t.column, std::move(msg)}; }
    void expect(const char* punct) {
        if (!accept(punct)) fail(peek(), std::string("expected '") + punct + "'" + describe(peek()));
    }
    static std::string describe(const Token& t) {
        switch (t.kind) {
            case Tok::Newline: return " before the end of the line";
            case Tok::End: return " before the end of the file";
            case Tok::Ident: return " before '" + t.text + "'";
            case Tok::Punct: return " before '" + t.text + "'";
            default: return "";
        }
    }
    // Consumes the newline but leaves the end token in place, since the outer loops stop on seeing
    // it. A last line without a newline is thus accepted.
    void expect_end_of_statement() {
        if (peek().kind == Tok::Newline) next();
        else if (peek().kind != Tok::End) fail(peek(), "unexpected text after the statement" + describe(peek()));
    }
    size_t position() const { return pos_; }
    void set_position(size_t p) { pos_ = p; }

    // --- expressions ---
    ExprPtr expression() { return binary(0); }

    // Deeply nested expressions are refused before they exhaust the stack.
    static constexpr int kMaxNesting = 200;
    // Counts the unary() calls that are in progress. Parentheses, minus signs, '!', str(), num()
    // and subscripts all pass through unary() to reach their operand, so this one counter covers
    // them together; 200 levels are accepted and the next is refused.
    struct NestGuard {
        Parser& p;
        NestGuard(Parser& parser, const Token& at) : p(parser) {
            if (++p.nesting_ > kMaxNesting) p.fail(at, "expression nested too deeply");
        }
        ~NestGuard() { --p.nesting_; }
    };

    // Precedence climbing: levels runs from the loosest binding to the tightest, and each level
    // takes its operands from the next one. For 2 + 3 * 4 the '+' level reads 2, then asks the '*'
    // level for its right side and gets 3 * 4 as one node. The character beside each spelling is
    // the operator code written into the bytecode.
    ExprPtr binary(int level) {
        static const std::vector<std::vector<std::pair<const char*, char>>> levels = {
            {{"||", '|'}},
            {{"&&", '&'}},
            {{"|", 'O'}},
            {{"^", '^'}},
            {{"&", 'A'}},
            {{"==", '='}, {"!=", '!'}},
            {{"<=", 'S'}, {">=", 'Z'}, {"<", '<'}, {">", '>'}},
            {{"+", '+'}, {"-", '-'}},
            {{"*", '*'}, {"/", '/'}, {"%", '%'}},
        };
        if (level == int(levels.size())) return unary();
        ExprPtr left = binary(level + 1);
        for (;;) {
            const Token& t = peek();
            char op = 0;
            for (const auto& [p, c] : levels[size_t(level)])
                if (t.is(p)) op = c;
            // Without an operator of this level the left side is the complete result. Otherwise
            // the loop goes on with the new node as its left side, which makes operators group
            // from the left: 10 - 3 - 2 is (10 - 3) - 2.
            if (!op) return left;
            next();
            ExprPtr right = binary(level + 1);
            auto e = std::make_unique<Expr>();
            e->kind = Expr::Bin;
            e->op = op;
            e->line = t.line;
            e->column = t.column;
            // Must run before the moves below, because it reads both operands through left and
            // right.
            type_binary(*e, *left, *right, t);
            e->kids.push_back(std::move(left));
            e->kids.push_back(std::move(right));
            left = std::move(e);
        }
    }

    // Checks the operand types of a binary operator and sets the result's type. There is no
    // automatic conversion between text and number; int and float may be mixed and give float
    // where the operator is arithmetic.
    void type_binary(Expr& e, const Expr& l, const Expr& r, const Token& at) {
        e.has_float = l.has_float || r.has_float;
        const bool any = l.type == VType::Any || r.type == VType::Any;
        const bool lt = l.type == VType::Text, rt = r.type == VType::Text;
        // Raw bytecode on either side ends the checking here, as its type is unknown; the whole
        // result becomes Any, so the demand for an explicit evaluation type reaches the statement
        // that uses it.
        if (any) {
            e.type = VType::Any;
            return;
        }
        if (e.op == '+') {
            if (lt && rt) e.type = VType::Text;
            else if (lt || rt) fail(at, "'+' joins two texts or adds two numbers; convert with str() or num()");
            else e.type = (l.type == VType::Float || r.type == VType::Float) ? VType::Float : VType::Int;
            return;
        }
        // These are the codes of == and !=, not of assignment. Two texts or two numbers can be
        // compared, and the result is a whole number either way.
        if (e.op == '=' || e.op == '!') {
            if (lt != rt) fail(at, "a text can only be compared with a text; convert with str() or num()");
            e.type = VType::Int;
            return;
        }
        if (lt || rt) fail(at, std::string("operator '") + at.text + "' needs numbers, not texts");
        // Only arithmetic can give a float. Comparisons, bit operators and the logical operators
        // give an int even for float operands, while has_float, set above, still records that
        // floats took part.
        if (e.op == '-' || e.op == '*' || e.op == '/' || e.op == '%')
            e.type = (l.type == VType::Float || r.type == VType::Float) ? VType::Float : VType::Int;
        else
            e.type = VType::Int;
    }

    ExprPtr unary() {
        const Token& t = peek();
        NestGuard guard(*this, t);
        if (t.is("-")) {
            next();
            // A literal directly after the minus is a negative constant;
            // -(5) keeps the negation as an operation.
            if (peek().kind == Tok::Int) {
                const Token& n = next();
                auto e = std::make_unique<Expr>();
                e->kind = Expr::Int;
                // Negating in unsigned arithmetic is defined for all values, which lets
                // -9223372036854775808 work: the literal's bit pattern is its own negative. The
                // same digits without the minus are refused in primary().
                e->ival = int64_t(0 - uint64_t(n.ival));
                e->line = t.line;
                e->column = t.column;
                return e;
            }
            if (peek().kind == Tok::Float) {
                const Token& n = next();
                auto e = std::make_unique<Expr>();
                e->kind = Expr::Float;
                e->fval = -n.fval;
                e->type = VType::Float;
                e->has_float = true;
                e->line = t.line;
                e->column = t.column;
                return e;
            }
            // Calls itself, so signs can be stacked: - -5 becomes a Neg node around the constant
            // -5.
            ExprPtr inner = unary();
            if (inner->type == VType::Text) fail(t, "a text cannot be negated");
            auto e = std::make_unique<Expr>();
            e->kind = Expr::Neg;
            e->type = inner->type;
            e->has_float = inner->has_float;
            e->line = t.line;
            e->column = t.column;
            e->kids.push_back(std::move(inner));
            return e;
        }
        // Written as a comparison with zero: emit() turns !x into x, 0, '='. That is why a text
        // operand is refused here.
        if (t.is("!")) {
            next();
            ExprPtr inner = unary();
            if (inner->type == VType::Text) fail(t, "'!' needs a number");
            auto e = std::make_unique<Expr>();
            e->kind = Expr::Not;
            e->has_float = inner->has_float;
            e->line = t.line;
            e->column = t.column;
            e->kids.push_back(std::move(inner));
            return e;
        }
        return primary();
    }

    // Reads the smallest unit of an expression: a literal, raw bytes, a parenthesised expression,
    // str() or num(), or a variable. Whatever matches none of these goes to variable_ref(), which
    // reports the error.
    ExprPtr primary() {
        const Token& t = peek();
        auto e = std::make_unique<Expr>();
        e->line = t.line;
        e->column = t.column;
        switch (t.kind) {
            case Tok::Int:
                next();
                // The lexer's value for 2 to the power 63 can only be used with a minus directly
                // before it, which unary() handles before it gets here. As a positive number it
                // does not fit a signed 64-bit integer.
                if (uint64_t(t.ival) == 9223372036854775808ull) fail(t, "integer out of range");
                e->kind = Expr::Int;
                e->ival = t.ival;
                return e;
            case Tok::Float:
                next();
                e->kind = Expr::Float;
                e->fval = t.fval;
                e->type = VType::Float;
                e->has_float = true;
                return e;
            case Tok::Text:
                next();
                if (t.text.size() > 4095) fail(t, "a text literal may hold at most 4095 bytes");
                e->kind = Expr::Text;
                e->text = t.text;
                e->type = VType::Text;
                return e;
            case Tok::Raw:
                next();
                e->kind = Expr::Raw;
                e->raw = t.raw;
                e->type = VType::Any;
                return e;
            default: break;
        }
        if (t.is("(")) {
            next();
            // Parentheses leave no node of their own; they just restart at the loosest level. The
            // closing one is required before the inner tree is returned.
            ExprPtr inner = expression();
            expect(")");
            return inner;
        }
        // Both words are reserved, so no declared variable can hide them; the check for '(' lets a
        // stray str or num fall through to the unknown-variable message.
        if (t.kind == Tok::Ident && (t.text == "str" || t.text == "num") && peek(1).is("(")) {
            next();
            next();
            ExprPtr inner = expression();
            expect(")");
            e->has_float = inner->has_float;
            if (t.text == "str") {
                if (inner->type == VType::Text) fail(t, "str() needs a number");
                e->kind = Expr::ToText;
                e->type = VType::Text;
            } else {
                // Accepts a text or raw bytes. The result is typed Int, but has_float comes from
                // the inside, so num(str(1.5)) is still evaluated with the type that allows
                // floats.
                if (inner->type == VType::Int || inner->type == VType::Float) fail(t, "num() needs a text");
                e->kind = Expr::ToNum;
                e->type = VType::Int;
            }
            e->kids.push_back(std::move(inner));
            return e;
        }
        // In operand position '&' asks for the variable itself rather than its value. Between two
        // operands the same sign is the bitwise and, which binary() has consumed before this
        // point.
        if (t.is("&")) {
            next();
            ExprPtr ref = variable_ref(true);
            return ref;
        }
        return variable_ref(false);
    }

    // [prefix] name | @sys | $number, optionally with [subscripts].
    ExprPtr variable_ref(bool target) {
        // The position is taken before the prefix, so that messages and the finished node point at
        // the start of the reference. With target set, a plain variable becomes a Target node; an
        // element is an Elem node in both cases.
        const Token& start = peek();
        char prefix = 0;
        if (accept("`")) prefix = '`';
        else if (accept("#")) prefix = '#';
        const Token& t = peek();
        VarInfo info;
            if (t.is("@")) {
            next();
            const Token& n = next();
            if (n.kind == Tok::Int) {
                if (n.ival < 0 || n.ival > 999) fail(n, "system variables are numbered 0 to 999");
                info.number = uint16_t(n.ival);
            } else if (n.kind == Tok::Ident) {
                bool found = false;
                // The plain names are tried first; found then keeps the family loop from asking
                // for a parenthesis.
                for (const auto& sv : system_variable_names())
                    if (n.text == sv.name) info.number = uint16_t(sv.number), found = true;
                for (const Family& f : kFamilies)
                    if (!found && n.text == f.name) {
                        expect("(");
                        const Token& k = next();
                        // The index must be a literal, since the variable's number is fixed while
                        // assembling. @stick(2) gives 269 + 2 = 271; the stick family has a count
                        // of 4, so the highest index it takes is 3.
                        if (k.kind != Tok::Int || k.ival < 0 || k.ival >= f.count)
                            fail(k, "@" + n.text + "() takes a number from 0 to " + std::to_string(f.count - 1));
                        expect(")");
                        info.number = uint16_t(f.base + k.ival);
                        found = true;
                    }
                if (!found) fail(n, "unknown system variable @" + n.text);
            } else
                fail(n, "expected a system variable name or number after '@'");
            // The runtime's own table decides the type of a system variable; an entry with a type
            // outside 1 to 3 is treated as int, because vtype_of() and the checks know just these.
            info.type = uint8_t(system_variable_entry(info.number).type);
            if (info.type < 1 || info.type > 3) info.type = 1;
        } else if (t.is("$")) {
            next();
            const Token& n = next();
            if (n.kind != Tok::Int || n.ival < 0 || n.ival > 65535) fail(n, "expected a variable number 0-65535 after '$'");
            info.number = uint16_t(n.ival);
            // A number that belongs to no declared variable is taken as an int. A declared one
            // takes over its real type in the loop below, so $1000 and the variable's name are
            // checked alike.
            info.type = 1;
            for (const auto& [name, v] : vars_)
                if (v.number == info.number) info = v;
            // Numbers below 1000 are system variables and cannot be declared, so their type has to
            // come from the system table, with the same fallback to int as for '@'.
            if (info.number < 1000) {
                info.type = uint8_t(system_variable_entry(info.number).type);
                if (info.type < 1 || info.type > 3) info.type = 1;
            }
        } else if (t.kind == Tok::Ident) {
            next();
            const auto it = vars_.find(t.text);
            if (it == vars_.end()) fail(t, "unknown variable '" + t.text + "' (declare it in the project file)");
            info = it->second;
        } else {
            fail(t, "expected an expression" + describe(t));
        }
            auto e = std::make_unique<Expr>();
        e->line = start.line;
        e->column = start.column;
        e->var = info.number;
        e->prefix = prefix;
        e->type = vtype_of(info.type);
        e->has_float = info.type == 2;
        // Subscripts are full expressions and may be nested, as in a[b[1]]. They can be numbers or
        // raw bytes, but not texts.
        if (accept("[")) {
            e->kind = Expr::Elem;
            if (!peek().is("]")) {
                for (;;) {
                    ExprPtr s = expression();
                    if (s->type == VType::Text) fail(peek(), "a subscript must be a number");
                    e->kids.push_back(std::move(s));
                    if (!accept(",")) break;
                }
            }
            expect("]");
            // The loop above is skipped for an empty pair of brackets so that this message appears
            // instead of a complaint about a missing expression.
            if (e->kids.empty()) fail(start, "an element reference needs at least one subscript");
            if (e->kids.size() > 8) fail(start, "at most 8 subscripts");
        } else {
            e->kind = target ? Expr::Target : Expr::Var;
        }
        return e;
    }

    const std::map<std::string, VarInfo>& vars() const { return vars_; }

private:
    const std::vector<Token>& t_;
    const std::map<std::string, VarInfo>& vars_;
    size_t pos_ = 0;
    int nesting_ = 0;
};

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) { out.insert(out.end(), more.begin(), more.end()); }

// Writes the tree in postfix order, operands before their operator: 2 + 3 * 4 becomes 2, 3, 4,
// '*', '+'. Kids append to out directly, while the node's own code is collected in b and added at
// the end, so b must not hold anything that belongs before the kids.
void emit(const Expr& e, std::vector<uint8_t>& out) {
    ExprBuilder b;
    switch (e.kind) {
        case Expr::Int: b.push_int(e.ival); break;
        case Expr::Float: b.push_float(e.fval); break;
        case Expr::Text: b.push_text(e.text); break;
        // Raw bytes are copied as they stand, with no operator added, so they have to be a
        // complete piece of bytecode for the place where they are used.
        case Expr::Raw: append(out, e.raw); return;
        case Expr::Var: b.push_var(e.var, e.prefix); break;
        case Expr::Target: b.target_var(e.var, e.prefix); break;
        case Expr::Elem:
            b.begin_element(e.var, e.prefix);
            // The opening of the element has to reach out before the subscripts do. The builder is
            // then cleared, so that the append at the end of the function adds the closing code
            // alone.
            append(out, b.take());
            for (const auto& k : e.kids) emit(*k, out);
            b.clear();
            b.end_element();
            break;
        case Expr::Neg:
            emit(*e.kids[0], out);
            b.op('R');
            break;
        case Expr::Not:
            emit(*e.kids[0], out);
            // x == 0 is the logical not: 0 becomes 1 and 7 becomes 0.
            b.push_int(0).op('=');
            break;
        case Expr::ToText:
            emit(*e.kids[0], out);
            b.op('s');
            break;
        case Expr::ToNum:
            emit(*e.kids[0], out);
            b.op('i');
            break;
        case Expr::Bin:
            // The left operand comes first. Swapping the two would still give valid bytecode, but
            // 5 - 3 would become 3 - 5.
            emit(*e.kids[0], out);
            emit(*e.kids[1], out);
            b.op(e.op);
            break;
    }
    append(out, b.bytes());
}

std::vector<uint8_t> emit(const Expr& e) {
    std::vector<uint8_t> out;
    emit(e, out);
    return out;
}

// Tells a bare variable or element from a computed value. command_statement() uses it to let a
// text variable be named where a computed text would be refused.
bool is_reference(const Expr& e) { return e.kind == Expr::Var || e.kind == Expr::Elem || e.kind == Expr::Target; }

// --- project and scripts --------------------------------------------------------

struct Fixup {
    // Indices are stored instead of pointers because the instruction list grows and moves while
    // the script is compiled. The record index counts within that instruction's args.
    size_t instruction;
    size_t record;
    std::string label;  // local or global label name (UTF-8) resolved at the end of the script
    int line, column;
};

// An open if, while or loop on the stack in ScriptState. It remembers which argument records still
// need an instruction index that is not known until elif, else or end has been reached.
struct Construct {
    enum Kind { If, While, Loop } kind;
    int line;
    size_t head;                      // instruction index of BLOCK_BEGIN / LOOP
    std::vector<std::pair<size_t, size_t>> end_fixups;  // (instruction, record) receiving the end
    bool pending_else = false;        // an else target waits for the next elif / else
    std::pair<size_t, size_t> else_slot{};
    bool has_else = false;
};

// A label on its way into the label file. Names are unique across the whole project, so the list
// holds the labels of all scripts assembled so far; file and line serve the message about a second
// definition.
struct LabelDef {
    std::string name_sjis;
    uint32_t instruction;
    uint16_t script;
    uint8_t block_depth, loop_depth;
    std::string file;
    int line, column;
    // Order of definition within the script, local labels included, so that
    // exported local labels take their place among the others.
    int sequence = 0;
};

// A local label: its instruction and the nesting at its place.
struct LocalLabel {
    uint32_t instruction;
    uint8_t block_depth, loop_depth;
    int sequence;
};

// One place that names a label as a constant. The check waits until all scripts are assembled,
// because the label may stand in a script that has not been read yet.
struct ConstLabelUse {
    std::string name_sjis;
    std::string file;
    int line, column;
};

// Assembles one project, once: model_, labels_ and the error state build up over the run and are
// not reset, so a new object is needed for another project.
class Assembler {
public:
    Assembler(const AsmInput& in, std::vector<AsmDiagnostic>& diags) : in_(in), diags_(diags) {}

    bool run(CompiledSetModel& out);

private:
    const AsmInput& in_;
    std::vector<AsmDiagnostic>& diags_;
    // Filled step by step and moved to the caller only when run() succeeds.
    CompiledSetModel model_;
    std::map<std::string, VarInfo> vars_;
    struct ScriptEntry {
        std::string path;  // as written in the project
        uint32_t number;
        int line, column;
    };
    std::vector<ScriptEntry> scripts_;
    // Grows in script order. The labels of one script lie side by side, which assemble_script()
    // depends on when it sorts that part alone.
    std::vector<LabelDef> labels_;
    std::vector<ConstLabelUse> label_uses_;
    // A variable of scope 2 whose owner is still to be checked. The owner may be given by a number
    // whose script line comes further down the project file.
    struct OwnerUse {
        std::string variable;
        uint32_t owner;
        int line, column;
    };
    std::vector<OwnerUse> script_scope_owners_;
    bool default_messages_ = true;
    // The project's highest_variable setting, or -1 when there is none; the setting itself starts
    // at 999, so the two cannot be confused.
    int64_t highest_override_ = -1;
    std::vector<MessageRecord> project_messages_;
    bool errors_ = false;

    // After this many errors the rest are only counted.
    static constexpr int kMaxErrors = 50;
    int error_count_ = 0;
    // Records an error and makes the run fail for good: errors_ is not cleared again. Errors 1 to
    // 50 are listed, the 51st is replaced by one closing line, and later ones only raise the
    // count.
    void error(const std::string& file, int line, int col, std::string msg) {
        errors_ = true;
        if (++error_count_ <= kMaxErrors) diags_.push_back({file, line, col, std::move(msg), false});
        else if (error_count_ == kMaxErrors + 1)
            diags_.push_back({file, line, col, "too many errors; the rest are not shown", false});
    }
    void warning(const std::string& file, int line, int col, std::string msg) {
        diags_.push_back({file, line, col, std::move(msg), true});
    }

    bool parse_project();
    void project_statement(Parser& p);
    bool assemble_script(const ScriptEntry& s);

    // Statement compilation within one script.
    struct ScriptState {
        ScriptBodyModel* body;
        uint16_t number;
        std::string file;
        std::vector<Construct> constructs;
        std::vector<Fixup> fixups;
        std::map<std::string, LocalLabel> local_labels;
        // The global labels defined in this script, by UTF-8 name. A jump target stored as an
        // instruction index can refer to these alone, since an index means something just within
        // its own body.
        std::map<std::string, uint32_t> global_labels_here;
        // Local labels named as jump or call targets (first use of each):
        // the runtime finds such targets by name in the label file, so they
        // are exported there under a name of their script's own.
        std::map<std::string, ConstLabelUse> exported_locals;
        // Shared by local and global labels, so the numbers give their common order in the source.
        // Labels are sorted by it once the exported local ones have been added.
        int label_sequence = 0;
        // The depths of the last label defined (a routine's entry).
        int label_block_depth = 0, label_loop_depth = 0;
        // Numbers the labels that return_statement() makes, so that several returns in one script
        // get different names.
        int return_labels = 0;
        int block_depth = 0, loop_depth = 0;
        int line = 0;
        int line_delta = 0;  // set by #line
    };
    void statement(Parser& p, ScriptState& st);
    InstructionModel& add_instruction(ScriptState& st, uint8_t opcode);
    void command_statement(Parser& p, ScriptState& st, const CatalogCommand* cmd, uint8_t opcode);
    void assignment_statement(Parser& p, ScriptState& st);
    void call_statement(Parser& p, ScriptState& st);
    void return_statement(Parser& p, ScriptState& st);
    void label_argument(Parser& p, ScriptState& st, InstructionModel& ins, uint8_t id, uint8_t eval_type);
    void add_target(ScriptState& st, InstructionModel& ins, uint8_t id, uint32_t value);
    void break_continue(Parser& p, ScriptState& st, const Token& kw, bool is_break);
    void define_label(ScriptState& st, const std::string& name_utf8, const Token& at, Parser& p);
    // The label-file name of a local label used as a jump or call target:
    // the script's path as the project names it, then the label (".skip"
    // in "scene/a.qzs" is "scene/a.qzs.skip").
    std::string exported_local_name(const ScriptState& st, const std::string& local) const {
        // The path in front makes the name distinct between scripts, so two scripts can both use a
        // label such as .skip. Label names in the bytecode and the label file are in code page
        // 932, hence the conversion.
        return utf8_to_cp932(st.file + local);
    }
    void define_global_label(ScriptState& st, const std::string& sjis, const std::string& name_utf8, const Token& at,
                             Parser& p);
    void emit_assign_from_system(ScriptState& st, const Expr& target, int k, const Token& at);
};

// Appends an instruction and its entry in the line table, which must stay the same length as the
// instruction list. The returned reference is valid until the next call, because growing the list
// can move its elements; callers that add more instructions keep the index.
InstructionModel& Assembler::add_instruction(ScriptState& st, uint8_t opcode) {
    st.body->instructions.emplace_back();
    st.body->lines.push_back(st.line);
    InstructionModel& ins = st.body->instructions.back();
    ins.opcode = opcode;
    // Nesting as the instructions open and close it, so that a label knows
    // the depths the runtime will have at its position.
    if (opcode == 45) ++st.block_depth;
    // Opcode 45 opens a block and 49 closes it, 56 and 59 do the same for counted loops. A label
    // after an `if` at depth 0 therefore gets block depth 1, and one after its `end` gets 0. The
    // test for zero is needed because a script can also write the closing commands directly,
    // without an opener.
    if (opcode == 49 && st.block_depth > 0) --st.block_depth;
    if (opcode == 56) ++st.loop_depth;
    if (opcode == 59 && st.loop_depth > 0) --st.loop_depth;
    return ins;
}

void Assembler::add_target(ScriptState&, InstructionModel& ins, uint8_t id, uint32_t value) {
    ArgumentRecord r;
    r.id = id;
    // The target index is kept in the length field and there is no code behind the record, so
    // offset is 0. The callers pass 0 for a target still unknown and patch length later.
    r.length = value;
    r.offset = 0;
    ins.args.push_back(r);
}

// The strict conversion refuses characters that the code page lacks. A replaced character could
// make two different names equal or leave a jump without its label.
std::string to_sjis_name(const Parser& p, const Token& t, const std::string& utf8) {
    std::string out;
    if (!utf8_to_cp932_strict(utf8, out)) p.fail(t, "name cannot be written in code page 932");
    return out;
}

// Reads what follows the ':' after an argument name. The four words give the same numbers that the
// assembler picks by itself: 1 and 2 for numbers without and with floats, 3 and 4 for texts
// without and with floats. A plain number from 0 to 255 is taken as it is.
uint8_t parse_eval_override(Parser& p) {
    const Token& t = p.next();
    if (t.kind == Tok::Int) {
        if (t.ival < 0 || t.ival > 255) p.fail(t, "evaluation type must be 0-255");
        return uint8_t(t.ival);
    }
    if (t.is_ident("i")) return 1;
    if (t.is_ident("f")) return 2;
    if (t.is_ident("ti")) return 3;
    if (t.is_ident("tf")) return 4;
    p.fail(t, "evaluation type must be i, f, ti, tf or a number");
}

// The position in the list is the operator code stored in the argument record, so the order must
// not change: '=' is 0 and '+=' is 1. Any other token gives -1, and the caller reports it.
int parse_operator(const Token& t) {
    static const char* const ops[] = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="};
    for (int k = 0; k < 9; ++k)
        if (t.is(ops[k])) return k;
    return -1;
}

void Assembler::label_argument(Parser& p, ScriptState& st, InstructionModel& ins, uint8_t id, uint8_t eval_type) {
    // A label written as a name or a text literal is a constant; anything in
    // parentheses is an expression computed when the instruction runs.
    const Token& t = p.peek();
    std::vector<uint8_t> code;
    if (t.kind == Tok::Ident || t.kind == Tok::Text) {
        p.next();
        std::string name;
        // A single '.' is not a local name, hence the length test. A text literal is taken as a
        // label-file name even when it starts with a dot, so ".skip" in quotes is not looked up
        // among the local labels.
        if (t.kind == Tok::Ident && t.text.size() > 1 && t.text[0] == '.') {
            name = exported_local_name(st, t.text);
            // emplace() keeps the first use, whose position then appears in messages and in the
            // exported label. The label itself may follow further down the script, so it is looked
            // up only at the end of assemble_script().
            st.exported_locals.emplace(t.text, ConstLabelUse{name, st.file, t.line, t.column});
        } else {
            name = t.kind == Tok::Ident ? to_sjis_name(p, t, t.text) : t.text;
        }
        ExprBuilder b;
        b.push_text(name);
        code = b.take();
        // The name is checked in run() against the labels of all scripts. A computed label in the
        // other branch has no name to check until the instruction runs.
        label_uses_.push_back({name, st.file, t.line, t.column});
    } else {
        ExprPtr e = p.expression();
        if (e->type != VType::Text && e->type != VType::Any) p.fail(t, "a label is a text");
        code = emit(*e);
    }
    st.body->add_argument(ins, id, eval_type, code);
}

// A label makes no instruction: it takes the index that the next instruction will have, which at
// the end of a script equals the instruction count. Names with a leading dot stay inside the
// script, all others go to the project-wide list.
void Assembler::define_label(ScriptState& st, const std::string& name_utf8, const Token& at, Parser& p) {
    const uint32_t index = uint32_t(st.body->instructions.size());
    if (name_utf8.size() > 1 && name_utf8[0] == '.') {
        LocalLabel l{index, uint8_t(st.block_depth), uint8_t(st.loop_depth), st.label_sequence++};
        if (!st.local_labels.emplace(name_utf8, l).second) p.fail(at, "local label " + name_utf8 + " defined twice");
        // A return further down compares its own depths with these, so a local label counts as a
        // routine's entry just as a global one does.
        st.label_block_depth = st.block_depth;
        st.label_loop_depth = st.loop_depth;
        return;
    }
    define_global_label(st, to_sjis_name(p, at, name_utf8), name_utf8, at, p);
}

// Both label forms (NAME: and label "text") end here: the name is checked,
// the optional depth(b, l) read and the label recorded.
void Assembler::define_global_label(ScriptState& st, const std::string& sjis, const std::string& name_utf8,
                                    const Token& at, Parser& p) {
    const uint32_t index = uint32_t(st.body->instructions.size());
    // The length is measured after the conversion to code page 932, where a Japanese character
    // usually takes two bytes.
    if (sjis.empty() || sjis.size() > 255) p.fail(at, "a label name has 1 to 255 bytes");
    // Searches the labels of all scripts, since a label is found by name alone at run time. The
    // message gives the place of the first definition.
    for (const auto& l : labels_)
        if (l.name_sjis == sjis)
            p.fail(at, "label " + name_utf8 + " already defined at " + l.file + ":" + std::to_string(l.line));
    int block = st.block_depth, loop = st.loop_depth;
    // depth(b, l) states the depths explicitly.
    if (p.peek().is_ident("depth")) {
        p.next();
        p.expect("(");
        const Token& b = p.next();
        p.expect(",");
        const Token& l = p.next();
        p.expect(")");
        if (b.kind != Tok::Int || l.kind != Tok::Int || b.ival < 0 || b.ival > 255 || l.ival < 0 || l.ival > 255)
            p.fail(b, "depth(block, loop) takes two numbers 0-255");
        block = int(b.ival);
        loop = int(l.ival);
    }
    // The depths are those at the label, or the ones given by depth(b, l). Runtime jumps to this
    // label set the block and loop depth from them.
    labels_.push_back(
        {sjis, index, st.number, uint8_t(block), uint8_t(loop), st.file, at.line, at.column, st.label_sequence++});
    st.global_labels_here[name_utf8] = index;
    st.label_block_depth = block;
    st.label_loop_depth = loop;
}

// Compiles one statement and consumes its line. The order of the tests matters: labels come before
// commands and control words, and what none of the tests recognises is read as an assignment,
// whose error message then covers unknown statements too.
void Assembler::statement(Parser& p, ScriptState& st) {
    const Token& t = p.peek();
    // The line that add_instruction() stores for each instruction of this statement. Error
    // messages use the token's own line instead and are not shifted by #line.
    st.line = t.line + st.line_delta;
    if (t.kind == Tok::Newline) {
        p.next();
        return;
    }
    // #line N: the next source line counts as line N in the line table.
    if (t.is("#") && p.peek(1).is_ident("line") && p.peek(2).kind == Tok::Int) {
        p.next();
        p.next();
        const Token& n = p.next();
        if (n.ival > INT32_MAX) p.fail(n, "line numbers are 32-bit");
        st.line_delta = int(n.ival) - (t.line + 1);
        p.expect_end_of_statement();
        return;
    }
    // Labels: NAME:   .local:   label "any text"
    if (t.kind == Tok::Ident && p.peek(1).is(":") && !find_catalog_command(t.text)) {
        p.next();
        p.next();
        // A command name followed by ':' does not come here, so a label written in this form
        // cannot share its name with a command; label "text" can still define one.
        define_label(st, t.text, t, p);
        // A statement may follow the label on the same line.
        if (p.at_end_of_statement()) p.expect_end_of_statement();
        else statement(p, st);
        return;
    }
    // This form allows names that are not identifiers, for instance with spaces. The quoted name
    // is not treated as local even if it begins with a dot.
    if (t.is_ident("label") && p.peek(1).kind == Tok::Text) {
        p.next();
        const Token& n = p.next();
        // The name is already Shift-JIS; define it directly.
        define_global_label(st, n.text, cp932_to_utf8(n.text), n, p);
        p.expect_end_of_statement();
        return;
    }
    // A line that is only a text literal is message text.
    if (t.kind == Tok::Text && (p.peek(1).kind == Tok::Newline || p.peek(1).kind == Tok::End)) {
        p.next();
        // Same result as writing the message command with its text: the bytes and a NUL as
        // argument 0, evaluation type 0 because this is not an expression. A text followed by
        // anything else on its line ends up in assignment_statement() and is refused there.
        InstructionModel& ins = add_instruction(st, 106);
        std::vector<uint8_t> bytes(t.text.begin(), t.text.end());
        bytes.push_back(0);
        st.body->add_argument(ins, 0, 0, bytes);
        p.expect_end_of_statement();
        return;
    }
    if (t.kind == Tok::Ident) {
        const std::string& w = t.text;
        if (w == "if" || w == "while") {
            p.next();
            // The condition is parsed and checked before the instruction is added, so an error in
            // it leaves neither a half-filled instruction nor an open construct behind.
            ExprPtr cond = p.expression();
            if (cond->type == VType::Text) p.fail(t, "a condition must be a number");
            InstructionModel& ins = add_instruction(st, 45);
            st.body->add_argument(ins, 0, cond->has_float ? 2 : 1, emit(*cond));
            // Argument 1 is the place to go when the condition fails and another branch follows,
            // argument 2 the end of the block. Both start as 0; argument 1 keeps 0 for a while and
            // for an if without elif or else.
            add_target(st, ins, 1, 0);
            add_target(st, ins, 2, 0);
            const size_t k = st.body->instructions.size() - 1;
            Construct c{w == "if" ? Construct::If : Construct::While, t.line, k, {{k, 2}}};
            if (w == "if") {
                // Only an if can receive an else target. The slot names the record by instruction
                // and argument index, and the next elif or else fills it.
                c.pending_else = true;
                c.else_slot = {k, 1};
            }
            st.constructs.push_back(c);
            p.expect_end_of_statement();
            return;
        }
        if (w == "elif" || w == "else") {
            p.next();
            if (st.constructs.empty() || st.constructs.back().kind != Construct::If)
                p.fail(t, w + " without an open if");
            Construct& c = st.constructs.back();
            if (c.has_else) p.fail(t, w + " after else");
            // Comes before k is taken, so that the two instructions have different roles: a
            // finished branch runs into this one and leaves, while a failed condition lands behind
            // it.
            add_instruction(st, 46);  // the branch before ends by skipping to the end
            const size_t k = st.body->instructions.size();
            // Example: the if is instruction 0 and its body instruction 1. The elif adds 46 as
            // number 2, so k is 3 and argument 1 of instruction 0 becomes 3, the opcode 11 added
            // next.
            if (c.pending_else) st.body->instructions[c.else_slot.first].args[c.else_slot.second].length = uint32_t(k);
            InstructionModel& ins = add_instruction(st, 11);
            c.pending_else = false;
            if (w == "elif") {
                ExprPtr cond = p.expression();
                if (cond->type == VType::Text) p.fail(t, "a condition must be a number");
                st.body->add_argument(ins, 0, cond->has_float ? 2 : 1, emit(*cond));
                add_target(st, ins, 1, 0);
                // An elif has its own condition and can fail as well, so its else target becomes
                // the one waiting. It has no end target: just the opening instruction is listed in
                // end_fixups.
                c.pending_else = true;
                c.else_slot = {k, 1};
            } else {
                // An else carries no arguments and closes the chain; a further elif or else of the
                // same if is refused by the check above.
                c.has_else = true;
            }
            p.expect_end_of_statement();
            return;
        }
        if (w == "loop") {
            p.next();
            ExprPtr count = p.expression();
            if (count->type == VType::Text) p.fail(t, "a loop count must be a number");
            // Argument 0 is the count and argument 1 the index of the loop's end, patched at
            // `end`. Counted loops have their own depth and opcodes, separate from the blocks of
            // if and while.
            InstructionModel& ins = add_instruction(st, 56);
            st.body->add_argument(ins, 0, count->has_float ? 2 : 1, emit(*count));
            add_target(st, ins, 1, 0);
            const size_t k = st.body->instructions.size() - 1;
            st.constructs.push_back(Construct{Construct::Loop, t.line, k, {{k, 1}}});
            p.expect_end_of_statement();
            return;
        }
        if (w == "end") {
            p.next();
            if (st.constructs.empty()) p.fail(t, "end without an open if, while or loop");
            // Copied, because pop_back() destroys the stack entry that the end fixups are still
            // needed from.
            Construct c = st.constructs.back();
            st.constructs.pop_back();
            // A while ends with the same opcode that `continue` uses, so reaching the bottom goes
            // round again just as an explicit continue would.
            if (c.kind == Construct::While) add_instruction(st, 48);
            // Taken after the optional 48, so the end target is the closing instruction itself.
            // With a while at 0 and a one-instruction body, 48 is number 2, 49 is number 3, and
            // argument 2 of the opener becomes 3.
            const size_t e = st.body->instructions.size();
            add_instruction(st, c.kind == Construct::Loop ? 59 : 49);
            for (auto [ins, rec] : c.end_fixups) st.body->instructions[ins].args[rec].length = uint32_t(e);
            p.expect_end_of_statement();
            return;
        }
        if (w == "break" || w == "continue") {
            p.next();
            break_continue(p, st, t, w == "break");
            return;
        }
        if (w == "jump") {
            p.next();
            InstructionModel& ins = add_instruction(st, 43);
            label_argument(p, st, ins, 0, 3);
            p.expect_end_of_statement();
            return;
        }
        if (w == "call") {
            p.next();
            call_statement(p, st);
            return;
        }
        if (w == "return") {
            p.next();
            return_statement(p, st);
            return;
        }
        if (const CatalogCommand* cmd = find_catalog_command(w)) {
            p.next();
            command_statement(p, st, cmd, cmd->opcode);
            return;
        }
        // RESERVED_ is nine characters long, so this lets one to three digits through, which also
        // keeps stoi() from overflowing.
        if (w.rfind("RESERVED_", 0) == 0 && w.size() > 9 && w.size() <= 12 &&
            w.find_first_not_of("0123456789", 9) == std::string::npos) {
            const int op = std::stoi(w.substr(9));
            // An opcode that has a catalogue name must be written by that name, where its
            // arguments can be checked. A free opcode has no catalogue entry, so its arguments are
            // given by number, as #0=5.
            if (op > 255 || find_catalog_command(op)) p.fail(t, w + " is not a free opcode");
            p.next();
            command_statement(p, st, nullptr, uint8_t(op));
            return;
        }
    }
    assignment_statement(p, st);
}

// Leaves or repeats the n-th enclosing while or counted loop; without a number n is 1. An if is
// not a loop and does not use up n, but it does occupy a block level that the instruction has to
// count.
void Assembler::break_continue(Parser& p, ScriptState& st, const Token& kw, bool is_break) {
    int64_t n = 1;
    if (!p.at_end_of_statement()) {
        const Token& c = p.next();
        if (c.kind != Tok::Int || c.ival < 1) p.fail(c, "break and continue take a count of 1 or more");
        n = c.ival;
    }
    // Find the n-th enclosing loop, counting blocks and counted loops on the way.
    int64_t seen = 0, blocks = 0, loops = 0;
    const Construct* target = nullptr;
    for (auto it = st.constructs.rbegin(); it != st.constructs.rend(); ++it) {
        if (it->kind == Construct::Loop) ++loops;
        else ++blocks;
        // seen counts what can be left, whiles and loops, while blocks and loops count what lies
        // on the way. The search runs from the innermost construct outwards and includes the
        // target in the counts.
        if (it->kind != Construct::If && ++seen == n) {
            target = &*it;
            break;
        }
    }
    if (!target) p.fail(kw, kw.text + (n == 1 ? " outside a loop" : " " + std::to_string(n) + " needs that many enclosing loops"));
    // Each opcode counts levels of its own kind. A break in an if inside a while passes the if and
    // the while, so blocks is 2 and opcode 47 gets the argument 2.
    const int64_t count = target->kind == Construct::Loop ? loops : blocks;
    const uint8_t opcode = target->kind == Construct::Loop ? (is_break ? 57 : 58) : (is_break ? 47 : 48);
    InstructionModel& ins = add_instruction(st, opcode);
    // A count of 1 is expressed by leaving the argument out.
    if (count != 1) {
        ExprBuilder b;
        b.push_int(count);
        st.body->add_argument(ins, 0, 1, b.take());
    }
    p.expect_end_of_statement();
}

// Compiles `call label(parameters) -> targets`. The label is argument 0, the parameters follow in
// the same instruction, and each return target becomes an assignment instruction behind the call,
// run when the routine has come back.
void Assembler::call_statement(Parser& p, ScriptState& st) {
    const Token& at = p.peek();
    InstructionModel* ins = &add_instruction(st, 44);
    const size_t k = st.body->instructions.size() - 1;
    if (p.peek().is("(")) {
        // call (expression)(parameters)
        p.next();
        ExprPtr e = p.expression();
        p.expect(")");
        if (e->type != VType::Text && e->type != VType::Any) p.fail(at, "a label is a text");
        st.body->add_argument(*ins, 0, 3, emit(*e));
    } else {
        label_argument(p, st, *ins, 0, 3);
    }
    // Numbers the parameters across all types, from 1. The position is shared, so the second
    // parameter is number 2 whichever type the first had.
    int count = 0;
    if (p.accept("(")) {
        if (!p.peek().is(")")) {
            for (;;) {
                const Token& pt = p.peek();
                ExprPtr e = p.expression();
                if (++count > 16) p.fail(pt, "a call passes at most 16 parameters");
                ins = &st.body->instructions[k];
                // The argument id encodes type and position: ints use 1 to 16, floats 17 to 32,
                // texts 33 to 48, and 0 is the label. call f(5, "a", 1.5) gives the ids 1, 34 and
                // 19. The type chosen here decides in which bank the routine finds the value.
                if (e->type == VType::Text) st.body->add_argument(*ins, uint8_t(32 + count), e->has_float ? 4 : 3, emit(*e));
                else if (e->type == VType::Float) st.body->add_argument(*ins, uint8_t(16 + count), 2, emit(*e));
                else if (e->type == VType::Int) st.body->add_argument(*ins, uint8_t(count), e->has_float ? 2 : 1, emit(*e));
                else p.fail(pt, "raw bytes cannot be a call parameter");
                if (!p.accept(",")) break;
            }
        }
        p.expect(")");
    }
    // Accessed by index again, since this must be the call and not whatever instruction is last. A
    // call without parentheses stores 0.
    st.body->instructions[k].param_count = uint8_t(count);
    if (p.accept("->")) {
        int r = 0;
        for (;;) {
            const Token& rt = p.peek();
            ExprPtr target = p.variable_ref(true);
            if (++r > 16) p.fail(rt, "at most 16 return values");
            // r is both the position in the list and the subscript of the system variable, counted
            // from 1: the second target reads element 2 of the bank of its own type, even if the
            // first target has another type.
            emit_assign_from_system(st, *target, r, rt);
            if (!p.accept(",")) break;
        }
    }
    p.expect_end_of_statement();
}

// target = @out_int[k] / @out_float[k] / @out_text[k], by the target's type.
void Assembler::emit_assign_from_system(ScriptState& st, const Expr& target, int k, const Token&) {
    // Built like an ordinary assignment: argument 0 the target with operator 0, argument 1 the
    // value. The target's type alone picks the source array, so it has to agree with the type that
    // the routine returned at this position.
    InstructionModel& ins = add_instruction(st, 54);
    std::vector<uint8_t> tcode = emit(target);
    st.body->add_argument(ins, 0, 1, tcode, 0);
    const int number = target.type == VType::Text ? 59 : target.type == VType::Float ? 58 : 57;
    ExprBuilder b;
    b.begin_element(uint16_t(number)).push_int(k).end_element();
    st.body->add_argument(ins, 1, target.type == VType::Text ? 3 : target.type == VType::Float ? 2 : 1, b.take());
}

// Whether an expression reads system variable `number` (raw bytecode may).
bool reads_variable(const Expr& e, uint16_t number) {
    if (e.kind == Expr::Raw) return true;
    // Naming a variable with '&' passes the variable rather than its value and is not counted as a
    // read. The subscripts of an element are searched through its kids.
    if ((e.kind == Expr::Var || e.kind == Expr::Elem) && e.var == number) return true;
    for (const auto& k : e.kids)
        if (k && reads_variable(*k, number)) return true;
    return false;
}

// All values are parsed and checked before the first instruction is added, because a jump may have
// to come before them and an error should leave nothing half done.
void Assembler::return_statement(Parser& p, ScriptState& st) {
    const Token& at = p.peek();
    // The token is kept beside each value for its position: the loop_index check further down runs
    // when the parser has already moved on.
    std::vector<std::pair<ExprPtr, Token>> values;
    if (!p.at_end_of_statement()) {
        for (;;) {
            const Token& pt = p.peek();
            values.emplace_back(p.expression(), pt);
            if (values.size() > 16) p.fail(pt, "return passes at most 16 values");
            // The type decides the bank in which the caller looks for the value, and raw bytes
            // have none that is known here.
            if (values.back().first->type == VType::Any) p.fail(pt, "raw bytes cannot be a return value");
            if (!p.accept(",")) break;
        }
    }
    p.expect_end_of_statement();
    // RETURN leaves the block and loop depths as they are, so a return from
    // inside the routine's if blocks or loops would hand their entries to
    // the caller, whose next `end`, `continue` or loop end would then act on
    // them. It first jumps to a label of its own just before it, whose
    // depths are those of the routine's entry label: the jump sets them back
    // to the caller's. The values are evaluated after the jump, where
    // @loop_index no longer names the routine's loop.
    if (st.block_depth > st.label_block_depth || st.loop_depth > st.label_loop_depth) {
        // The jump ends the routine's loop before the values are evaluated, so @loop_index would
        // give another loop's count or none. Raw bytecode counts as reading it, as it cannot be
        // searched. Open if or while blocks alone do not matter, since they do not change
        // @loop_index.
        if (st.loop_depth > st.label_loop_depth)
            for (const auto& [e, t] : values)
                if (reads_variable(*e, 48))
                    p.fail(t, "a return inside a counted loop cannot pass @loop_index: store it in a variable first");
        // A name no label written in a script can have (a name ends at ':').
        const std::string name = ":return:" + std::to_string(st.number) + ":" + std::to_string(st.return_labels++);
        // A label written as label "text" can hold any characters, so the generated name can still
        // be in use and has to be looked up.
        for (const LabelDef& l : labels_)
            if (l.name_sjis == name)
                p.fail(at, "label \"" + name + "\" is taken by " + l.file + ":" + std::to_string(l.line));
        InstructionModel& jump = add_instruction(st, 43);
        ExprBuilder b;
        b.push_text(name);
        st.body->add_argument(jump, 0, 3, b.take());
        // The label points at the instruction after the jump, which is the RETURN added below, so
        // nothing is skipped; the jump serves only to reset the depths. The name needs no entry in
        // label_uses_, as it is defined right here.
        labels_.push_back({name, uint32_t(st.body->instructions.size()), st.number, uint8_t(st.label_block_depth),
                           uint8_t(st.label_loop_depth), st.file, at.line, at.column, st.label_sequence++});
    }
    InstructionModel& ins = add_instruction(st, 77);
    int count = 0;
    for (const auto& [e, t] : values) {
        ++count;
        // The banks are those of a call moved down by one, because RETURN has no label in argument
        // 0: ints use 0 to 15, floats 16 to 31, texts 32 to 47. return 5, 1.5, "a" gives the ids
        // 0, 17 and 34.
        if (e->type == VType::Text) st.body->add_argument(ins, uint8_t(31 + count), e->has_float ? 4 : 3, emit(*e));
        else if (e->type == VType::Float) st.body->add_argument(ins, uint8_t(15 + count), 2, emit(*e));
        else st.body->add_argument(ins, uint8_t(count - 1), e->has_float ? 2 : 1, emit(*e));
    }
    ins.param_count = uint8_t(count);
}

// Handles `target op= value` and also receives what statement() could not place, so the first
// checks exist for a helpful message. Type errors are found before the instruction is added.
void Assembler::assignment_statement(Parser& p, ScriptState& st) {
    const Token& at = p.peek();
    if (at.kind != Tok::Ident && !at.is("@") && !at.is("$") && !at.is("`") && !at.is("#"))
        p.fail(at, "expected a command, a control statement or an assignment" + Parser::describe(at));
    // A misspelt command such as WAITT time=5 would otherwise be reported as an unknown variable.
    // A word without small letters counts as a command name if no punctuation follows; with an '='
    // behind it, it is still read as a variable.
    if (at.kind == Tok::Ident && p.peek(1).kind != Tok::Punct) {
        bool upper = true;
        for (char c : at.text)
            if (c >= 'a' && c <= 'z') upper = false;
        if (upper) p.fail(at, "unknown command " + at.text);
    }
    ExprPtr target = p.variable_ref(true);
    const Token& opt = p.next();
    const int op = parse_operator(opt);
    if (op < 0) p.fail(opt, "expected an assignment operator (= += -= *= /= %= &= |= ^=)" + Parser::describe(opt));
    ExprPtr value = p.expression();
    // Texts can be set or appended to, which are the operator codes 0 and 1. Raw bytes pass both
    // type checks, because what they yield is not known.
    if (target->type == VType::Text) {
        if (op > 1) p.fail(opt, "a text variable takes only = and +=");
        if (value->type == VType::Int || value->type == VType::Float)
            p.fail(at, "a number cannot be stored into a text variable; convert it with str()");
    } else if (value->type == VType::Text) {
        p.fail(at, "a text cannot be stored into a number variable; convert it with num()");
    }
    InstructionModel& ins = add_instruction(st, 54);
    // The assignment operator is stored in the target's record, not in the value's. The target is
    // written with evaluation type 1 whatever its own type is, since its code names a variable
    // rather than giving a value.
    st.body->add_argument(ins, 0, 1, emit(*target), uint8_t(op));
    uint8_t et;
    // The evaluation type follows the value: 3 or 4 for text, 1 or 2 for numbers, with the higher
    // one of each pair when a float takes part. For raw bytes the target's type makes the choice
    // between text and number.
    if (target->type == VType::Text || value->type == VType::Text) et = value->has_float ? 4 : 3;
    else et = value->has_float ? 2 : 1;
    st.body->add_argument(ins, 1, et, emit(*value));
    p.expect_end_of_statement();
}

// Compiles a command with named arguments, `NAME arg=value, ...`, optionally followed by
// attributes after ';'. cmd is null for a RESERVED_ opcode; then arguments can be given by number
// only and all count as numbers.
void Assembler::command_statement(Parser& p, ScriptState& st, const CatalogCommand* cmd, uint8_t opcode) {
    const size_t k = st.body->instructions.size();
    add_instruction(st, opcode);
    std::set<int> given;
    const std::string cname = cmd ? cmd->asm_name : "RESERVED_" + std::to_string(opcode);
    int highest_param = 0;
    while (!p.at_end_of_statement()) {
        const Token& at = p.peek();
        int id = -1;
        if (p.accept("#")) {
            const Token& n = p.next();
            if (n.kind != Tok::Int || n.ival < 0 || n.ival > 255) p.fail(n, "an argument id is a number 0-255");
            id = int(n.ival);
        } else if (at.kind == Tok::Ident) {
            p.next();
            // The id is the argument's position in the catalogue entry, which is why the
            // declaration can be fetched from args by id below. An id beyond the catalogue is
            // allowed with '#' and has no declaration.
            id = cmd ? cmd->find_argument(at.text) : -1;
            if (id < 0) p.fail(at, cname + " has no argument '" + at.text + "'");
        } else {
            p.fail(at, "expected an argument name" + Parser::describe(at));
        }
        const CatalogArgument* decl = (cmd && size_t(id) < cmd->args.size()) ? &cmd->args[size_t(id)] : nullptr;
        // Compared by id, so naming an argument once by its name and once by its number is caught
        // as well.
        if (!given.insert(id).second) p.fail(at, "argument '" + (decl ? decl->name : "#" + std::to_string(id)) + "' given twice");
        int eval_override = -1;
        if (p.accept(":")) eval_override = parse_eval_override(p);
        const Token& opt = p.next();
        const int op = parse_operator(opt);
        if (op < 0) p.fail(opt, "expected '=' or an assignment operator after the argument name");
        InstructionModel& ins = st.body->instructions[k];
        // Without a declaration the argument is treated as a number, so a computed text has to be
        // converted there.
        const uint8_t kind = decl ? decl->kind : kArgNumber;
        const Token& vt = p.peek();
        // <length, offset>: a record given field by field.
        if (vt.is("<")) {
            p.next();
            const Token& l = p.next();
            p.expect(",");
            const Token& o = p.next();
            p.expect(">");
            if (l.kind != Tok::Int || o.kind != Tok::Int || l.ival < 0 || o.ival < 0 || l.ival > 0xFFFFFFFFll ||
                o.ival > 0xFFFFFFFFll)
                p.fail(l, "<length, offset> takes two unsigned 32-bit numbers");
            // Only the record is stored, with no code attached to it: length and offset stay
            // exactly as written. Without an override the evaluation type is 0.
            ArgumentRecord r;
            r.id = uint8_t(id);
            r.eval_type = uint8_t(eval_override < 0 ? 0 : eval_override);
            r.op = uint8_t(op);
            r.length = uint32_t(l.ival);
            r.offset = uint32_t(o.ival);
            ins.args.push_back(r);
        } else if (decl && decl->is_jump_target) {
            uint32_t target = 0;
            if (vt.kind == Tok::Int) {
                p.next();
                if (vt.ival < 0 || vt.ival > 0xFFFFFFFFll) p.fail(vt, "an instruction index is 0 or more");
                target = uint32_t(vt.ival);
            } else if (vt.kind == Tok::Ident) {
                p.next();
                // args.size() is the index that the record pushed below will get, so it has to be
                // read before the push. The label is resolved when the script ends and must lie in
                // this script; local and global names are both accepted.
                st.fixups.push_back({k, ins.args.size(), vt.text, vt.line, vt.column});
            } else {
                p.fail(vt, "a target is a label name or an instruction index");
            }
            ArgumentRecord r;
            r.id = uint8_t(id);
            r.eval_type = uint8_t(eval_override < 0 ? 0 : eval_override);
            r.op = uint8_t(op);
            r.length = target;
            ins.args.push_back(r);
        } else if (opcode == 106 && id == 0 && (vt.kind == Tok::Text || vt.kind == Tok::Raw)) {
            // Message text is stored as its bytes with the terminating NUL.
            p.next();
            std::vector<uint8_t> bytes;
            if (vt.kind == Tok::Text) {
                bytes.assign(vt.text.begin(), vt.text.end());
                bytes.push_back(0);
            } else {
                // Raw bytes are taken as they are, without an added NUL, so they must bring their
                // own terminator if the message needs one.
                bytes = vt.raw;
            }
            st.body->add_argument(ins, uint8_t(id), uint8_t(eval_override < 0 ? 0 : eval_override), bytes, uint8_t(op));
        } else if ((opcode == 43 || opcode == 44) && id == 0 && (vt.kind == Tok::Ident)) {
            label_argument(p, st, ins, uint8_t(id), uint8_t(eval_override < 0 ? 3 : eval_override));
            // label_argument() adds the record without an operator, so the one written in the
            // script is put in afterwards; the new record is the last one.
            st.body->instructions[k].args.back().op = uint8_t(op);
        } else {
            // str and num start a conversion, not a variable, although they are identifiers too.
            const bool starts_reference = (vt.kind == Tok::Ident && vt.text != "str" && vt.text != "num") ||
                                          vt.is("@") || vt.is("$") || vt.is("`") || vt.is("#");
            // An argument that the command writes to takes a bare name as a reference, with no '&'
            // needed. Since variable_ref() reads a single reference, a target like `x + 1` stops
            // at the '+' and is reported as an error. A value that does not start like a reference
            // is read as an ordinary expression.
            ExprPtr e = decl && decl->is_target && starts_reference ? p.variable_ref(true) : p.expression();
            uint8_t et;
            if (kind == kArgText) {
                if (e->type == VType::Int || e->type == VType::Float)
                    p.fail(vt, "argument '" + decl->name + "' of " + cname + " is a text; convert numbers with str()");
                et = e->has_float ? 4 : 3;
            } else if (kind == kArgNumber) {
                // A text is refused only when it is computed or literal; a text variable may be
                // named, and is then passed with a number evaluation type.
                if (e->type == VType::Text && !is_reference(*e))
                    p.fail(vt, "argument '" + (decl ? decl->name : "#" + std::to_string(id)) + "' of " + cname +
                                   " is a number; convert texts with num()");
                et = e->has_float ? 2 : 1;
            } else {
                // Any other kind of argument takes numbers as well as texts, so the expression
                // itself decides the evaluation type.
                et = e->type == VType::Text ? (e->has_float ? 4 : 3) : e->has_float ? 2 : 1;
            }
            if (e->type == VType::Any && eval_override < 0)
                p.fail(vt, "raw bytes need an evaluation type: write name:i=, name:f=, name:ti= or name:tf=");
            // An explicit type wins over the derived one, but the type checks above have already
            // been applied.
            if (eval_override >= 0) et = uint8_t(eval_override);
            st.body->add_argument(ins, uint8_t(id), et, emit(*e), uint8_t(op));
        }
        // Parameter count of calls and returns follows the highest parameter given.
        if (opcode == 44 && id >= 1 && id <= 48) highest_param = std::max(highest_param, (id - 1) % 16 + 1);
        // Undoes the banks of return_statement(): text id 34 is 34 % 16 + 1 = the third value. The
        // call line above does the same with ids that start at 1, where 34 is the second
        // parameter. The maximum is used because arguments can be given in any order and with
        // gaps.
        if (opcode == 77 && id <= 47) highest_param = std::max(highest_param, id % 16 + 1);
        // A comma at the very end is accepted, since the loop condition then finds the end of the
        // statement.
        if (!p.accept(",")) break;
    }
    InstructionModel& ins = st.body->instructions[k];
    ins.param_count = uint8_t(highest_param);
    // Attributes: ; params=N, byte3=N
    if (p.accept(";")) {
        for (;;) {
            const Token& a = p.next();
            p.expect("=");
            const Token& v = p.next();
            if (v.kind != Tok::Int || v.ival < 0 || v.ival > 255) p.fail(v, "attribute values are 0-255");
            if (a.is_ident("params")) {
                // Replaces the count derived from the arguments, so a parameter count can be
                // stored that does not match them.
                ins.param_count = uint8_t(v.ival);
            } else if (a.is_ident("byte3")) {
                ins.unread = uint8_t(v.ival);
            } else {
                p.fail(a, "unknown attribute (params, byte3)");
            }
            if (!p.accept(",")) break;
        }
    }
    // Ids run from 0 to 255 without repeats, so only a command that uses the full set of 256 goes
    // over the limit.
    if (ins.args.size() > 255) p.fail(p.peek(), "an instruction has at most 255 arguments");
    p.expect_end_of_statement();
}

// Compiles one script into its body in the model. The returned flag covers this script, while
// run() goes by errors_, which error() sets along the way.
bool Assembler::assemble_script(const ScriptEntry& s) {
    std::string text;
    if (!in_.read_script(s.path, text)) {
        error(in_.project_name, s.line, s.column, "cannot read script " + s.path);
        return false;
    }
    std::vector<Token> toks;
    asmtext::LexError le;
    if (!asmtext::tokenize(text, toks, le)) {
        error(s.path, le.line, le.column, le.message);
        return false;
    }
    // Bodies are filed under the script's number, which need not be its position in the project;
    // the loader finds a script by the same number.
    ScriptBodyModel& body = model_.bodies[s.number];
    ScriptState st;
    st.body = &body;
    st.number = uint16_t(s.number);
    st.file = s.path;
    Parser p(toks, vars_);
    bool ok = true;
    while (p.peek().kind != Tok::End) {
        try {
            statement(p, st);
        } catch (const CompileError& e) {
            error(s.path, e.line, e.column, e.message);
            ok = false;
            // Go on with the next line so that one run shows several errors.
            while (p.peek().kind != Tok::Newline && p.peek().kind != Tok::End) p.next();
            if (p.peek().kind == Tok::Newline) p.next();
        }
    }
    // Constructs still open at the end of the file have targets that were never patched. The
    // message names the line where each one was opened.
    for (const Construct& c : st.constructs) {
        const char* what = c.kind == Construct::If ? "if" : c.kind == Construct::While ? "while" : "loop";
        error(s.path, c.line, 1, std::string(what) + " without end");
        ok = false;
    }
    // Scripts are assembled one after another and have different numbers, so the labels from here
    // to the end of the list belong to this script. Without a label so far this is the list's
    // size, where the first exported one will go.
    const size_t first_label = std::find_if(labels_.begin(), labels_.end(),
                                            [&](const LabelDef& l) { return l.script == st.number; }) -
                               labels_.begin();
    // Only local labels that a jump or call names are exported; those used just as instruction
    // indices stay out of the label file.
    for (const auto& [local, use] : st.exported_locals) {
        auto it = st.local_labels.find(local);
        if (it == st.local_labels.end()) {
            error(s.path, use.line, use.column, "no label " + local + " in this script");
            ok = false;
            continue;
        }
        bool taken = use.name_sjis.size() > 255;
        if (taken) error(s.path, use.line, use.column, "the exported name of " + local + " is over 255 bytes");
        for (const LabelDef& l : labels_)
            if (l.name_sjis == use.name_sjis) {
                error(s.path, use.line, use.column,
                      "local label " + local + " is exported as \"" + cp932_to_utf8(use.name_sjis) +
                          "\", which " + l.file + ":" + std::to_string(l.line) + " already defines");
                ok = false;
                taken = true;
            }
        if (taken) continue;
        const LocalLabel& d = it->second;
        // The instruction and the depths come from the definition, the line and column from the
        // first use. The sequence is that of the definition, so with A, .skip and B in the source
        // the list is first A, B, .skip and is put right by the sort below.
        labels_.push_back({use.name_sjis, d.instruction, st.number, d.block_depth, d.loop_depth, st.file, use.line,
                           use.column, d.sequence});
    }
    // This script's labels in the order they were defined.
    std::stable_sort(labels_.begin() + std::ptrdiff_t(std::min(first_label, labels_.size())), labels_.end(),
                     [](const LabelDef& a, const LabelDef& b) { return a.sequence < b.sequence; });
    for (const Fixup& f : st.fixups) {
        uint32_t target = 0;
        // A local label is looked up before a global one. Both maps are complete by now, which is
        // what allows jumps to labels further down the script.
        if (auto it = st.local_labels.find(f.label); it != st.local_labels.end()) target = it->second.instruction;
        else if (auto g = st.global_labels_here.find(f.label); g != st.global_labels_here.end()) target = g->second;
        else {
            error(s.path, f.line, f.column, "no label " + f.label + " in this script");
            ok = false;
            continue;
        }
        // Fills in the record that was stored with length 0; the indices are valid because
        // instructions and records are only appended.
        body.instructions[f.instruction].args[f.record].length = target;
    }
    if (body.instructions.size() > 0x0FFFFFFF) {
        error(s.path, 0, 0, "too many instructions");
        ok = false;
    }
    return ok;
}

// --- project file ----------------------------------------------------------------

int64_t int_value(Parser& p) {
    // The minus is a token of its own here and has to be read separately; no expressions are
    // allowed in these settings.
    const Token& t = p.peek();
    bool neg = false;
    if (t.is("-")) {
        p.next();
        neg = true;
    }
    const Token& n = p.next();
    if (n.kind != Tok::Int) p.fail(n, "expected a whole number");
    // Unsigned negation, as in unary(), so that the smallest 64-bit integer can be written.
    return neg ? int64_t(0 - uint64_t(n.ival)) : n.ival;
}

// Both limits are included. Callers choose them to fit the field they store into, so the casts
// around this call lose nothing. The error points at the first token, the minus sign if there is
// one.
int64_t int_in(Parser& p, int64_t lo, int64_t hi) {
    const Token& t = p.peek();
    const int64_t v = int_value(p);
    if (v < lo || v > hi) p.fail(t, "value must lie in " + std::to_string(lo) + ".." + std::to_string(hi));
    return v;
}

// Returns the token's bytes in code page 932, so length limits on the result count bytes rather
// than characters.
std::string text_value(Parser& p) {
    const Token& t = p.next();
    if (t.kind != Tok::Text) p.fail(t, "expected a text in quotes");
    return t.text;
}

// Reads the whole project file even after errors and reports them together; the result is false if
// any occurred, and no script is then assembled.
bool Assembler::parse_project() {
    std::vector<Token> toks;
    asmtext::LexError le;
    if (!asmtext::tokenize(in_.project_text, toks, le)) {
        error(in_.project_name, le.line, le.column, le.message);
        return false;
    }
    // Keys default to the identity: script key number k reads key index k.
    for (int k = 0; k < 256; ++k) model_.commands.key_table[size_t(k)] = uint8_t(k);
    Parser p(toks, vars_);
    while (p.peek().kind != Tok::End) {
        try {
            project_statement(p);
        } catch (const CompileError& e) {
            error(in_.project_name, e.line, e.column, e.message);
            while (p.peek().kind != Tok::Newline && p.peek().kind != Tok::End) p.next();
            if (p.peek().kind == Tok::Newline) p.next();
        }
    }
    for (const OwnerUse& o : script_scope_owners_) {
        // An owner given by number could not be checked on its own line, since the script might
        // have been listed later.
        bool listed = std::any_of(scripts_.begin(), scripts_.end(), [&](const ScriptEntry& s) { return s.number == o.owner; });
        if (!listed)
            error(in_.project_name, o.line, o.column,
                  "variable " + o.variable + " has scope 2 but its owner " + std::to_string(o.owner) +
                      " is not a script of the project");
    }
    return !errors_;
}

// Handles one setting per line. Lines may stand in any order, except that a script must be listed
// before a variable names it as owner by path, and a variable must be declared before another's
// initial text uses it.
void Assembler::project_statement(Parser& p) {
    const Token& t = p.next();
    if (t.kind == Tok::Newline) return;
    if (t.kind != Tok::Ident) p.fail(t, "expected a project setting");
    ConfigModel& c = model_.config;
    const std::string& w = t.text;
    if (w == "title") {
        c.title = text_value(p);
        if (c.title.size() > 128) p.fail(t, "the title has at most 128 bytes");
    } else if (w == "screen") {
        c.screen_width = int32_t(int_in(p, 0, 8192));
        p.expect(",");
        c.screen_height = int32_t(int_in(p, 0, 8192));
        // Zero is allowed just for both at once: 0, 0 passes, while 640, 0 fails because its
        // height is below 16.
        if ((c.screen_width || c.screen_height) &&
            (c.screen_width < 128 || c.screen_height < 16))
            p.fail(t, "the screen is 128..8192 wide and 16..8192 high, or 0, 0 for the desktop size");
    } else if (w == "show_on_first_frame") {
        c.show_on_first_frame = uint32_t(int_in(p, 0, 0xFFFFFFFFll));
    } else if (w == "image_order" || w == "sound_order") {
        const size_t n = w == "image_order" ? 8 : 4;
        std::vector<uint8_t> v;
        for (;;) {
            v.push_back(uint8_t(int_in(p, 0, 255)));
            if (!p.accept(",")) break;
        }
        if (v.size() > n) p.fail(t, w + " has at most " + std::to_string(n) + " entries");
        // Missing entries are filled with 0, so the copy below covers the whole array of 8 or 4
        // and leaves no earlier values in it.
        v.resize(n, 0);
        if (n == 8) std::copy(v.begin(), v.end(), c.image_ext_order.begin());
        else std::copy(v.begin(), v.end(), c.sound_ext_order.begin());
    } else if (w == "frame_thread") {
        c.frame_thread_mode = uint32_t(int_in(p, 0, 1));
    } else if (w == "debug") {
        c.debug_mode = uint32_t(int_in(p, 0, 0xFFFFFFFFll));
    } else if (w == "sound") {
        c.sound_enabled = uint32_t(int_in(p, 0, 0xFFFFFFFFll));
    } else if (w == "window_options") {
        c.window_option_1 = uint32_t(int_in(p, 0, 0xFFFFFFFFll));
        p.expect(",");
        c.window_option_2 = uint32_t(int_in(p, 0, 0xFFFFFFFFll));
    } else if (w == "stored_values") {
        for (int k = 0; k < 3; ++k) {
            if (k) p.expect(",");
            c.stored_values[size_t(k)] = uint32_t(int_in(p, 0, 0xFFFFFFFFll));
        }
    } else if (w == "table_count") {
        model_.var_table.count = uint32_t(int_in(p, 0, 0xFFFFFFFFll));
    } else if (w == "highest_variable") {
        // Checked against the declared numbers in run(), as variables may still follow this line.
        highest_override_ = int_in(p, 999, 65535);
    } else if (w == "message") {
        const int64_t n = int_in(p, INT32_MIN, INT32_MAX);
        p.expect(",");
        const std::string text = text_value(p);
        // A quoted text can contain a NUL through an escape or raw character, but the text would
        // end there for a reader that expects a terminated string.
        if (text.find('\0') != std::string::npos) p.fail(t, "a message cannot hold a NUL byte");
        project_messages_.push_back({int32_t(n), text});
    } else if (w == "default_messages") {
        const Token& v = p.next();
        if (v.is_ident("on")) default_messages_ = true;
        else if (v.is_ident("off")) default_messages_ = false;
        else p.fail(v, "default_messages takes on or off");
    } else if (w == "key") {
        const int64_t k = int_in(p, 0, 255);
        p.expect(",");
        model_.commands.key_table[size_t(k)] = uint8_t(int_in(p, 0, 255));
    } else if (w == "errno") {
        const int64_t k = int_in(p, 0, 36);
        p.expect(",");
        const std::string text = text_value(p);
        if (text.find('\0') != std::string::npos) p.fail(t, "an errno text cannot hold a NUL byte");
        // Replaces the catalogue's text, which run() has put in place before the project is read.
        model_.commands.errno_texts[size_t(k)] = text;
    } else if (w == "script") {
        const Token& pt = p.peek();
        const std::string path_sjis = text_value(p);
        // The UTF-8 form is used to open the file and in messages; the code page form goes into
        // the script list.
        const std::string path = cp932_to_utf8(path_sjis);
        ScriptListRecord rec;
        // The default number is the count of scripts listed so far, so plain lines are numbered 0,
        // 1, 2 and on. A line with an explicit number can take one that a later default would use,
        // which the check below reports.
        rec.number = uint32_t(model_.scripts.scripts.size());
        std::string name = path_sjis;
        // The list stores paths with backslashes, while the project may use '/'. A name given with
        // the `name` attribute replaces the result and is kept exactly as written.
        slash_to_backslash(name);
        rec.name = name;
        while (!p.at_end_of_statement()) {
            const Token& a = p.next();
            if (a.is_ident("value")) rec.value = uint32_t(int_in(p, 0, 0xFFFFFFFFll));
            else if (a.is_ident("number")) rec.number = uint32_t(int_in(p, 0, 65535));
            else if (a.is_ident("name")) rec.name = text_value(p);
            else p.fail(a, "unknown script attribute (value, number, name)");
        }
        for (const auto& s : scripts_)
            if (s.number == rec.number) p.fail(pt, "script number " + std::to_string(rec.number) + " used twice");
        scripts_.push_back({path, rec.number, pt.line, pt.column});
        model_.scripts.scripts.push_back(rec);
    } else if (w == "int" || w == "float" || w == "text") {
        VariableDefRecord rec;
        rec.type = w == "int" ? 1 : w == "float" ? 2 : 3;
        const Token& nt = p.next();
        if (nt.kind != Tok::Ident) p.fail(nt, "expected a variable name");
        if (vars_.count(nt.text)) p.fail(nt, "variable " + nt.text + " declared twice");
        // These words have a meaning at the start of a statement or in an expression, so a
        // variable of that name could not be reached.
        static const std::set<std::string> reserved = {"if",   "elif", "else",   "end",   "while", "loop", "break",
                                                       "continue", "jump", "call", "return", "label", "str",  "num"};
        if (reserved.count(nt.text) || find_catalog_command(nt.text) || nt.text.rfind("RESERVED_", 0) == 0)
            p.fail(nt, nt.text + " is a word of the language and cannot be a variable name");
        if (p.accept("[")) {
            for (;;) {
                rec.dims.push_back(uint32_t(int_in(p, 1, 4000000)));
                if (!p.accept(",")) break;
            }
            p.expect("]");
            if (rec.dims.size() > 8) p.fail(nt, "at most 8 dimensions");
            uint64_t count = 1;
            for (uint32_t d : rec.dims) count *= d;
            if (count > 4000000) p.fail(nt, "an array holds at most 4,000,000 elements");
        }
        if (p.accept("=")) {
            if (rec.type == 1) rec.int_value = int_value(p);
            else if (rec.type == 2) {
                const Token& v = p.peek();
                // The sign is taken off first and applied after the number is read. A whole number
                // is accepted for a float too.
                bool neg = p.accept("-");
                const Token& n = p.next();
                if (n.kind == Tok::Float) rec.float_value = n.fval;
                else if (n.kind == Tok::Int) rec.float_value = double(n.ival);
                else p.fail(v, "expected a number");
                if (neg) rec.float_value = -rec.float_value;
            } else {
                const Token& v = p.peek();
                // The initial text is an expression evaluated when the
                // variable is created.
                ExprPtr e = p.expression();
                // The expression can use variables declared on earlier lines but not the one being
                // declared, which is not registered until the end of this branch.
                if (e->type != VType::Text && e->type != VType::Any) p.fail(v, "a text variable starts with a text");
                rec.text_code = emit(*e);
            }
        } else if (rec.type == 3) {
            // A text variable without an initial value still needs code to run when it is created;
            // this code gives an empty text.
            ExprBuilder b;
            b.push_text("");
            rec.text_code = b.take();
        }
        bool numbered = false;
        while (!p.at_end_of_statement()) {
            const Token& a = p.next();
            if (a.is_ident("scope")) rec.scope = int8_t(int_in(p, -128, 127));
            else if (a.is_ident("kind")) rec.sub_kind = uint8_t(int_in(p, 0, 255));
            else if (a.is_ident("owner")) {
                const Token& o = p.peek();
                if (o.kind == Tok::Text) {
                    p.next();
                    // An owner named by path is compared in code page 932, the encoding of the
                    // quoted text, and must be written with the same separators as on the script
                    // line.
                    bool found = false;
                    for (const auto& s : scripts_)
                        if (utf8_to_cp932(s.path) == o.text) rec.owner = uint16_t(s.number), found = true;
                    if (!found) p.fail(o, "owner script must be listed (script \"...\") before the variable");
                } else
                    rec.owner = uint16_t(int_in(p, 0, 65535));
            } else if (a.is_ident("number")) {
                // Numbers below 1000 belong to the system variables.
                rec.number = uint16_t(int_in(p, 1000, 65535));
                numbered = true;
            } else
                p.fail(a, "unknown variable attribute (scope, kind, owner, number)");
        }
        if (!numbered) {
            // Takes the highest number so far plus one and does not fill gaps: after 1000 and 1005
            // the next is 1006. Numbers thus depend on the order of the declarations.
            int next = 1000;
            for (const auto& [n, v] : vars_) next = std::max(next, int(v.number) + 1);
            if (next > 65535) p.fail(nt, "no variable number left");
            rec.number = uint16_t(next);
        }
        for (const auto& [n, v] : vars_)
            if (v.number == rec.number) p.fail(nt, "variable number " + std::to_string(rec.number) + " used twice");
        // Registered after all checks, so a declaration with an error leaves the name unknown and
        // uses up no number.
        vars_[nt.text] = VarInfo{rec.number, rec.type, int(rec.dims.size())};
        // A variable of script scope belongs to a script that must exist;
        // checked once every script line has been read.
        if (rec.scope == 2) script_scope_owners_.push_back({nt.text, rec.owner, nt.line, nt.column});
        model_.variables.records.push_back(rec);
    } else {
        p.fail(t, "unknown project setting '" + w + "'");
    }
    p.expect_end_of_statement();
}

// Runs the stages in the order they depend on each other and stops after a stage with errors,
// because the next one would report consequences of the same mistakes. out is written in the last
// step alone.
bool Assembler::run(CompiledSetModel& out) {
    model_.commands.commands = catalog_command_decls();
    // The catalogue's defaults come before parse_project(), whose errno lines overwrite single
    // texts.
    model_.commands.errno_texts = catalog_errno_texts();
    if (!parse_project()) return false;
    // The message file: the default texts, then the project's own.
    if (default_messages_) model_.messages.messages = default_message_records();
    for (const auto& pm : project_messages_) {
        auto& list = model_.messages.messages;
        // With the defaults on, a project message replaces the record of the same number, and a
        // later line for that number replaces an earlier one. With the defaults off, each line is
        // appended as it comes.
        auto it = std::find_if(list.begin(), list.end(), [&](const MessageRecord& r) { return r.number == pm.number; });
        if (it != list.end() && default_messages_) it->text = pm.text;
        else list.push_back(pm);
    }
    if (model_.messages.messages.size() > 256) {
        error(in_.project_name, 0, 0, "the message file holds at most 256 messages");
        return false;
    }
    if (scripts_.empty()) {
        error(in_.project_name, 0, 0, "the project names no script (script \"main.qzs\")");
        return false;
    }
    // The result is ignored on purpose of showing more: all scripts are assembled even if one
    // fails, and errors_ is looked at afterwards.
    for (const auto& s : scripts_) assemble_script(s);
    if (errors_) return false;
    // Constant label names must name a label of some script.
    std::set<std::string> names;
    // Holds global labels, exported local ones and those made for returns, so constant names can
    // be checked against the whole project. Names are compared byte by byte in code page 932.
    for (const auto& l : labels_) names.insert(l.name_sjis);
    for (const auto& u : label_uses_)
        if (!names.count(u.name_sjis)) error(u.file, u.line, u.column, "unknown label " + cp932_to_utf8(u.name_sjis));
    // Looked for in all scripts, not in the first one alone.
    if (!names.count("SYSTEM_START"))
        error(in_.project_name, 0, 0, "no label SYSTEM_START: the main task starts there");
    if (errors_) return false;
    for (const auto& l : labels_) {
        LabelRecord r;
        r.name = l.name_sjis;
        r.instruction = l.instruction;
        r.script_no = l.script;
        r.block_depth = l.block_depth;
        r.loop_depth = l.loop_depth;
        model_.labels.labels.push_back(r);
    }
    // Called once all labels are in the list, as it prepares the list as a whole for the label
    // file.
    finalize_labels(model_.labels);
    // 999 is the last system number and the result when no variable is declared. An explicit
    // highest_variable can raise the value but not go below a declared number.
    int64_t highest = 999;
    for (const auto& r : model_.variables.records) highest = std::max<int64_t>(highest, r.number);
    if (highest_override_ >= 0) {
        if (highest_override_ < highest) {
            error(in_.project_name, 0, 0, "highest_variable is below a declared variable number");
            return false;
        }
        highest = highest_override_;
    }
    model_.var_table.highest_variable = uint32_t(highest);
    out = std::move(model_);
    return true;
}

}  // namespace

// Reads the project file at once and the scripts later, when the assembler asks for them. Binary
// mode keeps the bytes as they are, so line ends and Japanese text reach the lexer unchanged.
AsmInput asm_input_from_file(const std::filesystem::path& project_file, bool* ok) {
    AsmInput in;
    in.project_name = project_file.string();
    std::ifstream f(project_file, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    // A file that could not be opened leaves the stream in a failed state, and the project text is
    // then empty. ok may be null if the caller does not want to know.
    if (ok) *ok = bool(f);
    in.project_text = ss.str();
    const auto folder = project_file.parent_path();
    // The folder is captured by value because the function object is used after this call has
    // returned. Script paths are relative to the project file's folder, not to the working
    // directory.
    in.read_script = [folder](const std::string& path, std::string& text) {
        std::ifstream s(folder / std::filesystem::path(path), std::ios::binary);
        if (!s) return false;
        std::stringstream buf;
        buf << s.rdbuf();
        text = buf.str();
        return true;
    };
    return in;
}

// The same interface without files. The map's keys must be the script paths exactly as the project
// writes them, in UTF-8; a path that is not in the map counts as an unreadable script.
AsmInput asm_input_from_memory(std::string project_text, std::map<std::string, std::string> scripts,
                               std::string project_name) {
    AsmInput in;
    in.project_name = std::move(project_name);
    in.project_text = std::move(project_text);
    // The function object owns the map through this pointer, so the texts live as long as it does,
    // and copying the input does not copy them.
    auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(scripts));
    in.read_script = [shared](const std::string& path, std::string& text) {
        const auto it = shared->find(path);
        if (it == shared->end()) return false;
        text = it->second;
        return true;
    };
    return in;
}

// Uses a fresh Assembler for each call, so calls do not affect one another. Messages are appended
// to diagnostics without clearing it, and out keeps its previous content when the result is false.
bool assemble_project(const AsmInput& input, CompiledSetModel& out, std::vector<AsmDiagnostic>& diagnostics) {
    Assembler a(input, diagnostics);
    return a.run(out);
}

}  // namespace qz
