// Whole programs run with the cached form and without it. Random statement
// sequences (assignments of every type and operator, array elements, if
// blocks, while loops with break and continue, counted loops, calls with
// parameters and results, array re-declarations that change a variable
// under the cached form's feet, subscripts out of range) are assembled,
// loaded through the real loader and run by the scheduler both ways; the
// variables, the task tree, the evaluator's facts and every error report
// with its place must agree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "asm/asm_assembler.h"
#include "base/json_writer.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "format/qbn_writer.h"
#include "script/cached_body.h"
#include "script/evaluator.h"
#include "script/scheduler.h"
#include "script/variables.h"
#include "support/script_fixture.h"

namespace qz {
namespace {

const char* kDeclarations = R"(script "main.qzs"
script "other.qzs"
highest_variable 1999
int a = 3
int b = -2
int c = 0
int i1 = 0
int i2 = 0
int i3 = 0
int j1 = 0
int j2 = 0
int j3 = 0
float f = 1.5
float g = 0
text t = "ab"
text u = ""
int arr[5] = 1
float farr[3] = 0.5
int grid[3, 4] = 2
text tarr[3] = "x"
int grid2[2, 3] = 5
)";

// Random programs in the script language.
class ProgramGenerator {
public:
    explicit ProgramGenerator(uint32_t seed) : rng_(seed) {}

    std::string program() {
        out_.clear();
        loops_ = 0;
        out_ += "SYSTEM_START:\n";
        // One program in three is mostly loops that the loop programs run
        // (a fatal error ends a program early, and the others reach their
        // loops less often).
        if (pick(3) == 0)
            for (int n = pick(3) + 2; n > 0; --n) program_loop(1, 9);
        for (int n = pick(8) + 3; n > 0; --n) statement(1);
        out_ += "    WAIT frames=1\n";
        for (int n = pick(4) + 1; n > 0; --n) statement(1);
        out_ += "    WAIT frames=100000\n";
        out_ += "SUB:\n";
        in_sub_ = true;
        for (int n = pick(3); n > 0; --n) statement(1);
        in_sub_ = false;
        out_ += "    return @in_int[1] * 2 + @in_int[2], @in_float[3] / 2.0, @in_text[4] + \"!\"\n";
        // Routines that start with their return: integers only, without a
        // value, one whose subscript may be out of range (the call fails
        // half-way), and one that calls itself until the depth limit.
        out_ += "ADD2:\n    return @in_int[1] + @in_int[2]\n";
        out_ += "NOVAL:\n    return\n";
        out_ += "BAD:\n    return arr[@in_int[1]] + 1, @in_int[2]\n";
        // Returns over an element outside the array and inside it: the
        // first call is made and its return fails.
        out_ += "BADG:\n    return arr[5] + @in_int[1]\n";
        out_ += "GOODG:\n    return arr[4] * @in_int[1] + a\n";
        // Routines with assignments before their return; the element
        // target may lie outside the array (the routine stops half-way).
        out_ += "WORK:\n    b = @in_int[1] * @in_int[2]\n    c += b % 5\n    arr[i1] += 1\n    return b + c\n";
        out_ += "WORK2:\n    f = @in_int[1] * 0.5\n    g += f\n    return a + @in_int[2], b\n";
        // Returns from inside an if block and a loop (a jump to the
        // routine's depths first).
        out_ += "PICK:\n    if @in_int[1] > 2\n        loop 2\n            if @loop_index == 2\n"
                "                return 1\n            end\n        end\n        return 2\n    end\n    return 0\n";
        out_ += "DEEP:\n    c += 1\n    if @in_int[1] > 0\n        call DEEP(@in_int[1] - 1) -> b\n    end\n"
                "    return c\n";
        // Float values beside integers: a value past the count (0.0), an
        // integer value read where a float was passed (what the frame held
        // before), and a routine calling itself with floats.
        out_ += "FMIX:\n    return @in_float[1] * @in_float[2], @in_int[3] + 1, @in_float[4]\n";
        out_ += "FWORK:\n    g = @in_float[1] * 2.0\n    f -= g\n    return g - @in_float[2], @in_int[1]\n";
        out_ += "FREC:\n    if @in_float[1] > 1.0\n        call FREC(@in_float[1] * 0.5, @in_int[2] + 1) -> g, b\n"
                "        return g + 0.25, b\n    end\n    return @in_float[1], @in_int[2]\n";
        return out_;
    }

    // The routine of the second script, called across scripts.
    static std::string other() {
        return "OTHER:\n    return @in_int[1] - @in_int[2], @in_text[3]\n"
               "OTHER2:\n    return @in_int[1] * @in_int[2] - i2\n";
    }

private:
    int pick(int n) { return int(rng_() % uint32_t(n)); }
    void line(int depth, const std::string& s) { out_ += std::string(size_t(depth) * 4, ' ') + s + "\n"; }

    std::string subscript(int limit, int depth) {
        // Mostly inside, now and then outside (107010) or negative.
        const int k = pick(14);
        if (k == 0) return std::to_string(limit + pick(3));
        if (k == 1) return "-1";
        if (k < 7) return std::to_string(pick(limit));
        // A variable: the loop counters run 0, 1, 2 ... (inside or not).
        static const char* v[] = {"i1", "i2", "i3", "c"};
        if (k >= 12) return v[pick(4)];
        // A variable plus or minus a constant.
        if (k == 11) return std::string(v[pick(4)]) + (pick(2) ? " + " : " - ") + std::to_string(pick(3));
        if (depth <= 0) return std::to_string(pick(limit));
        return "(" + int_expr(depth - 1) + ") % " + std::to_string(limit);
    }

    std::string int_expr(int depth) {
        const int k = depth <= 0 ? pick(4) : pick(13);
        static const char* ops[] = {"+", "-", "*", "/", "%", "&", "|", "^", "==", "!=", "<", ">", "<=", ">=", "&&", "||"};
        switch (k) {
        case 0: return std::to_string(pick(21) - 10);
        case 1: { static const char* v[] = {"a", "b", "c", "i1", "i2"}; return v[pick(5)]; }
        case 2: return "arr[" + subscript(5, depth) + "]";
        case 3: return in_sub_ ? "@in_int[" + std::to_string(pick(3) + 1) + "]" : "@out_int[1]";
        case 4: return "grid[" + subscript(3, depth) + ", " + subscript(4, depth) + "]";
        case 5: return "@loop_index";
        case 6: return "-" + int_expr(depth - 1);
        case 7: return "!" + int_expr(depth - 1);
        case 8: return "num(str(" + int_expr(depth - 1) + "))";
        case 9: return "9223372036854775807";
        default: return "(" + int_expr(depth - 1) + " " + ops[pick(16)] + " " + int_expr(depth - 1) + ")";
        }
    }

    // Two to four leaves of either kind under operations, now and then
    // negated.
    std::string long_expr(bool floats) {
        static const char* ops[] = {"+", "-", "*", "/", "%", "&", "|", "^", "==", "!=", "<", ">", "<=", ">=", "&&", "||"};
        std::string e = floats && pick(2) ? float_expr(0) : int_expr(0);
        for (int n = pick(3) + 1; n > 0; --n) {
            const std::string leaf = floats && pick(2) ? float_expr(0) : int_expr(0);
            const char* op = ops[pick(floats ? 4 : 16)];
            e = pick(2) ? "(" + e + " " + op + " " + leaf + ")" : "(" + leaf + " " + op + " " + e + ")";
            if (pick(6) == 0) e = "-" + e;
        }
        return e;
    }

    // Integer variables and constants only under one to four operations,
    // now and then negated.
    std::string pure_expr() {
        static const char* ops[] = {"+", "-", "*", "/", "%", "&", "|", "^", "==", "!=", "<", ">", "<=", ">=", "&&", "||"};
        static const char* v[] = {"a", "b", "c", "i1", "i2", "0", "-3", "7", "1", "9223372036854775807", "-(5)"};
        std::string e = v[pick(11)];
        for (int n = pick(4) + 1; n > 0; --n) {
            const char* op = ops[pick(16)];
            e = pick(2) ? "(" + e + " " + op + " " + v[pick(11)] + ")" : "(" + std::string(v[pick(11)]) + " " + op + " " + e + ")";
            if (pick(8) == 0) e = "-" + e;
        }
        return e;
    }

    std::string float_expr(int depth) {
        const int k = depth <= 0 ? pick(3) : pick(8);
        static const char* ops[] = {"+", "-", "*", "/"};
        switch (k) {
        case 0: return std::to_string(pick(200) - 100) + ".25";
        case 1: return pick(2) ? "f" : "g";
        case 2: return "farr[" + subscript(3, depth) + "]";
        case 3: return "@out_float[2]";
        case 4: return int_expr(depth - 1) + " * 1.5";
        default: return "(" + float_expr(depth - 1) + " " + ops[pick(4)] + " " + float_expr(depth - 1) + ")";
        }
    }

    std::string text_expr(int depth) {
        const int k = depth <= 0 ? pick(3) : pick(7);
        switch (k) {
        case 0: { static const char* v[] = {"\"\"", "\"q\"", "\"0123456789abcdef\"", "\"\\\\n\"", "\"あい\""}; return v[pick(5)]; }
        case 1: return pick(2) ? "t" : "u";
        case 2: return "tarr[" + subscript(3, depth) + "]";
        case 3: return "str(" + int_expr(depth - 1) + ")";
        case 4: return "str(" + float_expr(depth - 1) + ")";
        default: return text_expr(depth - 1) + " + " + text_expr(depth - 1);
        }
    }

    void statement(int depth) {
        const int k = depth > 3 ? pick(6) : pick(18);
        static const char* int_ops[] = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="};
        static const char* float_ops[] = {"=", "+=", "-=", "*=", "/=", "%="};
        switch (k) {
        case 0:
        case 1: {
            static const char* targets[] = {"a", "b", "c"};
            std::string target = pick(3) ? targets[pick(3)] : "arr[" + subscript(5, 1) + "]";
            if (pick(6) == 0) target = "grid[" + subscript(3, 1) + ", " + subscript(4, 1) + "]";
            line(depth, target + " " + int_ops[pick(9)] + " " + int_expr(2));
            break;
        }
        case 2: {
            const std::string target = pick(3) ? (pick(2) ? "f" : "g") : "farr[" + subscript(3, 1) + "]";
            line(depth, target + " " + float_ops[pick(6)] + " " + (pick(3) ? float_expr(2) : int_expr(1)));
            break;
        }
        case 3: {
            const std::string target = pick(3) ? (pick(2) ? "t" : "u") : "tarr[" + subscript(3, 1) + "]";
            line(depth, target + (pick(2) ? " = " : " += ") + text_expr(2));
            break;
        }
        case 4:
            if (loops_ > 0) line(depth, std::string("if ") + int_expr(1) + "\n" + std::string(size_t(depth + 1) * 4, ' ') +
                                             (pick(2) ? "break" : "continue") + "\n" +
                                             std::string(size_t(depth) * 4, ' ') + "end");
            else line(depth, "c += 1");
            break;
        case 5:
            if (in_sub_) line(depth, "a += @in_int[" + std::to_string(pick(4) + 1) + "]");
            else call(depth);
            break;
        case 16:
        case 17:
            // Not in the routine, whose loop counter would be the caller's.
            if (in_sub_) line(depth, "c += 1");
            else program_loop(depth, 6);
            break;
        case 6:
        case 7: {
            line(depth, "if " + int_expr(2));
            statements(depth + 1);
            if (pick(2)) {
                line(depth, "elif " + int_expr(2));
                statements(depth + 1);
            }
            if (pick(2)) {
                line(depth, "else");
                statements(depth + 1);
            }
            line(depth, "end");
            break;
        }
        case 8:
        case 9:
        case 10: {
            // A counter per depth keeps every loop finite, also with
            // continue; the routine has its own, so that a call in a loop
            // does not reset the caller's.
            const std::string i = (in_sub_ ? "j" : "i") + std::to_string(depth <= 3 ? depth : 3);
            line(depth, i + " = 0");
            line(depth, "while " + i + " < " + std::to_string(pick(6)) + (pick(3) ? "" : " && " + int_expr(1)));
            line(depth + 1, i + " += 1");
            ++loops_;
            statements(depth + 1);
            --loops_;
            line(depth, "end");
            break;
        }
        case 11:
        case 12:
            line(depth, "loop " + std::to_string(pick(5) - 1 == -1 ? 0 : pick(5)));
            ++loops_;
            // Now and then a body the loop programs run (not in the
            // routine, as for while loops).
            if (!in_sub_ && pick(2)) program_steps(depth + 1);
            else statements(depth + 1);
            --loops_;
            line(depth, "end");
            break;
        case 13:
            line(depth, "DECLARE_INT_ARRAY var=arr[" + std::to_string(pick(6) + 1) + "], value=" + std::to_string(pick(9)));
            break;
        case 14:
            line(depth, pick(2) ? "DECLARE_FLOAT_ARRAY var=a[1], value=2.5" : "DECLARE_INT_ARRAY var=f[2], value=4");
            break;
        default:
            line(depth, "b = " + int_expr(3));
            break;
        }
    }

    // A while loop or a counted loop whose body the loop programs run
    // (assignments, calls, blocks, loops inside).
    void program_loop(int depth, int rounds) {
        ++loops_;
        const std::string counter = "i" + std::to_string(depth <= 3 ? depth : 3);
        const int shape = pick(4);
        if (shape == 0) {
            line(depth, "loop " + std::to_string(pick(rounds)));
            program_steps(depth + 1);
        } else if (shape == 1) {
            // A constant condition, left by a break.
            line(depth, counter + " = 0");
            line(depth, pick(2) ? "while 1" : "while 3");
            line(depth + 1, counter + " += 1");
            line(depth + 1, "if " + counter + " > " + std::to_string(pick(rounds)));
            line(depth + 2, "break");
            line(depth + 1, "end");
            program_steps(depth + 1);
        } else {
            line(depth, counter + " = 0");
            line(depth, "while " + counter + " < " + std::to_string(pick(rounds)) + (pick(3) ? "" : " && " + pure_expr()));
            line(depth + 1, counter + " += 1");
            program_steps(depth + 1);
        }
        --loops_;
        line(depth, "end");
    }

    // The body of a loop the loop programs can run: integer and float
    // assignments of their shapes, if blocks and calls.
    void program_steps(int depth) {
        static const char* int_ops[] = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^="};
        static const char* float_ops[] = {"=", "+=", "-=", "*=", "/=", "%="};
        for (int n = pick(3) + 1; n > 0; --n) {
            switch (pick(13)) {
            case 12:
                // Longer expressions (four to eight leaves, compound
                // conditions) as conditions and values.
                if (pick(3) == 0) {
                    // Only integer variables and constants.
                    line(depth, "if " + pure_expr());
                    line(depth + 1, std::string(pick(2) ? "c" : "b") + " " + int_ops[pick(9)] + " " + pure_expr());
                    line(depth, "elif " + pure_expr() + (pick(2) ? " && " : " || ") + pure_expr());
                    line(depth + 1, std::string(pick(2) ? "c" : "a") + " " + int_ops[pick(4)] + " " + pure_expr());
                    line(depth, "end");
                } else if (pick(2)) {
                    line(depth, "if " + long_expr(false) + (pick(2) ? " && " : " || ") + long_expr(false));
                    line(depth + 1, std::string(pick(2) ? "c" : "b") + " " + int_ops[pick(4)] + " " + long_expr(false));
                    line(depth, "end");
                } else if (pick(3)) {
                    line(depth, std::string(pick(2) ? "c" : "b") + " " + int_ops[pick(9)] + " " + long_expr(false));
                } else {
                    line(depth, std::string(pick(2) ? "f" : "g") + " " + float_ops[pick(6)] + " " + long_expr(true));
                }
                break;
            case 0: line(depth, std::string(pick(2) ? "c" : "b") + " += " + int_expr(1)); break;
            case 5: {
                // An if block, with an else or without, around assignments.
                line(depth, "if " + int_expr(1));
                line(depth + 1, std::string(pick(2) ? "c" : "b") + " " + int_ops[pick(4)] + " " + int_expr(1));
                if (pick(2)) {
                    line(depth, "else");
                    line(depth + 1, "arr[" + subscript(5, 0) + "] " + int_ops[pick(4)] + " " + int_expr(1));
                }
                line(depth, "end");
                break;
            }
            case 4: {
                // An element from an element, alone or with one operation.
                static const char* bin[] = {"+", "-", "*", "/", "%", "&", "|", "<"};
                std::string value = "arr[" + subscript(5, 0) + "]";
                if (pick(3)) {
                    static const char* others[] = {"b", "i1", "@out_int[1]", "@local_int[2]"};
                    const std::string other = pick(2) ? std::to_string(pick(9) - 2) : std::string(others[pick(4)]);
                    value = pick(2) ? value + " " + bin[pick(8)] + " " + other : other + " " + bin[pick(8)] + " " + value;
                }
                line(depth, "arr[" + subscript(5, 0) + "] " + int_ops[pick(4)] + " " + value);
                break;
            }
            case 1: {
                // Every operator, on variables and elements (of one and of
                // two dimensions).
                std::string target = pick(3) ? (pick(2) ? "c" : "b") : "arr[" + subscript(5, 1) + "]";
                if (pick(5) == 0) target = "grid[" + subscript(3, 0) + ", " + subscript(4, 0) + "]";
                line(depth, target + " " + int_ops[pick(9)] + " " + int_expr(1));
                break;
            }
            case 2: {
                const std::string target = pick(3) ? (pick(2) ? "f" : "g") : "farr[" + subscript(3, 1) + "]";
                line(depth, target + " " + float_ops[pick(6)] + " " + (pick(3) ? float_expr(1) : int_expr(1)));
                break;
            }
            case 3:
                // The counted loop's iteration number, alone or in an operation.
                line(depth, std::string(pick(2) ? "c" : "b") + " " + int_ops[pick(4)] + " @loop_index" +
                                (pick(2) ? " * " + std::to_string(pick(5)) : ""));
                break;
            case 6:
                // A routine that returns from inside its blocks and loop.
                line(depth, "call PICK(" + int_expr(1) + ") -> b");
                break;
            case 8: {
                // Division and remainder by constants, of negative values
                // too.
                static const char* divisors[] = {"2", "3", "7", "10", "60", "1000", "-3", "1", "0"};
                static const char* vars[] = {"b", "c", "i1"};
                const std::string v = vars[pick(3)];
                const std::string d = divisors[pick(9)];
                const char* op = pick(2) ? " % " : " / ";
                // (Not the loop counter i1: its loop must end.)
                if (pick(3) == 0) line(depth, std::string(pick(2) ? "b" : "c") + " -= 40");
                if (pick(2)) line(depth, std::string(pick(2) ? "c" : "b") + " " + int_ops[pick(4)] + " " + v + op + d);
                else line(depth, "if " + v + op + d + (pick(2) ? " == 1" : " < 0") + "\n" +
                                     std::string(size_t(depth + 1) * 4, ' ') + "c += 1\n" +
                                     std::string(size_t(depth) * 4, ' ') + "end");
                break;
            }
            case 7: {
                // A while loop inside, now and then left by break 2 or
                // continue 2 (each depth has its own counter).
                if (depth > 3) {
                    line(depth, "c += 1");
                    break;
                }
                const std::string i = "i" + std::to_string(depth);
                line(depth, i + " = 0");
                line(depth, "while " + i + " < " + std::to_string(pick(5)));
                line(depth + 1, i + " += 1");
                ++loops_;
                if (depth < 3 && pick(2)) program_steps(depth + 1);
                else line(depth + 1, std::string(pick(2) ? "c" : "b") + " += " + int_expr(1));
                if (pick(4) == 0)
                    line(depth + 1, "if " + int_expr(1) + "\n" + std::string(size_t(depth + 2) * 4, ' ') +
                                        (pick(2) ? "break 2" : "continue 2") + "\n" +
                                        std::string(size_t(depth + 1) * 4, ' ') + "end");
                --loops_;
                line(depth, "end");
                break;
            }
            case 9: {
                // An elif chain, with an else or without.
                line(depth, "if " + int_expr(1));
                line(depth + 1, std::string(pick(2) ? "c" : "b") + " " + int_ops[pick(4)] + " " + int_expr(1));
                for (int e = pick(3) + 1; e > 0; --e) {
                    line(depth, "elif " + int_expr(1));
                    line(depth + 1, std::string(pick(2) ? "c" : "b") + " " + int_ops[pick(4)] + " " + int_expr(1));
                }
                if (pick(2)) {
                    line(depth, "else");
                    line(depth + 1, "c -= 1");
                }
                line(depth, "end");
                break;
            }
            case 10: {
                // break or continue inside one or two if blocks (the while
                // loops' counters go up first, so continue ends too).
                const bool two = pick(2);
                line(depth, "if " + int_expr(1));
                if (two) line(depth + 1, "if " + int_expr(1));
                line(depth + 1 + two, pick(2) ? "break" : "continue");
                if (two) line(depth + 1, "end");
                if (pick(2)) {
                    line(depth, "else");
                    line(depth + 1, "b += 1");
                }
                line(depth, "end");
                break;
            }
            case 11:
                // A counted loop inside.
                if (depth > 3) {
                    line(depth, "c += 2");
                    break;
                }
                line(depth, "loop " + std::to_string(pick(4)));
                ++loops_;
                if (depth < 3 && pick(2)) program_steps(depth + 1);
                else line(depth + 1, std::string(pick(2) ? "c" : "b") + " += @loop_index");
                --loops_;
                line(depth, "end");
                break;
            default: call(depth); break;
            }
        }
    }

    void call(int depth) {
        static const char* float_args[] = {"f", "g", "1.5", "-0.25"};
        switch (pick(12)) {
        case 10:
            line(depth, "call FMIX(" + (pick(3) ? float_expr(1) : long_expr(true)) + ", " + float_args[pick(4)] + ", " + int_expr(1) + ") -> " +
                            (pick(2) ? "f, b, g" : "g, arr[" + subscript(5, 1) + "]"));
            break;
        case 11:
            if (pick(2)) line(depth, "call FWORK(" + std::string(float_args[pick(4)]) + ", " + float_expr(1) + ") -> g, c");
            else line(depth, "call FREC(" + float_expr(1) + ", " + int_expr(1) + ") -> f, b");
            break;
        case 8:
            line(depth, "call WORK(" + int_expr(1) + ", " + int_expr(1) + ") -> " + (pick(2) ? "b" : "c"));
            break;
        case 9:
            if (pick(2)) line(depth, "call WORK2(" + int_expr(1) + ", " + int_expr(1) + ") -> a, c");
            else line(depth, "call PICK(" + int_expr(1) + ") -> b");
            break;
        case 0:
        case 1:
            line(depth, "call SUB(" + int_expr(1) + ", " + int_expr(1) + ", " + float_expr(1) + ", " + text_expr(1) +
                            ") -> a, f, t");
            break;
        case 2:
        case 3: line(depth, "call ADD2(" + int_expr(1) + ", " + int_expr(1) + ") -> " + (pick(2) ? "b" : "arr[" + subscript(5, 1) + "]")); break;
        case 4:
            if (pick(2)) line(depth, "call NOVAL(" + int_expr(1) + ")" + (pick(2) ? " -> c" : ""));
            else line(depth, "call OTHER2(" + int_expr(1) + ", " + int_expr(1) + ") -> c");
            break;
        case 5:
            if (pick(2)) line(depth, "call BAD(" + int_expr(1) + ", " + int_expr(1) + ") -> b, c");
            else line(depth, "call " + std::string(pick(2) ? "BADG" : "GOODG") + "(" + int_expr(1) + ") -> b");
            break;
        case 6: line(depth, "call OTHER(" + int_expr(1) + ", 7, " + text_expr(1) + ") -> a, t"); break;
        default: line(depth, "call DEEP(" + std::to_string(pick(3) ? pick(4) : 70) + ") -> a"); break;
        }
    }

    void statements(int depth) {
        for (int n = pick(4) + 1; n > 0; --n) statement(depth);
    }

    std::mt19937 rng_;
    std::string out_;
    int loops_ = 0;
    bool in_sub_ = false;
};

// Every call frame up to one below each task's depth (the frame its last
// call wrote), with all it holds: calls made by the fast paths and by loop
// programs must leave them exactly as the general handlers do.
void append_frames(const NamedNode* node, std::string& out) {
    for (; node; node = node->next_sibling) {
        if (const Task* t = task_of(node)) {
            out += node->name + ":";
            for (int k = 0; k <= t->call_depth + 1 && k < kMaxCallDepth; ++k) {
                // A frame not made yet reads as an empty one.
                static const CallFrame empty;
                const CallFrame* f = t->call_frames[size_t(k)] ? t->call_frames[size_t(k)].get() : &empty;
                out += " [" + std::to_string(k) + " " + std::to_string(f->caller_block_depth) + " " +
                       std::to_string(f->caller_loop_depth) + " " + std::to_string(f->return_index) + " " +
                       std::to_string(f->return_script) + " " + std::to_string(f->call_line) + " in " +
                       std::to_string(f->in_count) + " out " + std::to_string(f->out_count);
                for (size_t i = 0; i < size_t(kCallValues); ++i)
                    out += " " + std::to_string(f->in_int[i]) + "/" + std::to_string(f->in_float[i]) + "/" +
                           f->in_text[i] + "/" + std::to_string(f->in_given[i]) + "|" + std::to_string(f->out_int[i]) +
                           "/" + std::to_string(f->out_float[i]) + "/" + f->out_text[i] + "/" +
                           std::to_string(f->out_given[i]);
                out += "]";
            }
            out += "\n";
        }
        append_frames(node->first_child, out);
    }
}

struct RunState {
    std::string variables;
    std::string tasks;
    std::string frames;
    std::vector<std::string> reports;
    EvaluatorFacts facts;
    bool quit = false;
};

class CachedPrograms : public ::testing::Test {
protected:
    void TearDown() override {
        set_cached_form_enabled(true);
        set_script_file_reader(nullptr);
        destroy_task_tree();
        reset_script_set();
        testing_support::reset_runtime();
    }

    RunState run(const std::map<std::string, std::vector<uint8_t>>& files, bool cached) {
        testing_support::reset_runtime();
        reset_script_set();
        // Each run starts from the same facts: what the run before left
        // must not stand in for facts this one fails to leave.
        static_cast<EvaluatorFacts&>(evaluator()) = EvaluatorFacts{};
        set_cached_form_enabled(cached);
        RunState out;
        set_error_reporter([&out](const ErrorReport& r) {
            const SchedulerState& st = scheduler_state();
            std::string s = std::to_string(r.number) + " at " + std::to_string(st.current_pc) + "(";
            for (const ReportArg& a : r.args)
                s += (a.kind == ReportArg::Kind::Int ? std::to_string(a.i) : a.s) + ",";
            out.reports.push_back(s + ")");
            if (r.fatal) request_quit_flag();
        });
        install_variable_store();
        testing_support::use_memory_files(files);
        create_task_tree();
        EXPECT_EQ(load_script_set(), 0);
        for (int frame = 0; frame < 3 && !runtime_state().quit_requested.load(); ++frame) {
            ++runtime_state().frame_counter;
            run_frame_passes();
        }
        JsonWriter w(0);
        write_variables_json(w);
        out.variables = w.str();
        out.tasks = task_tree_json();
        append_frames(scheduler_state().task_root, out.frames);
        out.facts = static_cast<const EvaluatorFacts&>(evaluator());
        out.quit = runtime_state().quit_requested.load();
        set_error_reporter(nullptr);
        destroy_task_tree();
        return out;
    }

    // Assembles `main` (with the generator's second script) and runs it
    // with the cached form and without it: everything must agree.
    void expect_alike(const std::string& main, const std::string& other = ProgramGenerator::other()) {
        CompiledSetModel model;
        std::vector<AsmDiagnostic> diags;
        if (!assemble_project(
                asm_input_from_memory(kDeclarations, {{"main.qzs", main}, {"other.qzs", other}}),
                model, diags)) {
            for (const AsmDiagnostic& d : diags) ADD_FAILURE() << d.text() << "\n" << main;
            return;
        }
        std::map<std::string, std::vector<uint8_t>> files;
        for (auto& [name, bytes] : compiled_set_files(model)) files[name] = std::move(bytes);
        const RunState general = run(files, false);
        const RunState cached = run(files, true);
        EXPECT_EQ(cached.variables, general.variables) << main;
        EXPECT_EQ(cached.tasks, general.tasks) << main;
        EXPECT_EQ(cached.frames, general.frames) << main;
        EXPECT_EQ(cached.reports, general.reports) << main;
        EXPECT_EQ(cached.quit, general.quit) << main;
        EXPECT_EQ(cached.facts.last_var, general.facts.last_var) << main;
        EXPECT_EQ(cached.facts.last_element, general.facts.last_element) << main;
        EXPECT_EQ(cached.facts.last_prefix, general.facts.last_prefix) << main;
        EXPECT_EQ(cached.facts.is_target, general.facts.is_target) << main;
        EXPECT_EQ(cached.facts.subscript_count, general.facts.subscript_count) << main;
        EXPECT_EQ(cached.facts.subscripts, general.facts.subscripts) << main;
    }
};

TEST_F(CachedPrograms, RandomProgramsRunAlikeWithAndWithoutTheCachedForm) {
    const char* env = std::getenv("QZ_CACHED_SEEDS");
    const int rounds = env ? std::atoi(env) : 600;
    ProgramGenerator gen(env ? uint32_t(std::atoi(env)) : 4242u);
    int compared = 0;
    for (int n = 0; n < rounds; ++n) {
        expect_alike(gen.program());
        ++compared;
        if (HasFailure()) break;
    }
    EXPECT_EQ(compared, rounds);
}

// Expressions of more than three leaves inside loops: compound conditions
// of while loops and ifs, every integer operation with negations, eight
// leaves and nine (beyond the list form), float values, elements read
// out of range half-way (107010), a grid element, call values, division
// by zero and by -1 at the edge of the range.
TEST_F(CachedPrograms, LongExpressionsInLoopsRunAlike) {
    const char* const bodies[] = {
        "    i1 = 0\n    b = 0\n    while i1 < 40 && b >= 0\n        i1 += 1\n"
        "        if (i1 & 1) == 0 || i1 % 5 == 0\n            b += 2\n        elif i1 > 30 && !(b < 9) || c\n"
        "            c += 1\n        end\n    end\n",
        "    i1 = 0\n    while i1 < 30\n        i1 += 1\n        c = -((i1 - b) / (i1 % 4 + 1)) ^ ((b | 5) & c)\n"
        "        b = (i1 - b) / (i1 % 4 + 1) ^ (b | 5) & -c\n"
        "        a = (b != c) + (i1 <= 7) - (c >= -3) * (a == b)\n    end\n",
        "    i1 = 0\n    while i1 < 30\n        i1 += 1\n        c = -((i1 * 3 - b) / (i1 % 4 + 1)) ^ ((b | 5) & (c + 7))\n"
        "    end\n",
        "    i1 = 0\n    while i1 < 8\n        i1 += 1\n        b = arr[i1 - 1] + arr[2] * 2 - arr[i1] + c\n"
        "        c = arr[i1 - 1] - b * -arr[2] + i1\n    end\n",
        "    i1 = 0\n    while i1 < 12 || g < 0 && i1 < 20\n        i1 += 1\n        f = f * 0.5 + g / 3.0 - i1 * 1.5 + farr[1]\n"
        "        g = -(f - g) * (i1 + 0.25) / (b - 2)\n        b = f * 2 + g - i1 * 3\n"
        "        g = (f % (g + 1.0)) * 0.5 + 2.5 * i1 - g % f\n    end\n",
        "    i1 = 0\n    while i1 < 3\n        i1 += 1\n        i2 = 0\n        while i2 < 4 && i2 + i1 < 6\n"
        "            c = grid[1, i2] * 2 + b - i1 * 3\n            i2 += 1\n            b = c + grid[i1, 2] - i2 + 1\n"
        "        end\n    end\n",
        "    i1 = 0\n    while i1 < 6\n        i1 += 1\n        b = c / (i1 - 3) + (9223372036854775807 * i1) % (i1 - 2)\n"
        "        c = (-9223372036854775807 - 1) / (i1 - 4) + b % (2 - i1)\n        a = a / (0 * i1) + c\n    end\n",
        // Values of two and more operations on variables and constants
        // only, nested either way, with each operator.
        "    i1 = 0\n    b = 5\n    c = -7\n    while i1 < 12\n        i1 += 1\n"
        "        a += i1 - (b - c)\n        b += (i1 * 3) % (c - 1)\n        c -= b / (i1 - 6) - -(5)\n"
        "        a *= 2 - (i1 & 3) * (c && i1 - 3)\n        b = (i1 > 4 && c < 0) + (b || 0) * 10 - c\n"
        "        c = 9223372036854775807 * i1 + c % 5\n        a = (a - b) - (c - i1)\n        b -= i1 ^ 0 == 0 || b\n"
        "    end\n",
        // The same in float arithmetic: negations of a constant and of an
        // operation, % keeping its left value, division by zero, && and ||.
        "    i1 = 0\n    f = 1.5\n    g = -2.25\n    while i1 < 10\n        i1 += 1\n"
        "        f = f * 0.99 + g * 0.01 - -(0.5)\n        g -= -(f - g) / (g * 0.0) + (f < g || g && 0.0)\n"
        "        f *= (g % 2.0 + 1.0) / 4.0 + (g > f && f)\n        g = f - (g - 2.5) + -(g + f)\n    end\n",
        // Conditions in float arithmetic: a while loop's own, an if and an
        // elif; a fraction is false, as its integer part is.
        "    g = 0.0\n    f = 0.0\n    while g < 5.5\n        g += 1.25\n        if g > 2.0 && g < 4.0\n            f += g\n"
        "        elif g * 2.0 >= 9.0 || g - 1.0\n            f -= 1.0\n        end\n        if g * 0.25\n            f *= 2.0\n"
        "        end\n    end\n",
        // A negated zero keeps its sign.
        "    i1 = 0\n    g = 3.0\n    while i1 < 2\n        i1 += 1\n        f = -(g * 0.0)\n    end\n",
    };
    for (const char* body : bodies) expect_alike(std::string("SYSTEM_START:\n") + body + "    WAIT frames=100000\n");
    // Two grid elements in one value (the last one's subscripts are the
    // facts), a grid element after an array element, one before it (the
    // general way), and a grid element out of range half-way.
    const char* const grids[] = {
        "    i1 = 0\n    while i1 < 3\n        i2 = 0\n        while i2 < 4\n"
        "            grid[i1, i2] = arr[i2] + grid[i1, 3]\n            c += grid[i1, i2] * grid[2, i2]\n"
        "            a = grid[i1, 0] * grid2[1, 2]\n            i2 += 1\n        end\n        i1 += 1\n    end\n",
        "    i1 = 0\n    while i1 < 3\n        i2 = 0\n        while i2 < 4\n            b = grid[i1, i2] - arr[i1]\n"
        "            i2 += 1\n        end\n        i1 += 1\n    end\n",
        "    i1 = 0\n    while i1 < 3\n        i2 = 0\n        while i2 < 4\n            c = grid[i1, 1] - grid[i1 + 1, i2]\n"
        "            i2 += 1\n        end\n        i1 += 1\n    end\n",
    };
    for (const char* body : grids)
        expect_alike(std::string("SYSTEM_START:\n") + body + "    WAIT frames=1\n    WAIT frames=100000\n");
    // Call values in the trees of a routine's loop.
    expect_alike("SYSTEM_START:\n    call R(4, 9, -3)\n    b = @out_int[1]\n    WAIT frames=100000\nR:\n"
                 "    i1 = 0\n    while i1 < @in_int[1] + @in_int[2] && c < 50\n        i1 += 1\n"
                 "        c += @in_int[2] - @in_int[3] * i1 + @in_int[1] % 3\n    end\n    return c - i1 * 2 + b\n");
}

// A value or condition reading one element beside a call value or task
// local: the reference read last (the frame value after the element, the
// element after the frame value) leaves its element in the facts.
TEST_F(CachedPrograms, AnElementBesideAFrameValueLeavesTheFactsOfTheLastReference) {
    const char* const loops[] = {
        "        arr[2] -= arr[c] | @local_int[2]\n",
        "        arr[2] -= @local_int[2] | arr[c]\n",
        "        b = arr[c] + @in_int[2]\n",
        "        b = @in_int[2] * arr[c]\n",
        "        if arr[c] == @in_int[2]\n            b += 1\n        end\n",
        "        if @in_int[2] < arr[c]\n            b += 1\n        end\n",
    };
    for (const char* body : loops) {
        expect_alike(std::string("SYSTEM_START:\n    c = 1\n    call R(4, 9)\n    WAIT frames=100000\nR:\n"
                                 "    loop 3\n") +
                     body + "    end\n    return 0\n");
    }
}

// A loop that calls a routine which is more than assignments and its
// return: the routine runs through its instructions' fast paths and the
// loop goes on after it, or stops where the routine waits, meets an
// instruction without a fast path, calls itself or jumps away.
TEST_F(CachedPrograms, LoopsGoOnAfterRoutinesThatRunThroughTheirFastPaths) {
    const char* const middles[] = {
        "",
        "    if @in_int[1] == 2\n        WAIT frames=1\n    end\n",
        "    if @in_int[1] == 1\n        DECLARE_INT_ARRAY var=f[2], value=4\n    end\n",
        "    if @in_int[1] > 0\n        call R(@in_int[1] - 1) -> a\n    end\n",
        "    if @in_int[1] == 3\n        jump AWAY\n    end\n",
        // Calls from loops in the routine, deeper than the levels run
        // through from inside each other.
        "    if @in_int[1] == 4\n        loop 1\n            call R(30) -> a\n        end\n    end\n"
        "    if @in_int[1] > 5\n        loop 1\n            call R(@in_int[1] - 1) -> a\n        end\n    end\n",
    };
    for (const char* middle : middles) {
        expect_alike(std::string("SYSTEM_START:\n    i1 = 0\n    while i1 < 5\n        call R(i1) -> b\n"
                                 "        c += b\n        i1 += 1\n    end\n    WAIT frames=100000\nR:\n") +
                     middle +
                     "    if @in_int[1] < 2\n        return -@in_int[1]\n    end\n    return @in_int[1] * 3\n"
                     "AWAY:\n    c += 100\n    WAIT frames=100000\n");
    }
}

// Routines run through programs of their own, which make calls and
// returns themselves: recursion with returns from inside if blocks (a jump
// to the return's label first), deeper than the programs run inside each
// other and past the call depth's limit, a routine at a script's first
// instruction, element errors and waits half-way down, a continue that
// belongs to the caller's loop, values that are not integers, loops
// inside routines, and the facts of the last return left for the caller.
TEST_F(CachedPrograms, RoutinesRunThroughProgramsOfTheirOwn) {
    const std::string routines =
        "PAIR:\n    if @in_int[1] > 0\n        call PAIR(@in_int[1] - 1, @in_int[2] * 3 - @in_int[1]) -> a, b\n"
        "        return b - a, a, c\n    end\n    return @in_int[2], 7 - @in_int[2]\n"
        "CROSS:\n    c += 1\n    call BACK(@in_int[1]) -> a\n    return a + c\n"
        "LAST:\n    c = arr[2]\n    if @in_int[1] > 0\n        return a\n    end\n    return b - 1\n"
        "FIB:\n    if @in_int[1] < 2\n        return @in_int[1]\n    end\n    call FIB(@in_int[1] - 1)\n"
        "    i1 += 1\n    arr[i1 % 5] = @out_int[1]\n    call FIB(@in_int[1] - 2)\n"
        "    b = arr[i1 % 5] + @out_int[1]\n    i1 -= 1\n    return b\n"
        "DOWN:\n    c += 1\n    if @in_int[1] > 0\n        call DOWN(@in_int[1] - 1) -> b\n"
        "        return b + 1\n    end\n    return arr[c % 5] + 0\n"
        "BADIX:\n    if @in_int[1] > 0\n        call BADIX(@in_int[1] - 1)\n    end\n"
        "    arr[@in_int[1] + 2] += 1\n    return @in_int[1]\n"
        "WAITS:\n    if @in_int[1] == 2\n        WAIT frames=1\n    end\n    if @in_int[1] > 0\n"
        "        call WAITS(@in_int[1] - 1) -> a\n    end\n    return a + @in_int[1]\n"
        "CONT:\n    b += 1\n    if b % 2 == 0\n        BLOCK_CONTINUE count=2\n    end\n    return\n"
        "FLOATS:\n    if @in_int[1] > 1\n        return f * 2.0\n    end\n    return @in_int[1], t\n"
        "LOOPS:\n    j1 = 0\n    while j1 < @in_int[1]\n        j1 += 1\n        if j1 == 3\n            break\n"
        "        end\n        c += j1\n    end\n    if @in_int[1] > 4\n        loop 2\n"
        "            if @loop_index == 2\n                return 7\n            end\n        end\n    end\n"
        "    return j1\n";
    const char* const calls[] = {
        "    call FIB(9) -> a\n    call FIB(1)\n",
        "    call LAST(3)\n",
        "    call CROSS(2) -> a\n",
        "    call PAIR(5, 2) -> a, b\n",
        "    call LAST(0)\n",
        "    i2 = 0\n    while i2 < 4\n        i2 += 1\n        call CONT()\n        c += 10\n    end\n",
        "    call DOWN(55) -> a\n",
        "    call DOWN(70) -> a\n",
        "    call BADIX(4) -> a\n",
        "    call WAITS(4) -> c\n",
        "    call FLOATS(3) -> g\n    call FLOATS(1) -> a, u\n",
        "    call LOOPS(2) -> a\n    call LOOPS(6) -> b\n    call LOOPS(4) -> c\n",
        "    call FIRST(3) -> a\n    call FIRST(0) -> b\n    call FIRST(-1)\n",
    };
    // BACK, in the other script, is loaded by the first call to it, from a
    // routine's program, and calls back into this script: the routine
    // programs built before the load are replaced while that one runs.
    const std::string other = "FIRST:\n    if @in_int[1] > 0\n        return @in_int[1] * 2 + arr[@in_int[1]]\n"
                              "    end\n    return 5\n"
                              "BACK:\n    call DOWN(@in_int[1]) -> b\n    return b + @in_int[1]\n" +
                              ProgramGenerator::other();
    for (const char* call : calls)
        expect_alike(std::string("SYSTEM_START:\n") + call + "    WAIT frames=100000\n" + routines, other);
}

// Calls and returns with float values beside integers, made by the loop
// and routine programs themselves: values straight from variables, call
// values and constants, values that need their evaluation, a float value
// past the count (0.0), an integer read where a float was passed (the
// frame keeps what it held), recursion with floats, and results into
// floats, integers and elements.
TEST_F(CachedPrograms, FloatValuesPassThroughCallsAndReturns) {
    const std::string routines =
        "MIX:\n    return @in_float[1] * @in_float[2], @in_int[3] - 1, @in_float[4], 2.5\n"
        "HALF:\n    return @in_float[1] / 2.0 + @in_int[2] * 0.5 - f\n"
        "STALE:\n    return @in_int[1] + 1, @in_float[1] - @in_float[2]\n"
        "WORKF:\n    g = @in_float[1] * 2.0\n    f -= g\n    return g - @in_float[2], @in_int[1]\n"
        "REC:\n    if @in_float[1] > 1.0\n        call REC(@in_float[1] * 0.5, @in_int[2] + 1) -> g, b\n"
        "        return g + 0.25, b\n    end\n    return @in_float[1], @in_int[2]\n"
        "SOLO:\n    if @in_float[1] < 0.0\n        return -1.5\n    end\n    call SOLO(@in_float[1] - 1.0)\n"
        "    return @out_float[1] * 3.0\n";
    const char* const bodies[] = {
        "    i1 = 0\n    while i1 < 6\n        i1 += 1\n        call MIX(f, 1.5, i1) -> g, b, f\n"
        "        f = g * 0.5 + 0.25\n    end\n",
        "    i1 = 0\n    while i1 < 6\n        i1 += 1\n        call MIX(f + g * i1, g - 0.5, arr[i1 % 5]) -> farr[i1 % 3], c\n"
        "        g += 1.0\n    end\n",
        "    i1 = 0\n    while i1 < 6\n        i1 += 1\n        call MIX(f * 2.0 - g, @out_float[4] - 0.5, i1 * 3) -> g, c\n"
        "    end\n",
        "    i1 = 0\n    while i1 < 5\n        i1 += 1\n        call HALF(f * 3.0, i1) -> g\n        f += g\n    end\n",
        "    call MIX(1.0, 2.0, 3, 4.0)\n    i1 = 0\n    while i1 < 3\n        i1 += 1\n"
        "        call STALE(f, g) -> b, g\n    end\n",
        "    i1 = 0\n    while i1 < 4\n        i1 += 1\n        call WORKF(f, 0.75) -> g, c\n    end\n",
        "    i1 = 0\n    while i1 < 4\n        i1 += 1\n        call REC(f * 40.0 + i1, i1) -> g, b\n    end\n",
        "    call REC(1.0e300, 0) -> g, b\n",
        "    i1 = 0\n    while i1 < 3\n        i1 += 1\n        call MIX(2.5 - f, 1.0 / g, i1) -> f\n        g -= 1.0\n"
        "    end\n    call MIX(f, 2.0, 3)\n",
        "    call SOLO(6.5) -> f\n    i1 = 0\n    while i1 < 3\n        i1 += 1\n        call SOLO(i1 * 1.0) -> g\n"
        "        f += g\n    end\n",
    };
    for (const char* body : bodies)
        expect_alike(std::string("SYSTEM_START:\n") + body + "    WAIT frames=100000\n" + routines);
}

// Loops whose bodies leave the loop program in the middle of a round: the
// facts of every evaluation before must be left as the general way leaves
// them, also when the last evaluation names no variable (a constant
// condition keeps the variable named before it).
TEST_F(CachedPrograms, LeavingInTheMiddleOfARoundKeepsTheFactsOfEveryEvaluation) {
    const char* const bodies[] = {
        // A constant condition after an element read, then break.
        "    i1 = 0\n    while i1 < 5\n        i1 += 1\n        b += arr[i1]\n        if 1\n            break\n"
        "        end\n    end\n",
        // The same in a counted loop, and inside a counted loop in a while loop.
        "    loop 3\n        c = grid[1, 2]\n        if 7\n            break\n        end\n    end\n",
        "    i1 = 0\n    while i1 < 3\n        i1 += 1\n        loop 2\n            b += arr[@loop_index]\n"
        "            if 2\n                continue\n            end\n            c += 1\n        end\n    end\n",
        // A constant while condition, left by a break 2 from an inner loop.
        "    i1 = 0\n    while 1\n        i1 += 1\n        c += arr[2]\n        i2 = 0\n        while i2 < 3\n"
        "            i2 += 1\n            if i1 > 3\n                break 2\n            end\n        end\n    end\n",
        // break out of the loop's own block, after an element read, the
        // loop's end the last instruction before the wait; the same with
        // a constant count and a constant condition before it, and an
        // inner loop left by break in every round of its outer one.
        "    i1 = 0\n    while 1\n        c += i1\n        i1 += 1\n        if i1 + arr[i1 - 1] > 3\n            break\n"
        "        end\n    end\n",
        "    i1 = 0\n    while i1 < 9\n        b = arr[i1 + 1]\n        i1 += 1\n        if 1\n            break 1\n"
        "        end\n    end\n",
        "    i1 = 0\n    while i1 < 4\n        i1 += 1\n        i2 = 0\n        while i2 < 9\n            i2 += 1\n"
        "            if i2 * i2 > i1 + 2\n                break\n            end\n            c += arr[i2 - 1]\n"
        "        end\n        b += i2\n    end\n",
        // An elif chain ending the round with continue.
        "    i1 = 0\n    while i1 < 9\n        i1 += 1\n        if i1 % 3 == 0\n            b += 1\n"
        "        elif 1\n            continue\n        else\n            c += 1\n        end\n        a += arr[1]\n    end\n",
    };
    for (const char* body : bodies)
        expect_alike(std::string("SYSTEM_START:\n") + body + "    WAIT frames=1\n    WAIT frames=100000\n");
}

// If and while conditions read straight from their operands in loop
// programs:
// negative values count as true, remainders of negative values are
// negative, constants on either side.
TEST_F(CachedPrograms, ConditionsOverTheirOperandsAgreeWithTheEvaluator) {
    expect_alike(
        "SYSTEM_START:\n    i1 = -4\n    b = -2\n    while i1 < 4\n        i1 += 1\n"
        "        if b\n            a += 1\n        end\n        if i1 % 3 == -1\n            c += 10\n        end\n"
        "        if 2 - i1\n            c += 100\n        else\n            c -= 1\n        end\n"
        "        if i1 & b\n            a += 1000\n        end\n        if i1 / 2 < -1\n            b += 1\n        end\n"
        "        if i1 == 0\n            a -= 1\n        elif i1 % 3 == -2\n            c += 7\n        elif b + i1\n"
        "            c += 3\n        end\n"
        // Conditions reading one element, beside a constant, a variable or
        // a call value (whose read is then the last element reference).
        "        if arr[(i1 + 4) % 5] == 1\n            a += 2\n        end\n"
        "        if arr[(i1 + 4) % 5] > @out_int[1]\n            b -= 1\n        end\n"
        "        if @out_int[1] < arr[2] + 0\n            c += 5\n        elif arr[1] < b\n            c -= 5\n        end\n"
        "    end\n"
        // Two operations on three operands (variables, constants, a call
        // value), nested either way, with division by zero on the way.
        "    i1 = -4\n    b = -2\n    while i1 < 4\n        i1 += 1\n"
        "        if i1 * i1 <= b + 9\n            a += 3\n        elif 7 - (i1 - b)\n            c += 2\n        end\n"
        "        if b % i1 == 0\n            c += 11\n        end\n"
        "        if i1 * 3 < b\n            a += 5\n        elif i1 * 3 < 4\n            c -= 3\n        end\n"
        "        if i1 - (b - @out_int[1])\n            a -= 2\n        end\n"
        "        if 12 / (i1 + b) > 1\n            b -= 1\n        end\n"
        "    end\n"
        // More operations: && and || whose left side decides, either
        // side an operation or a lone operand, in an if, an elif and a
        // while condition.
        "    i1 = -6\n    b = 0\n    while i1 < 6 && b >= -30 || c == 1234567\n        i1 += 1\n"
        "        if (i1 & 1) == 0 || i1 % 5 == 0 && b < 0\n            b -= 2\n"
        "        elif i1 && b || (i1 - b) * 2 > @out_int[1] + 3\n            c += 4\n        end\n"
        "        if i1 * i1 + b * b < 30 && (i1 < 0) == 0\n            a += 1\n        end\n"
        "    end\n"
        "    i2 = 40\n    while 3 < (i2 - c)\n        i2 -= 5\n    end\n"
        // A while condition read the same way: negative values are true.
        "    b = -3\n    while b\n        b += 1\n        c += 1\n    end\n"
        "    i1 = 7\n    while i1 % 5 != 0\n        i1 -= 3\n        a += 1\n    end\n"
        // Left right after an element condition: its facts are the last.
        "    i1 = 0\n    while 1\n        i1 += 1\n        if arr[i1 % 5] + 3 > @out_int[1]\n            break\n"
        "        end\n    end\n"
        "    i1 = 0\n    while 1\n        i1 += 1\n        if i1 > 3 && @out_int[2] < 5 || b == 12345\n            break\n"
        "        end\n    end\n"
        "    WAIT frames=1\n    WAIT frames=100000\n");
    // Conditions of several operations on call values in a routine's own
    // program (the if and the elif read them straight).
    expect_alike("SYSTEM_START:\n    i1 = 0\n    while i1 < 6\n        i1 += 1\n        call R(i1, 3 - i1) -> b\n"
                 "        c += b\n    end\n    WAIT frames=100000\nR:\n"
                 "    if @in_int[1] > 2 && @in_int[2] < 0 || @in_int[1] == 1\n        return @in_int[1] * 10\n"
                 "    elif @in_int[2] * 2 + @in_int[1] == 5\n        return 7\n    end\n"
                 "    return @in_int[2] - (@in_int[1] - 4)\n");
}

// A loop program keeps its prepared steps for its next run only while
// nothing they point at can have moved: entered again after its array was
// re-declared, at another loop depth (@loop_index), with another
// parameter count, it must read and write what the general way does.
TEST_F(CachedPrograms, KeptStepsFollowTheVariablesTheLoopDepthAndTheFrame) {
    const std::string main =
        "SYSTEM_START:\n"
        "    i1 = 0\n    while i1 < 3\n        i1 += 1\n        DECLARE_INT_ARRAY var=arr[i1 + 3], value=7\n"
        "        i2 = 0\n        while i2 < 2\n            i2 += 1\n            arr[1] += i1\n        end\n    end\n"
        "    loop 3\n        call R()\n        loop 2\n            call R()\n        end\n    end\n"
        "    call R2(1, 5)\n    call R2(1)\n    call R2(1, 6, 8)\n"
        "    WAIT frames=1\n    WAIT frames=100000\n"
        "R:\n    j1 = 0\n    while j1 < 2\n        j1 += 1\n        b += @loop_index\n    end\n    return\n"
        "R2:\n    j1 = 0\n    while j1 < 2\n        j1 += 1\n        c += @in_int[2] + @in_int[3]\n    end\n"
        "    return\n";
    expect_alike(main);
}

}  // namespace
}  // namespace qz
