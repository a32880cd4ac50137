// The cached form of expressions against the general evaluator. Random
// expressions, well formed and damaged, are evaluated both ways through
// every entry point; value, text, failure flag, the evaluator's facts, the
// error reports and the quit flag must agree. A few cases pin down the
// cached form's own decisions (falling back when a variable changes).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/report.h"
#include "base/runtime_state.h"
#include "format/qbn_writer.h"
#include "script/evaluator.h"
#include "script/evaluator_cached.h"
#include "script/task.h"
#include "script/variables.h"
#include "support/test_support.h"

namespace qz {
namespace {

// Variables of the fixture.
constexpr int kInt = 1000, kInt2 = 1001, kFloat = 1004, kFloat2 = 1005, kText = 1006, kText2 = 1007;
// kNever lies inside the table, but SetUp does not create it. It stands for a missing variable
// until the second test creates it as an array.
constexpr int kIntArray = 1008, kFloatArray = 1009, kGrid = 1010, kTextArray = 1011, kNever = 1012;

// All that an evaluation can show to its caller, copied out so that two runs can be compared after
// the shared evaluator has moved on.
struct Outcome {
    bool text = false;
    int64_t i = 0;
    // The double is kept as its bits: with ==, a NaN would differ from itself and -0.0 would equal
    // 0.0.
    uint64_t f_bits = 0;
    std::string s;
    EvaluatorFacts facts;
    std::vector<std::string> reports;
    bool quit = false;
};

// Flattens a report into one string, such as 107010@(5,'x',), so that lists of reports compare
// with == and print readably on failure. The @ marks a report with a location.
std::string describe(const ErrorReport& r) {
    std::string out = std::to_string(r.number) + (r.with_location ? "@" : "") + "(";
    for (const ReportArg& a : r.args) out += (a.kind == ReportArg::Kind::Int ? std::to_string(a.i) : "'" + a.s + "'") + ",";
    return out + ")";
}

// Each comparison goes through run() twice, once per evaluator, from the same seeded facts. The
// variables, the task and the evaluator are shared, so an expression is compared within one
// unchanged state.
class CachedExpressionTest : public ::testing::Test {
protected:
    void SetUp() override {
        VariableStore& s = variable_store();
        set_variable_access(&s);
        // The table is emptied and sized first; the variables created below, numbered 1000 to
        // 1011, have to fit into it.
        s.reset(1100);
        InitialValue zero;
        create(kInt, VarType::Int, {}, 41);
        create(kInt2, VarType::Int, {}, -9);
        create(kFloat, VarType::Float, {}, 0, 2.75);
        // Far outside the range of int64_t, so every conversion of this variable to an integer is
        // an edge case.
        create(kFloat2, VarType::Float, {}, 0, -1e300);
        create(kText, VarType::Text, {}, 0, 0, "ab\x82\xa0");
        // Longer than the 4095-byte text limit, so reading this variable already tests the cut.
        create(kText2, VarType::Text, {}, 0, 0, std::string(5000, '7'));
        create(kIntArray, VarType::Int, {5}, 3);
        create(kFloatArray, VarType::Float, {3}, 0, 0.5);
        create(kGrid, VarType::Int, {3, 4}, 2);
        create(kTextArray, VarType::Text, {3}, 0, 0, "12.5");
        // Every element gets its own value, -2, 1000001, 2000004 and so on, so reading the wrong
        // element shows up in the result.
        for (int64_t k = 0; k < 5; ++k) s.store_int(kIntArray, k, k * 1000003 - 2);
        // The grid is stored row by row: element [1][2] is number 1*4+2 = 6 and holds -6.
        for (int64_t k = 0; k < 12; ++k) s.store_int(kGrid, k, -k);
        // Together with the initial "12.5" in element 0, the array now holds a decimal, a
        // hexadecimal and a malformed number for conversions from text.
        s.store_text(kTextArray, 1, "0x1F");
        s.store_text(kTextArray, 2, "12a");
        // A task two calls deep, with call values, locals and a loop.
        task.call_depth = 1;
        CallFrame& f = task.frame(1);
        // Three values are counted, but in_given marks the third as not given although in_int
        // stores a 7 for it.
        f.in_count = 3;
        f.in_int = {5, -6, 7};
        f.in_float = {1.5, -2.5};
        f.in_text = {"x", "yz"};
        f.in_given = {1, 1, 0};
        f.out_int = {8};
        f.out_float = {0.25};
        f.out_text = {"out"};
        task.local_int[0] = 99;
        task.local_float[1] = 3.5;
        task.local_text[0] = "local";
        task.loop_depth = 1;
        task.loop_stack[0].iteration = 4;
        scheduler_state().current_task = &task;
        runtime_state().quit_requested.store(false);
    }
    // The task is a member of the fixture, so the scheduler must not keep its address. The two
    // evaluator switches are global and would otherwise reach later tests if one stopped early.
    void TearDown() override {
        scheduler_state().current_task = nullptr;
        set_variable_access(nullptr);
        runtime_state().quit_requested.store(false);
        Evaluator& ev = evaluator();
        ev.reference_only = 0;
        ev.variables_blocked = 0;
    }
    // Tests also call this on an existing number to change its type or shape. The assertion leaves
    // only this helper, so it has to return void and the caller carries on after a failure.
    void create(int n, VarType t, std::vector<int64_t> dims, int64_t i = 0, double f = 0.0, std::string s = {}) {
        InitialValue v;
        v.i = i;
        v.f = f;
        v.text = std::move(s);
        ASSERT_EQ(variable_store().create(n, t, dims, v), 0);
    }

    // Puts the evaluator's facts into one state before each evaluation, so
    // that facts an evaluation leaves alone compare too.
    static void seed_facts() {
        Evaluator& ev = evaluator();
        // 4242 lies above the numbers created here. Its survival is used elsewhere as the sign
        // that the evaluator was not touched.
        ev.last_var = 4242;
        ev.last_element = 77;
        ev.last_prefix = 2;
        ev.is_target = 1;
        ev.cannot_resolve = 1;
        ev.failed = true;
        ev.subscript_count = 3;
        // Slots get 5, 16, 27 and so on, so a subscript written into the wrong slot, or a slot
        // cleared needlessly, is visible.
        for (size_t j = 0; j < ev.subscripts.size(); ++j) ev.subscripts[j] = int64_t(j) * 11 + 5;
    }

    // The order matters: run() uses the value as an index into its table of CachedEntry kinds.
    enum class Entry { Int, Float, FloatAll, Text };

    // Evaluates the code once, through the general evaluator or through decoding and the cached
    // form, and gathers the outcome. Facts and quit flag are set back first, so nothing from an
    // earlier run can leak into the comparison.
    Outcome run(const std::vector<uint8_t>& code, Entry entry, uint8_t type, bool cached) {
        seed_facts();
        runtime_state().quit_requested.store(false);
        // The capture has to exist before decoding and evaluation, so that reports from either
        // step are collected.
        test::ReportCapture capture;
        Outcome o;
        Evaluator& ev = evaluator();
        char buf[kEvalTextBufferSize];
        if (cached) {
            static const CachedEntry kinds[] = {CachedEntry::Int, CachedEntry::Float, CachedEntry::FloatAll,
                                                CachedEntry::Text};
            // Entry kind and type byte are fixed at decoding; the calls below receive only the
            // decoded form.
            const CachedExpr e = decode_cached_expression(code.data(), uint32_t(code.size()), type, kinds[int(entry)]);
            // Decoding alone changes nothing.
            EXPECT_EQ(ev.last_var, 4242);
            switch (entry) {
            case Entry::Int: o.i = cached_as_int(e); break;
            // Both float kinds share one call here because decoding has already told them apart.
            // The general side needs two functions.
            case Entry::Float:
            case Entry::FloatAll: {
                const double d = cached_as_float(e);
                std::memcpy(&o.f_bits, &d, 8);
                break;
            }
            // The returned length sets the size of the string, so the comparison does not depend
            // on a terminating zero in the buffer.
            case Entry::Text: o.s.assign(buf, cached_as_text(e, buf)); break;
            }
        } else {
            switch (entry) {
            case Entry::Int: o.i = ev.as_int(code.data(), code.size(), type); break;
            case Entry::Float: {
                const double d = ev.as_float(code.data(), code.size(), type);
                std::memcpy(&o.f_bits, &d, 8);
                break;
            }
            case Entry::FloatAll: {
                // This entry takes no type byte, which is why expect_same_everywhere tries it just
                // once.
                const double d = ev.float_entry(code.data(), code.size());
                std::memcpy(&o.f_bits, &d, 8);
                break;
            }
            case Entry::Text: o.s.assign(buf, ev.as_text(code.data(), code.size(), type, buf)); break;
            }
        }
        // Copies only the facts part of the evaluator. This must happen before the next run, which
        // seeds them anew.
        o.facts = static_cast<const EvaluatorFacts&>(ev);
        for (const ErrorReport& r : capture.reports) o.reports.push_back(describe(r));
        o.quit = runtime_state().quit_requested.load();
        return o;
    }

    // The general evaluator supplies the expected outcome and the cached form is held against it.
    // There are no hand-written results, so a mistake common to both goes unnoticed here.
    void expect_same(const std::vector<uint8_t>& code, Entry entry, uint8_t type, const std::string& what) {
        const Outcome g = run(code, entry, type, false);
        const Outcome c = run(code, entry, type, true);
        const std::string where = what + " entry " + std::to_string(int(entry)) + " type " + std::to_string(type);
        EXPECT_EQ(c.i, g.i) << where;
        EXPECT_EQ(c.f_bits, g.f_bits) << where;
        EXPECT_EQ(c.s, g.s) << where;
        EXPECT_EQ(c.reports, g.reports) << where;
        EXPECT_EQ(c.quit, g.quit) << where;
        EXPECT_EQ(c.facts.last_var, g.facts.last_var) << where;
        EXPECT_EQ(c.facts.last_element, g.facts.last_element) << where;
        EXPECT_EQ(c.facts.last_prefix, g.facts.last_prefix) << where;
        EXPECT_EQ(c.facts.is_target, g.facts.is_target) << where;
        EXPECT_EQ(c.facts.cannot_resolve, g.facts.cannot_resolve) << where;
        EXPECT_EQ(c.facts.failed, g.facts.failed) << where;
        EXPECT_EQ(c.facts.subscript_count, g.facts.subscript_count) << where;
        // The whole array is compared, including slots beyond subscript_count, where the seeded
        // values have to survive in the same way.
        EXPECT_EQ(c.facts.subscripts, g.facts.subscripts) << where;
    }

    // Integer and float entries run with all four type bytes, the text entry with 3 and 4, and the
    // untyped float entry once: 11 comparisons, or 22 evaluations, per expression.
    void expect_same_everywhere(const std::vector<uint8_t>& code, const std::string& what) {
        for (uint8_t type = 1; type <= 4; ++type) {
            expect_same(code, Entry::Int, type, what);
            expect_same(code, Entry::Float, type, what);
        }
        expect_same(code, Entry::FloatAll, 2, what);
        expect_same(code, Entry::Text, 3, what);
        expect_same(code, Entry::Text, 4, what);
    }

    Task task;
};

// Two digits and a space per byte, so 0x56 gives "56 ". A failing random expression can be rebuilt
// from the message.
std::string hex(const std::vector<uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
        s += ' ';
    }
    return s;
}

// Random expressions in the shapes scripts have, and beside them ones
// nobody compiles.
class Generator {
public:
    // One seed gives one sequence of picks, so adding or removing a pick changes every later
    // expression. Where two picks stand in one argument list their order is up to the compiler, so
    // expressions may differ between compilers.
    explicit Generator(uint32_t seed) : rng_(seed) {}

    std::vector<uint8_t> expression() {
        ExprBuilder b;
        // Six in ten expressions are numbers, three in ten texts and one in ten loose sequences.
        // One in eight of them all is then damaged.
        const int kind = pick(10);
        if (kind < 6) number(b, 3);
        else if (kind < 9) text(b, 3);
        else {
            // Loose sequences: several values, stray operators.
            for (int n = pick(4) + 1; n > 0; --n) {
                if (pick(2)) number(b, 2);
                else text(b, 2);
                // An operator follows one value in three, so it may find too few operands, and
                // values may be left over at the end.
                if (pick(3) == 0) b.op(binary_op());
            }
        }
        std::vector<uint8_t> code = b.take();
        if (pick(8) == 0) damage(code);
        return code;
    }

private:
    // Gives 0 to n - 1. n must be above zero because of the remainder, so callers that pass a size
    // check for empty first.
    int pick(int n) { return int(rng_() % uint32_t(n)); }
    char binary_op() {
        static const char ops[] = "+-*/%=!<>SZ&|AO^";
        // The 16 matches the number of operator characters and keeps the terminating zero of the
        // literal out of reach.
        return ops[pick(16)];
    }
    int64_t integer() {
        // Values at the edges of number formats: 2^32 and 2^32 + 1 look like 0 and 1 in their low
        // 32 bits, and 2^53 + 1 is the first positive integer a double cannot hold.
        static const int64_t v[] = {0, 1, -1, 2, 3, 4, 5, 7, -7, 127, 128, -129, 32767, 40000, 2147483647,
                                    int64_t(1) << 32, (int64_t(1) << 32) + 1, int64_t(1) << 53,
                                    (int64_t(1) << 53) + 1, std::numeric_limits<int64_t>::min(),
                                    std::numeric_limits<int64_t>::max()};
        // Each draw has 32 bits, so the difference takes either sign and cannot overflow 64 bits.
        if (pick(4) == 0) return int64_t(rng_()) - int64_t(rng_());
        return v[pick(int(sizeof v / sizeof v[0]))];
    }
    double real() {
        // 9.3e18 lies just above the int64_t maximum of about 9.22e18, so it and its negative do
        // not fit an integer. Infinity and NaN have no integer value at all.
        static const double v[] = {0.0, -0.0, 0.5, -2.9, 2.9, 3.0, 1e300, -1e300, 1e-300, 9.3e18, -9.3e18,
                                   std::numeric_limits<double>::infinity(), std::nan("")};
        if (pick(3) == 0) return double(int32_t(rng_())) / 7.0;
        return v[pick(int(sizeof v / sizeof v[0]))];
    }
    std::string some_text() {
        static const char* v[] = {"", "a", "abc", "12", "-3", "12.5", "0x1F", "0xg", "0x", "12a", "\\n",
                                  "a\\b", "\x82\xa0\x82\xa2", "\x82\\", "\"", "'"};
        // Lengths from 0 to 4199, so some of these texts pass the 4095-byte limit on their own.
        if (pick(10) == 0) return std::string(size_t(pick(4200)), char('0' + pick(10)));
        return v[pick(int(sizeof v / sizeof v[0]))];
    }
    // The literal begins with a zero byte, one of the three choices, so it can only be indexed and
    // not used as a C string. A digit from 0 to 7 right after \0 would become part of the escape.
    char prefix() { return "\0`#"[pick(3)]; }

    void subscript(ExprBuilder& b, int depth) {
        const int k = pick(8);
        if (k < 5) {
            // Gives -1 to 3: always one below range, and 3 is one past the end for the dimensions
            // of size three.
            b.push_int(k - 1);
        } else if (k == 5) {
            // The low 32 bits are 0, so code that narrows the subscript too early would find
            // element 0 instead of an error.
            b.push_int(int64_t(1) << 32);
        } else if (k == 6) {
            // A variable plus or minus a constant.
            b.push_var(uint16_t(pick(2) ? kInt : kInt2), prefix());
            b.push_int(pick(2) ? integer() : pick(3));
            b.op(pick(2) ? '+' : '-');
        } else {
            // The smaller depth ends the recursion: at depth 0 or below number() picks only from
            // its four plain values.
            number(b, depth - 1);
        }
    }
    // The caller decides how many subscripts stand between begin and end, so the count can
    // deliberately disagree with the array's dimensions.
    void element(ExprBuilder& b, int var, int depth, int subs) {
        b.begin_element(uint16_t(var), prefix());
        for (int j = 0; j < subs; ++j) subscript(b, depth);
        b.end_element();
    }

    // Operands are appended before their operator, so 5 times 2 is built as 5, 2, '*'. Each nested
    // call lowers the depth, and without depth left only cases 0 to 3 can be picked.
    void number(ExprBuilder& b, int depth) {
        const int k = depth <= 0 ? pick(4) : pick(14);
        switch (k) {
        case 0: b.push_int(integer()); break;
        case 1: b.push_float(real()); break;
        case 2: {
            // Numbers below 1000 are not created by the fixture, and kNever is missing from the
            // table's created variables, so failed lookups are compared as well.
            static const int vars[] = {kInt, kInt2, kFloat, kFloat2, kNever, 49, 10, 11, 48, 101, 119, 136, 0, 700};
            b.push_var(uint16_t(vars[pick(int(sizeof vars / sizeof vars[0]))]), prefix());
            break;
        }
        case 3: b.target_var(uint16_t(pick(2) ? kInt : kFloat), prefix()); break;
        case 4: {
            static const int arrays[] = {kIntArray, kFloatArray, kGrid, kInt, kNever, 53, 54, 56, 57, 58, 60, 61, 62, 0};
            const int var = arrays[pick(int(sizeof arrays / sizeof arrays[0]))];
            // The grid gets two subscripts, or one in one case out of six. Other variables mostly
            // get one, now and then none or two. kInt is in the list although it is no array.
            element(b, var, depth, var == kGrid ? 2 - (pick(6) == 0) : 1 + (pick(8) == 0) - (pick(8) == 0));
            break;
        }
        case 5:
        case 6:
        case 7:
            number(b, depth - 1);
            number(b, depth - 1);
            b.op(binary_op());
            break;
        case 8:
            number(b, depth - 1);
            b.op('R');
            break;
        case 9:
            text(b, depth - 1);
            b.op('i');
            break;
        case 10:
            text(b, depth - 1);
            text(b, depth - 1);
            b.op(pick(2) ? '=' : '!');
            break;
        case 11:
            number(b, depth - 1);
            b.op(',');
            break;
        case 12:
            // A text where a number is expected.
            text(b, depth - 1);
            number(b, depth - 1);
            b.op(binary_op());
            break;
        default:
            number(b, depth - 1);
            // A text as the second operand beside a number; case 12 covers the opposite order.
            text(b, depth - 1);
            b.op('+');
            break;
        }
    }

    // Appends an expression meant to give a text. Without depth left only a literal or a plain
    // text variable can be picked, which ends the recursion shared with number().
    void text(ExprBuilder& b, int depth) {
        const int k = depth <= 0 ? pick(2) : pick(8);
        switch (k) {
        case 0: b.push_text(some_text()); break;
        case 1: b.push_var(uint16_t(pick(2) ? kText : kText2), prefix()); break;
        case 2: {
            static const int arrays[] = {kTextArray, 55, 59, 63, 120, 12};
            element(b, arrays[pick(6)], depth, 1);
            break;
        }
        case 3:
            number(b, depth - 1);
            b.op('s');
            break;
        case 4:
        case 5:
            text(b, depth - 1);
            text(b, depth - 1);
            b.op('+');
            break;
        case 6: {
            static const int vars[] = {118, 96, 121, 14};
            b.push_var(uint16_t(vars[pick(4)]));
            break;
        }
        default:
            // Long joins that reach the 4095-byte limit.
            b.push_text(std::string(size_t(2000 + pick(200)), 'x'));
            b.push_var(uint16_t(kText2));
            b.op('+');
            break;
        }
    }

    void damage(std::vector<uint8_t>& code) {
        switch (pick(5)) {
        case 0:
            // The new size is 0 to size - 1, so at least one byte is lost and the cut may fall
            // inside a record.
            if (!code.empty()) code.resize(size_t(pick(int(code.size()))));
            break;
        case 1:
            // One flipped bit may hit an operator, a length or a value, so later records can be
            // read from the wrong place.
            if (!code.empty()) code[size_t(pick(int(code.size())))] ^= uint8_t(1 << pick(8));
            break;
        case 2: {
            const uint8_t op = uint8_t(rng_());
            code.push_back(op);
            // The length, 0 to 3 with its low byte first, is true to what follows, so here the
            // operator and its data are the random part.
            const uint16_t len = uint16_t(pick(4));
            code.push_back(uint8_t(len));
            code.push_back(0);
            for (int j = 0; j < len; ++j) code.push_back(uint8_t(rng_()));
            break;
        }
        case 3: {
            const uint8_t end[] = {')', 0, 0};
            // The record goes in at any byte offset, so it can split another record as well as
            // stand between two.
            code.insert(code.begin() + (code.empty() ? 0 : pick(int(code.size()))), end, end + 3);
            break;
        }
        default: {
            // A record with three data bytes, the last two being 1008 with the low byte first,
            // 0xF0 and 0x03. It is appended at the end, so nothing follows it.
            const uint8_t v[] = {'V', 3, 0, 0, uint8_t(kIntArray & 0xFF), uint8_t(kIntArray >> 8)};
            code.insert(code.end(), v, v + 6);
            break;
        }
        }
    }

    std::mt19937 rng_;
};

TEST_F(CachedExpressionTest, RandomExpressionsMatchTheGeneralEvaluator) {
    const char* env = std::getenv("QZ_CACHED_SEEDS");
    // The environment value is both the number of rounds and the base of the seed: 20000 gives
    // 20000 rounds with seed 158380000. Without it the run is always the same 6000 rounds.
    const int rounds = env ? std::atoi(env) : 6000;
    Generator gen(env ? uint32_t(std::atoi(env)) * 7919u : 20240611u);
    for (int n = 0; n < rounds; ++n) {
        const std::vector<uint8_t> code = gen.expression();
        expect_same_everywhere(code, "#" + std::to_string(n) + " [" + hex(code) + "]");
        // Stops at the first expression that differs, as its index and bytes are already in the
        // message.
        if (HasFailure()) break;
    }
}

TEST_F(CachedExpressionTest, SwitchesAndChangedVariablesGoTheGeneralWay) {
    Generator gen(77);
    std::vector<std::vector<uint8_t>> codes;
    // All codes are collected before any is decoded. Decoding gets pointers into these vectors, so
    // the list must not change while the decoded forms are in use.
    for (int n = 0; n < 400; ++n) codes.push_back(gen.expression());
    // Decoded while the variables are as in SetUp, evaluated after some of
    // them changed type or shape.
    std::vector<CachedExpr> decoded;
    for (const auto& c : codes) decoded.push_back(decode_cached_expression(c.data(), uint32_t(c.size()), 1, CachedEntry::Int));
    // Each change upsets a different assumption: an integer becomes a float, one dimension becomes
    // two, a float becomes a text, and a missing variable appears.
    create(kInt, VarType::Float, {}, 0, -7.5);
    create(kIntArray, VarType::Int, {2, 2}, 6);
    create(kFloat, VarType::Text, {}, 0, 0, "now a text");
    create(kNever, VarType::Int, {3}, 1);
    for (size_t n = 0; n < codes.size(); ++n) {
        const Outcome g = run(codes[n], Entry::Int, 1, false);
        // The preparation is repeated by hand because run() would decode again, now with the
        // changed variables, and the old decoded form would go untested.
        seed_facts();
        runtime_state().quit_requested.store(false);
        test::ReportCapture capture;
        const int64_t v = cached_as_int(decoded[n]);
        EXPECT_EQ(v, g.i) << hex(codes[n]);
        EXPECT_EQ(static_cast<const EvaluatorFacts&>(evaluator()).last_var, g.facts.last_var) << hex(codes[n]);
        // Only the number of reports is compared here, not their contents.
        EXPECT_EQ(capture.reports.size(), g.reports.size()) << hex(codes[n]);
    }
    // With reference_only set (a declaration evaluating its name) the cached
    // form stands aside.
    evaluator().reference_only = 1;
    // Here decoding as well as evaluation happens while the flag is set.
    for (int n = 0; n < 100; ++n) expect_same(codes[size_t(n)], Entry::Int, 1, "reference_only");
    evaluator().reference_only = 0;
}

TEST_F(CachedExpressionTest, TheCommonShapesAreCachedAndPure) {
    struct Case {
        const char* name;
        ExprBuilder code;
        CachedShape shape;
    };
    std::vector<Case> cases;
    // Both operands are constants, so the product is expected to be worked out at decoding and no
    // operator to remain.
    cases.push_back({"constant", ExprBuilder().push_int(5).push_int(2).op('*'), kShapeConst});
    cases.push_back({"variable", ExprBuilder().push_var(kInt), kShapeLeaf});
    cases.push_back({"variable op constant", ExprBuilder().push_var(kInt).push_int(7).op('%'), kShapeBinary});
    cases.push_back({"element op variable",
                     ExprBuilder().begin_element(kIntArray).push_var(kInt2).end_element().push_var(kInt).op('+'),
                     kShapeBinary});
    cases.push_back({"call values", ExprBuilder().begin_element(53).push_int(1).end_element().begin_element(53).push_int(2).end_element().op('+'),
                     kShapeBinary});
    // Two operators over three operands no longer fit the binary shape.
    cases.push_back({"float tree", ExprBuilder().push_var(kFloat).push_float(1.5).op('*').push_float(0.5).op('+'),
                     kShapeTree3});
    cases.push_back({"text join", ExprBuilder().push_text("a").push_var(kText).op('+'), kShapeOps});
    // SetUp leaves -9 in kInt2, which is no valid subscript. With 2 the element case reads 2000004
    // and the pure evaluation can succeed.
    variable_store().store_int(kInt2, 0, 2);
    for (Case& c : cases) {
        const std::vector<uint8_t>& code = c.code.bytes();
        // A text join has no number to offer, so it is decoded for the text entry; the other
        // shapes use the integer entry.
        const CachedExpr e =
            decode_cached_expression(code.data(), uint32_t(code.size()), 1,
                                     c.shape == kShapeOps ? CachedEntry::Text : CachedEntry::Int);
        EXPECT_EQ(e.shape, c.shape) << c.name;
        seed_facts();
        CachedScratch s;
        CachedCell v;
        char buf[kEvalTextBufferSize];
        size_t n = 0;
        // A pure evaluation leaves the evaluator untouched.
        if (c.shape == kShapeOps) EXPECT_TRUE(cached_text(e, buf, n, s)) << c.name;
        else EXPECT_TRUE(cached_number(e, v, s)) << c.name;
        // The seeded number is still there, so the result came from the cached form alone and not
        // from falling back to the general evaluator.
        EXPECT_EQ(evaluator().last_var, 4242) << c.name;
        expect_same_everywhere(code, c.name);
    }
}

}  // namespace
}  // namespace qz
