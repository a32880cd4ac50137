// Scripts assembled with qzasm and played by `qzrun --headless`; each case
// checks the variables and the errors in the state dump.
//
// Unless a case declares its own, every project has these variables, numbered
// in declaration order:
//   1000 a, 1001 b, 1002 c, 1003 d (integers), 1004 f, 1005 g (floats),
//   1006 t, 1007 u (texts); a case's own declarations follow from 1008.
// The main task ends by waiting, so every script ends with a wait.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "runner.h"

namespace qz::e2e {
namespace {

using nlohmann::json;

// Runs small scripts through the assembler and the headless player and compares the resulting dump
// with a table entry. An entry holds the script, the variable values expected afterwards as JSON,
// the first error if one is due, and any further declarations. run_case() does the whole round: it
// builds the project, plays it, checks errors and exit status, then the values. One parameterised
// test feeds it the tables, and the nesting and bytecode tests call it with scripts they generate.
// The tests at the end drive Game directly, because they need a second script file or a script
// without the closing wait.
struct Case {
    // Becomes the last part of the test's name, so in a table it must be unique and made of
    // letters and digits. Cases passed straight to run_case() leave it empty.
    const char* name;
    // Must end in a newline, because run_case() appends the closing WAIT right behind it. The
    // pointer is not copied, so a generated script has to outlive the case.
    const char* script;      // main.qzs; line 1 is "SYSTEM_START:"
    // Variables that are not listed are not checked; {} leaves only the error to be judged.
    const char* expect;      // {"1000": [values], "dims:1008": [dims], ...}
    int error = 0;           // the first reported error number, 0 for none
    int line = 0;            // its line in main.qzs; 0 when reported without a place
    const char* extra = "";  // more project lines (declarations from 1008)
    // Scripts that wait for other tasks need more than the default, or the run ends before the
    // values they expect are written.
    int frames = 3;
};

// The order fixes the numbers 1000 to 1007 used throughout the tables, so a declaration added here
// would shift a case's own variables away from 1008. All start at zero or empty, which lets a case
// expect 0 for an assignment that was never reached.
constexpr const char* kCommonDecls =
    "int a = 0\nint b = 0\nint c = 0\nint d = 0\n"
    "float f = 0\nfloat g = 0\ntext t = \"\"\ntext u = \"\"\n";

// Exact for integers and texts; floats within a relative 1e-12.
void expect_values(const json& got, const json& want, const std::string& what) {
    // A variable that is not in the dump arrives here as null. The fatal assertions leave only
    // this function; run_case() goes on with the next variable.
    ASSERT_TRUE(got.is_array()) << what << " missing";
    // Equal sizes are required before the loop, which indexes both arrays by the expected length.
    ASSERT_EQ(got.size(), want.size()) << what << ": " << got.dump();
    for (size_t i = 0; i < want.size(); ++i) {
        // The expected side picks the comparison: writing 5.0 in a table allows the tolerance,
        // writing 5 asks for an exact match. A text found where a float is expected falls through
        // to the exact comparison and fails there.
        if (want[i].is_number_float() && got[i].is_number()) {
            double w = want[i].get<double>(), g = got[i].get<double>();
            // The tolerance is relative only above 1: an expected 1024.0 allows about 1e-9, while
            // an expected 0.0 still allows 1e-12 instead of nothing.
            EXPECT_NEAR(g, w, 1e-12 * std::max(1.0, std::fabs(w))) << what << "[" << i << "]";
        } else {
            EXPECT_EQ(got[i], want[i]) << what << "[" << i << "]";
        }
    }
}

// Plays one case and checks it in two stages, errors first and then variables. The variables are
// compared for failing cases too, since they show which lines ran before the script stopped.
void run_case(const Case& c) {
    Game game;
    // The case's own lines come after the common ones, so its first declaration gets number 1008.
    // The limit of 1999 separates two kinds of bad variable number: $1500 lies inside the table
    // but was never declared and gives 101140, while $2500 lies outside and gives 108010.
    game.write("project.qzp", std::string("script \"main.qzs\"\nhighest_variable 1999\n") + kCommonDecls + c.extra);
    // The main task then waits to the end of the run instead of running
    // off the end of the script.
    game.write("main.qzs", std::string(c.script) + "    WAIT frames=100000\n");
    RunResult r = game.run(c.frames);
    // When assembling fails, Game returns before playing, so there is no dump to look at; the
    // assembler's own messages are the useful output then.
    ASSERT_TRUE(r.assembled) << r.assembler_errors;
    ASSERT_TRUE(r.dump.is_object()) << "no state dump; stderr: " << r.err;
    const json& errors = r.dump["errors"];
    // A clean case needs both an empty error list and exit status 0; either one alone would let a
    // disagreement between dump and process pass.
    if (c.error == 0) {
        EXPECT_TRUE(errors.empty()) << errors.dump();
        EXPECT_EQ(r.status, 0) << r.err;
    } else {
        // Has to be fatal, because the checks below read errors[0].
        ASSERT_FALSE(errors.empty()) << "expected error " << c.error;
        // Only the first error is compared; later ones in the list do not fail the case.
        EXPECT_EQ(errors[0]["number"], c.error) << errors.dump();
        EXPECT_NE(r.status, 0);
        // spawn_and_wait() returns -1 for a death by signal, which would also pass as "not 0", so
        // it is ruled out separately. A reported script error has to end in an orderly exit.
        EXPECT_NE(r.status, -1) << "qzrun died by a signal";
        // Every error the runtime raises has a text of its own.
        EXPECT_EQ(errors[0]["text"].get<std::string>().find("エラー文字列の指定ミス"), std::string::npos)
            << errors.dump();
        if (c.line > 0) {
            EXPECT_EQ(errors[0]["file"], "main.qzs");
            EXPECT_EQ(errors[0]["line"], c.line) << errors.dump();
            // The same error must also appear on standard error, for example as "main.qzs:3: error
            // 108210:". The closing colon keeps a number from matching the start of a longer one.
            std::string head = "main.qzs:" + std::to_string(c.line) + ": error " + std::to_string(c.error) + ":";
            EXPECT_NE(r.err.find(head), std::string::npos) << r.err;
        }
    }
    // Each key is either a variable number, whose values are compared, or "dims:" and a number,
    // whose array dimensions are compared.
    json want = json::parse(c.expect);
    for (auto it = want.begin(); it != want.end(); ++it) {
        const std::string& key = it.key();
        // rfind() limited to position 0 is a test for the prefix; substr(5) then drops "dims:", so
        // "dims:1008" yields 1008.
        if (key.rfind("dims:", 0) == 0) {
            // The dimensions need the variable's whole dump entry, because values_of() returns
            // only the flat list of elements.
            json v = variable_of(r.dump, std::stoi(key.substr(5)));
            ASSERT_TRUE(v.is_object()) << key;
            EXPECT_EQ(v["dims"], it.value()) << key;
        } else {
            // Array elements come as one flat list with the last subscript running fastest, so a 4
            // x 5 array has element [2, 3] at index 2 * 5 + 3 = 13.
            expect_values(values_of(r.dump, std::stoi(key)), it.value(), "variable " + key);
        }
    }
}

// Adds nothing of its own; it carries the parameter type so that one test body can serve all the
// tables below.
class ScriptCase : public ::testing::TestWithParam<Case> {};
TEST_P(ScriptCase, DumpMatches) { run_case(GetParam()); }

// Gives each instance its case name instead of a running index, as in
// Arithmetic/ScriptCase.DumpMatches/NumberTextConversions, so a single case can be picked with a
// test filter.
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// ---- Arithmetic and conversions -------------------------------------------

const Case kArithmetic[] = {
    {"DivisionTruncatesAndZeroDivisorGivesZero", R"(SYSTEM_START:
    a = -7 / 2
    b = -7 % 2
    c = 10 / 0
    d = 10 % 0
    f = 10 / 0.0
    g = 7 % 2.0
)", R"({"1000":[-3], "1001":[-1], "1002":[0], "1003":[0], "1004":[0.0], "1005":[7.0]})"},
    {"WrapAroundPrecedenceAndBits", R"(SYSTEM_START:
    a = 0x7FFFFFFFFFFFFFFF
    a += 1
    b = 6 & 3 | 8 ^ 1
    c = !5 + !0 * 10
    d = 1 + 2 * 3 - 4 / 2 - (3 > 2) + (2 >= 2) * 100 + (1 && 0) + (0 || 3)
)", R"({"1000":[-9223372036854775808], "1001":[11], "1002":[10], "1003":[105]})"},
    // A float variable takes its value in float arithmetic whatever the
    // expression's own type; an integer variable truncates toward zero.
    {"FloatAndIntegerTargets", R"(SYSTEM_START:
    a = 3.9
    b = -3.9
    c = 7 / 2.0
    d = -2.9 * 1
    f = 7 / 2
    g = 2.5 * 2
)", R"({"1000":[3], "1001":[-3], "1002":[3], "1003":[-2], "1004":[3.5], "1005":[5.0]})"},
    {"CompoundOperatorsAndZeroDivisors", R"(SYSTEM_START:
    a = 17
    a /= 0
    a %= 0
    a %= 5
    b = -7
    b %= 3
    c = 12
    c &= 10
    c |= 1
    c ^= 3
    d = 5
    d *= -3
    d -= 1
    f = 7.5
    f %= 0.5
    f /= 0
    g = 7.9
    g &= 6
    g %= 4
)", R"({"1000":[2], "1001":[-1], "1002":[10], "1003":[-16], "1004":[7.5], "1005":[2.0]})"},
    // Float arithmetic: subscripts stay integers, bit operators keep the
    // left value, logical operators and comparisons give 1.0 or 0.0.
    {"FloatArithmeticRules", R"(SYSTEM_START:
    fa[1] = 4.0
    f = fa[3 / 2] * 0.5
    g = 6.0 & 3
    r[0] = 7.5 | 1 ^ 2
    r[1] = (0.5 && 2) + (0 || 0.0) * 10 + (2.5 > 2) * 100
    a = num("0xFFFFFFFFFFFFFFFF")
    b = 7.9 % 2 + 10
)", R"({"1004":[2.0], "1005":[6.0], "1009":[7.5, 101.0], "1000":[-1], "1001":[17]})", 0, 0,
     "float fa[3] = 0.5\nfloat r[2]\n"},
    {"NumberTextConversions", R"(SYSTEM_START:
    t = str(-12)
    u = str(1.5)
    a = num("0x1F")
    b = num("1.5")
    f = num("1.5")
    c = num("")
    d = num("-40") + ("abc" == "abc") * 1000 + ("abc" != "abC") * 10000
    g = num("0x10")
)", R"({"1006":["-12"], "1007":["1.500000"], "1000":[31], "1001":[1], "1004":[1.5], "1002":[0], "1003":[10960], "1005":[16.0]})"},
    {"TextJoinAndSystemTexts", R"(SYSTEM_START:
    t = "ab"
    t += "cd"
    t = t + "-" + @char[65]
    u = "あ" + "い"
)", R"({"1006":["abcd-A"], "1007":["あい"]})"},
    // A fatal error stops the task at the failing instruction.
    {"TextThatIsNoNumber", R"(SYSTEM_START:
    a = 1
    b = num("12a")
    c = 1
)", R"({"1000":[1], "1001":[0], "1002":[0]})", 108210, 3},
};
// Zero divisors differ by form: 10 / 0 gives 0, but a /= 0 leaves a alone, so 17 survives both and
// a %= 5 makes it 2. The remainder in a float expression keeps its left value: 7.9 % 2 + 10 is
// 17.9, cut to 17 for an integer. Compound operators work on whole numbers even for a float
// target: 7.9 &= 6 gives 6, then %= 4 gives 2.0, while %= 0.5 has a divisor of 0 and changes
// nothing. An integer division going to a float variable is not truncated, so 7 / 2 gives 3.5.
INSTANTIATE_TEST_SUITE_P(Arithmetic, ScriptCase, ::testing::ValuesIn(kArithmetic), case_name);

// ---- Assignments, system variables and re-initialisation ------------------------

const Case kAssignments[] = {
    // A text joined with a number, written as raw bytecode ("a" + 1).
    {"TextAndNumberMixed", "SYSTEM_START:\n    a = 1\n    a = {4D 03 00 22 61 22 42 01 00 01 2B 00 00}\n",
     R"({"1000":[1]})", 160010, 3},
    {"UnassignableSystemVariable", "SYSTEM_START:\n    @pi = 1\n    a = 1\n    @os_version = 1\n    b = 1\n",
     R"({"1000":[1], "1001":[0]})", 101150, 4},
    {"AssignToVariableNeverCreated", "SYSTEM_START:\n    $1500 = 1\n    a = 1\n", R"({"1000":[0]})", 101140, 2},
    {"TextSubtractAssign", "SYSTEM_START:\n    t = \"ab\"\n    ASSIGN target-=t, value:ti={4D 04 00 22 63 64 22}\n    a = 1\n",
     R"({"1006":["ab"], "1000":[0]})", 101140, 3},
    {"DeclareBeyondTheTable", "SYSTEM_START:\n    DECLARE_INT_ARRAY var=$2500[3], value=1\n    a = 1\n",
     R"({"1000":[0]})", 108010, 2},
    // Texts in float arithmetic are written with six decimals; expression
    // texts stop at 4095 bytes, in = and in += alike.
    {"TextLimits", R"(SYSTEM_START:
    t = str(2) + str(0.5)
    s[0] = "x"
    loop 14
        s[0] = s[0] + s[0]
    end
    s[1] = "y"
    loop 14
        s[1] += s[1]
    end
    VARIABLE_INFO source=s[0], result=a, length=1
    VARIABLE_INFO source=s[1], result=b, length=1
)", R"({"1006":["2.0000000.500000"], "1000":[4095], "1001":[4095]})", 0, 0, "text s[2]\n"},
    // Only the selected kinds of global variables get their initial values back.
    {"ReinitialiseSelectedKinds", R"(SYSTEM_START:
    k1 = 10
    k2 = 20
    fk = 3.5
    tk = "changed"
    VARIABLE_OPS reinit=1, reinit_int2=1, reinit_text3=1
)", R"({"1008":[10], "1009":[2], "1010":[3.5], "1011":["init"]})", 0, 0,
     "int k1 = 1\nint k2 = 2 kind 2\nfloat fk = 0.5 kind 2\ntext tk = \"init\" kind 3\n"},
    {"LabelsAndScriptList", R"(SYSTEM_START:
    LABEL_EXISTS label="SYSTEM_START", result=a, test=1
    LABEL_EXISTS label="NOWHERE", result=b, test=1
    SCRIPT_LIST_INFO result=c, count=1
    TASK_INFO result=d, line=1
    SCRIPT_LIST_INFO result=t, index=1, name=1
    SCRIPT_LIST_INFO result=u, index=2, name=1
)", R"({"1000":[1], "1001":[0], "1002":[1], "1003":[5], "1006":["main.qzs"], "1007":[""]})"},
    // A jump made inside a call adds the caller's open loops to the label's.
    {"JumpInsideACall", R"(SYSTEM_START:
    loop 2
        call IN()
    end
    TASK_INFO result=d, loop_depth=1
    WAIT frames=100
IN:
    loop 3
        b += 1
        if b == 2
            jump INNER
        end
    end
    return
INNER:
    TASK_INFO result=c, loop_depth=1
    TASK_INFO result=a, call_depth=1
    return
)", R"({"1000":[1], "1001":[5], "1002":[1], "1003":[0]})"},
    // An invalid new size shows a message and the script goes on.
    {"InvalidArraySize", R"(SYSTEM_START:
    arr[0] = 1
    VARIABLE_OPS source=arr, size-=5
    a = 1
)", R"({"1008":[1,0,0], "1000":[1]})", 0, 0, "int arr[3]\n"},
};
// JumpInsideACall: the first call raises b to 2 and jumps out of its own loop, leaving only the
// caller's loop open, so loop_depth is 1; the second call runs all three rounds and b ends at 5.
// TextLimits doubles one character 14 times, which would make 16384, and expects 4095. In
// ReinitialiseSelectedKinds fk keeps 3.5 although it shares kind 2 with k2, because only integers
// of that kind were selected. InvalidArraySize asks for 3 - 5 elements, and the array stays as it
// was.
INSTANTIATE_TEST_SUITE_P(Assignments, ScriptCase, ::testing::ValuesIn(kAssignments), case_name);

// ---- Arrays -----------------------------------------------------------------

const Case kArrays[] = {
    {"LastSubscriptVariesFastest", R"(SYSTEM_START:
    grid[2, 3] = 7
    grid[0, 4] = grid[2, 3] + 1
    grid[3, 0] += 2
)", R"({"1008":[0,0,0,0,8, 0,0,0,0,0, 0,0,0,7,0, 2,0,0,0,0], "dims:1008":[4,5]})", 0, 0, "int grid[4, 5]\n"},
    {"SubscriptOutOfRange", R"(SYSTEM_START:
    arr[4] = 1
    a = arr[5]
)", R"({"1008":[0,0,0,0,1], "1000":[0]})", 107010, 3, "int arr[5]\n"},
    {"TargetSubscriptOutOfRange", R"(SYSTEM_START:
    arr[1] += 1
    arr[10] += 1
)", R"({"1008":[0,1,0,0,0]})", 107010, 3, "int arr[5]\n"},
    {"DeclareArrays", R"(SYSTEM_START:
    DECLARE_INT_ARRAY var=arr[2, 3], value=7
    DECLARE_FLOAT_ARRAY var=fa[2], value=1.5
    DECLARE_TEXT_ARRAY var=ta[3], value="x" + "y"
    a = arr[1, 2]
)", R"({"1008":[7,7,7,7,7,7], "dims:1008":[2,3], "1009":[1.5,1.5], "1010":["xy","xy","xy"], "1000":[7]})", 0, 0,
     "int arr[1]\nfloat fa[1]\ntext ta[1]\n"},
    {"FourMillionElementsAreAccepted", R"(SYSTEM_START:
    DECLARE_INT_ARRAY var=arr[2000, 2000], value=3
    a = arr[1999, 1999]
    DECLARE_INT_ARRAY var=arr[2], value=1
)", R"({"1000":[3], "1008":[1,1]})", 0, 0, "int arr[1]\n"},
    {"MoreThanFourMillionElements", R"(SYSTEM_START:
    a = 1
    DECLARE_INT_ARRAY var=arr[2001, 2000], value=3
    a = 2
)", R"({"1000":[1]})", 101100, 3, "int arr[1]\n"},
    {"ProductOfDimensionsOverflows", R"(SYSTEM_START:
    DECLARE_INT_ARRAY var=arr[65536, 65536, 65536, 65536], value=3
)", R"({})", 101100, 2, "int arr[1]\n"},
    {"ZeroDimension", R"(SYSTEM_START:
    DECLARE_INT_ARRAY var=arr[3, 0], value=3
)", R"({})", 101110, 2, "int arr[1]\n"},
    {"NegativeDimension", R"(SYSTEM_START:
    DECLARE_FLOAT_ARRAY var=arr[-2], value=3
)", R"({})", 101110, 2, "float arr[1]\n"},
    {"InsertDeleteAndResize", R"(SYSTEM_START:
    x[0] = 1
    x[1] = 2
    x[2] = 3
    y[0] = 1
    y[1] = 2
    y[2] = 3
    z[0] = 1
    z[1] = 2
    z[2] = 3
    VARIABLE_OPS source=x, insert=0
    VARIABLE_OPS source=y, delete=0
    VARIABLE_OPS source=z, insert=7
    w[0] = "a"
    w[1] = "b"
    VARIABLE_OPS source=w, size+=2
    VARIABLE_OPS source=w, size-=1
    VARIABLE_OPS source=w, insert=1
)", R"({"1008":[0,1,2], "1009":[2,3,0], "1010":[1,2,0], "1011":["a","","b"], "dims:1011":[3]})", 0, 0,
     "int x[3]\nint y[3]\nint z[3]\ntext w[2]\n"},
    {"VariableInfo", R"(SYSTEM_START:
    names[0] = "b"
    names[1] = "a"
    names[2] = "c"
    VARIABLE_INFO source=names, result=a, search=1, find_text="c"
    VARIABLE_INFO source=names, result=b, search=1, find_text="z"
    VARIABLE_INFO source=grid, result=c, dim_count=1
    VARIABLE_INFO source=grid, result=d, dim1=1
    VARIABLE_INFO source=names, result=vals[0], type=1
    VARIABLE_INFO source=g, result=vals[1], type=1
    nums[3] = 9
    nums[1] = 9
    VARIABLE_INFO source=nums, result=vals[2], search=1, find_int=9, from=2
    VARIABLE_INFO source=t, result=vals[3], length=1
    t = "aあb"
    VARIABLE_INFO source=t, result=vals[4], length=1
    VARIABLE_INFO source=t, result=vals[5], char_kind=1
    u = "あ"
    VARIABLE_INFO source=u, result=vals[6], char_kind=1
)", R"({"1000":[2], "1001":[-1], "1002":[2], "1003":[5], "1011":[3,2,3,0,3,1,2]})", 0, 0,
     "text names[3]\nint grid[4, 5]\nint nums[5]\nint vals[7]\n"},
    {"CharacterKindOfEmptyText", R"(SYSTEM_START:
    VARIABLE_INFO source=t, result=a, char_kind=1
)", R"({})", 101450, 2},
};
// The element limit lies at 2000 * 2000 = 4000000; 2001 * 2000 is refused. Four dimensions of
// 65536 multiply to 2 to the 64th, which wraps to 0 in 64 bits, yet must still be reported as too
// many. Insert and delete keep the array's size: inserting at 0 turns 1, 2, 3 into 0, 1, 2 and
// drops the 3. An insert position past the end acts on the last element, so position 7 gives 1, 2,
// 0. Dimensions are numbered from 0, so dim1 of grid[4, 5] is 5, and a failed search gives -1.
INSTANTIATE_TEST_SUITE_P(Arrays, ScriptCase, ::testing::ValuesIn(kArrays), case_name);

// ---- Text operations ----------------------------------------------------------

const Case kTexts[] = {
    {"MidAndCut", R"(SYSTEM_START:
    t = "あいう"
    VARIABLE_OPS source=t, dest=u, mid=1, start=2, length=1
    s[0] = "abcdef"
    VARIABLE_OPS source=s[0], mid=1, start=3, length=2
    s[1] = "abc"
    VARIABLE_OPS source=s[1], dest=s[2], mid=1, start=0, length=2
    s[3] = "abc"
    VARIABLE_OPS source=s[3], mid=1, start=1
    s[4] = "abcdef"
    VARIABLE_OPS source=s[4], cut=1, start=2, length=2
    s[5] = "かきく"
    VARIABLE_OPS source=s[5], cut=1, start=1, length=1
)", R"({"1007":["い"], "1008":["cd","abc","ab","","adef","きく"]})", 0, 0, "text s[6]\n"},
    {"MidStartBeyondText", R"(SYSTEM_START:
    t = "abc"
    VARIABLE_OPS source=t, dest=u, mid=1, start=5, length=1
)", R"({"1007":[""]})", 120010, 3},
    {"MidLengthBeyondText", R"(SYSTEM_START:
    t = "abc"
    VARIABLE_OPS source=t, dest=u, mid=1, start=2, length=3
)", R"({"1007":[""]})", 120020, 3},
    {"CutStartBeyondText", R"(SYSTEM_START:
    t = "abc"
    VARIABLE_OPS source=t, cut=1, start=6, length=1
)", R"({"1006":["abc"]})", 120110, 3},
    {"CutLengthBeyondText", R"(SYSTEM_START:
    t = "abc"
    VARIABLE_OPS source=t, cut=1, start=3, length=2
)", R"({"1006":["abc"]})", 120120, 3},
    {"MidOfNumber", R"(SYSTEM_START:
    VARIABLE_OPS source=a, dest=t, mid=1, start=1, length=1
)", R"({})", 108220, 2},
    {"CaseAndWidth", R"(SYSTEM_START:
    t = "abCあz"
    VARIABLE_OPS source=t, dest=s[0], upper=1
    VARIABLE_OPS source=t, dest=s[1], lower=1
    u = "A1 ｱ"
    VARIABLE_OPS source=u, dest=s[2], full_width=1
    s[3] = "Ａ１ｂ"
    VARIABLE_OPS source=s[3], dest=s[4], half_width=1
)", R"({"1008":["ABCあZ","abcあz","Ａ１　ア","Ａ１ｂ","A1b"]})", 0, 0, "text s[5]\n"},
    {"Convert", R"(SYSTEM_START:
    a = -42
    VARIABLE_OPS source=a, dest=t, convert=1
    f = 1.5
    VARIABLE_OPS source=f, dest=u, convert=1
    s[0] = "0x10"
    VARIABLE_OPS source=s[0], dest=b, convert=1
    s[1] = "2.5"
    VARIABLE_OPS source=s[1], dest=c, convert=1
    VARIABLE_OPS source=s[1], dest=g, convert=1
    s[2] = "-12"
    VARIABLE_OPS source=s[2], dest=d, convert=1
)", R"({"1006":["-42"], "1007":["1.500000"], "1001":[16], "1002":[2], "1005":[2.5], "1003":[-12]})", 0, 0,
     "text s[3]\n"},
    {"ConvertBetweenNumbers", R"(SYSTEM_START:
    VARIABLE_OPS source=a, dest=b, convert=1
)", R"({})", 108200, 2},
    {"ConvertTextThatIsNoNumber", R"(SYSTEM_START:
    t = "1x"
    VARIABLE_OPS source=t, dest=a, convert=1
)", R"({})", 108210, 3},
};
// Positions and lengths count characters, not bytes, and start at 1: start=2, length=1 of "あいう" is
// "い". A start of 0 acts like 1, and mid without a length gives an empty text. A range reaching
// past the end is an error, not a shorter result: "abc" from 2 for 3 characters raises 120020, and
// from 5 raises 120010. After such an error the source or destination still holds what it held
// before. Converting follows the destination's type, so "2.5" becomes 2 in an integer and 2.5 in a
// float.
INSTANTIATE_TEST_SUITE_P(Texts, ScriptCase, ::testing::ValuesIn(kTexts), case_name);

// ---- Calls ----------------------------------------------------------------------

const Case kCalls[] = {
    // Local labels are targets of jumps and calls within their script.
    {"LocalLabelsAsTargets", R"(SYSTEM_START:
    jump .skip
    a = 100
.skip:
    a += 1
.top:
    b += 1
    if b < 5
        jump .top
    end
    call .sub
    jump .done
.sub:
    a += 10
    return
.done:
)", R"({"1000":[11], "1001":[5]})"},
    {"ParametersAndReturnValues", R"(SYSTEM_START:
    call SUB(1, 2.5, "x") -> a, f, t
    b = @out_given[2]
    call GIVEN(7) -> c, d, u
    WAIT frames=100
SUB:
    return @in_int[1] + 1, @in_float[2] * 2, @in_text[3] + "y"
GIVEN:
    return @in_given[1], @in_given[2], str(@in_int[1])
)", R"({"1000":[2], "1004":[5.0], "1006":["xy"], "1001":[1], "1002":[1], "1003":[0], "1007":["7"]})"},
    {"Recursion", R"(SYSTEM_START:
    call FACT(10) -> a
    call ("FA" + "CT")(5) -> b
    WAIT frames=100
FACT:
    if @in_int[1] <= 1
        return 1
    end
    call FACT(@in_int[1] - 1)
    return @out_int[1] * @in_int[1]
)", R"({"1000":[3628800], "1001":[120]})"},
    {"CallDepthLimit", R"(SYSTEM_START:
    call DEEP()
DEEP:
    a += 1
    call DEEP()
)", R"({"1000":[63]})", 101600, 5},
    {"ReturnInMainTask", R"(SYSTEM_START:
    a = 1
    return
)", R"({"1000":[1]})", 101300, 3},
    {"UnknownComputedLabel", R"(SYSTEM_START:
    t = "NOWHERE"
    jump (t)
)", R"({})", 108180, 3},
    {"UnknownCalledLabel", R"(SYSTEM_START:
    call ("NO" + "WHERE")(1)
)", R"({})", 108180, 2},
    // More parameters than a call frame holds must not write past it.
    {"ParameterCountAbove16", R"(SYSTEM_START:
    a = 1
    CALL label="SUB", i1=5 ; params=40
    a = 2
SUB:
    return
)", R"({"1000":[1]})", 900110, 3},
};
INSTANTIATE_TEST_SUITE_P(Calls, ScriptCase, ::testing::ValuesIn(kCalls), case_name);

// ---- Blocks and loops ------------------------------------------------------------

const Case kFlow[] = {
    {"IfElifElse", R"(SYSTEM_START:
    loop 4
        if @loop_index == 1
            a += 1
        elif @loop_index == 2
            b += 1
        elif @loop_index == 3
            c += 1
            if c == 1
                c += 10
            else
                c += 100
            end
        else
            d += 1
        end
    end
    TASK_INFO result=t, position=1
    TASK_INFO result=vals[0], block_depth=1
    TASK_INFO result=vals[1], loop_depth=1
)", R"({"1000":[1], "1001":[1], "1002":[11], "1003":[1], "1008":[0,0]})", 0, 0, "int vals[2]\n"},
    {"WhileBreakContinue", R"(SYSTEM_START:
    b = 10
    while b > 0
        b -= 1
        if b == 5
            continue
        end
        a += 1
        if b == 2
            break
        end
    end
    TASK_INFO result=c, block_depth=1
)", R"({"1000":[7], "1001":[2], "1002":[0]})"},
    {"LoopCounts", R"(SYSTEM_START:
    loop 3
        a += 1
    end
    loop 0
        b += 1
    end
    loop -5
        c += 1
    end
    loop -1
        d += 1
        if d == 7
            break
        end
    end
    vals[0] = @loop_index
    TASK_INFO result=vals[1], loop_depth=1
    TASK_INFO result=vals[2], block_depth=1
)", R"({"1000":[3], "1001":[0], "1002":[1], "1003":[7], "1008":[0,0,0]})", 0, 0, "int vals[3]\n"},
    {"BreakAndContinueAcrossLoops", R"(SYSTEM_START:
    loop 3
        loop 5
            if @loop_index == 2
                break 2
            end
            a += 1
        end
    end
    loop 3
        b += 100
        loop 5
            if @loop_index == 2
                continue 2
            end
            b += 1
        end
    end
    loop 3
        c += 1
        while 1
            vals[0] += 1
            break 2
        end
    end
    while d < 3
        d += 1
        loop 5
            vals[1] += 1
            continue 2
        end
    end
    TASK_INFO result=vals[2], loop_depth=1
    TASK_INFO result=vals[3], block_depth=1
)", R"({"1000":[1], "1001":[303], "1002":[1], "1003":[3], "1008":[1,3,0,0]})", 0, 0, "int vals[4]\n"},
    {"BlockBreakLeavesNestedBlocks", R"(SYSTEM_START:
    if 1
        if 1
            BLOCK_BREAK count=2
            a = 99
        end
        a = 98
    end
    b = 1
    if 1
        BLOCK_BREAK count=-3
        BLOCK_BREAK count=0
        c = 1
    end
    TASK_INFO result=d, block_depth=1
)", R"({"1000":[0], "1001":[1], "1002":[1], "1003":[0]})"},
    {"LoopEndWithoutLoop", "SYSTEM_START:\n    a = 1\n    LOOP_END\n    a = 2\n", R"({"1000":[1]})", 108120, 3},
    {"BlockEndWithoutBlock", "SYSTEM_START:\n    BLOCK_END\n", R"({})", 101300, 2},
    {"SkipToEndWithoutBlock", "SYSTEM_START:\n    BLOCK_SKIP_TO_END\n", R"({})", 101300, 2},
    {"ElseIfWithoutBlock", "SYSTEM_START:\n    ELSE_IF condition=1\n", R"({})", 101300, 2},
    {"BlockBreakBeyondOpenBlocks", R"(SYSTEM_START:
    if 1
        BLOCK_BREAK count=2
    end
)", R"({})", 101300, 3},
    {"LoopBreakBeyondOpenLoops", R"(SYSTEM_START:
    loop 2
        LOOP_BREAK count=2
    end
)", R"({})", 101300, 3},
    {"LoopContinueWithoutLoop", "SYSTEM_START:\n    LOOP_CONTINUE count=1\n", R"({})", 101300, 2},
    // Targets outside the script body are refused when the body is loaded.
    {"BlockTargetOutsideBody", R"(SYSTEM_START:
    a = 1
    BLOCK_BEGIN condition=0, else=<100000, 0>, end=<100000, 0>
    a = 2
)", R"({"1000":[0]})", 104010, 0},
    {"LoopTargetOutsideBody", R"(SYSTEM_START:
    a = 1
    LOOP count=0, end=<70000, 0>
    a = 2
)", R"({"1000":[0]})", 104010, 0},
};
// @loop_index starts at 1. A count of 0 skips the loop, -5 runs it once and -1 repeats until a
// break. With continue 2, each of the three outer rounds adds 100 and a single 1 to b, giving 303.
// BLOCK_BREAK with a count of 0 or less does nothing, so c is still set. In WhileBreakContinue b
// runs from 9 down to 2 and the round at 5 is skipped, so a is 7. For a target outside the body
// even the a = 1 before it must not have run, which shows that the script was refused as a whole.
INSTANTIATE_TEST_SUITE_P(Flow, ScriptCase, ::testing::ValuesIn(kFlow), case_name);

// The 64th nested block or loop is one too many.
TEST(Nesting, SixtyFourthLevelIsAnError) {
    // The three block kinds are tried separately, each with the deepest accepted nesting and with
    // one level more.
    for (const char* open : {"if 1", "loop 1", "while 1"}) {
        for (int levels : {63, 64}) {
            SCOPED_TRACE(std::string(open) + " x" + std::to_string(levels));
            std::string script = "SYSTEM_START:\n";
            for (int i = 0; i < levels; ++i) script += std::string(static_cast<size_t>(i) + 4, ' ') + open + "\n";
            script += "a = 1\n";
            for (int i = levels - 1; i >= 0; --i) {
                // A while 1 would never reach its end otherwise. The break stands behind the inner
                // levels, so each level is left once the one inside it is done.
                if (std::string(open) == "while 1") script += std::string(static_cast<size_t>(i) + 8, ' ') + "break\n";
                script += std::string(static_cast<size_t>(i) + 4, ' ') + "end\n";
            }
            // b is set after the last end, so it proves that all levels were closed again, while a
            // proves only that the innermost one was entered.
            script += "b = 1\nWAIT frames=100\n";
            // With 64 levels the failing line comes before a = 1, so both variables stay 0. The
            // case borrows the text of script, which lives until the end of this round.
            Case c{"", script.c_str(), levels == 63 ? R"({"1000":[1], "1001":[1]})" : R"({"1000":[0], "1001":[0]})",
                   levels == 63 ? 0 : 101600, levels == 63 ? 0 : 65};
            run_case(c);
        }
    }
}

// Hostile expression bytecode stops the script with a numbered error:
// an unknown operation, a value stack or element nesting beyond its size.
TEST(HostileExpressions, StopWithANumberedError) {
    std::string pushes, nested;
    // The repeated values have no operator between or after them that would use them up, so they
    // pile up while the expression is worked out.
    for (int i = 0; i < 1100; ++i) pushes += "42 01 00 01 ";
    for (int i = 0; i < 140; ++i) nested += "arr[";
    nested += "0";
    // The brackets are balanced and the innermost subscript is 0. Each arr[0] is 0 again, so no
    // level is out of range and depth is the only thing left to fail.
    nested += std::string(140, ']');
    const std::string scripts[] = {
        "SYSTEM_START:\n    a = 1\n    a = {3F 00 00}\n",
        "SYSTEM_START:\n    a = 1\n    a = {" + pushes + "}\n",
        "SYSTEM_START:\n    a = 1\n    a = " + nested + "\n",
    };
    for (const std::string& script : scripts) {
        // The generated scripts run to thousands of characters; their first 60 are enough to tell
        // them apart in a failure message.
        SCOPED_TRACE(script.substr(0, 60));
        run_case(Case{"", script.c_str(), R"({"1000":[1]})", 900030, 3, "int arr[2]\n"});
    }
}

// ---- Tasks ------------------------------------------------------------------------

const Case kTasks[] = {
    {"HigherPriorityRunsFirst", R"(SYSTEM_START:
    TASK path="low", label="LOW", priority=10
    TASK path="mid", label="MID", priority=15
    TASK path="high", label="HIGH", priority=20
    WAIT frames=3
    TASK_INFO path="low", result=a, exists=1
    TASK_INFO path="high", result=b, exists=1
    WAIT frames=100
LOW:
    t += "L"
    return
MID:
    t += "M"
    TASK_END
HIGH:
    t += "H"
    return
)", R"({"1006":["HML"], "1000":[0], "1001":[0]})", 0, 0, "", 6},
    {"LocalsAndInfo", R"(SYSTEM_START:
    TASK path="w", label="WORK", priority=7, i1=3, i10=30, f2=2
    WAIT frames=2
    TASK_INFO path="w", result=c, priority=1
    TASK_INFO path="w", result=d, exists=1
    TASK_INFO path="none", result=vals[0], exists=1
    TASK_INFO path="w", result=vals[1], loop_depth=1
    WAIT frames=100
WORK:
    a = @local_int[1] + @local_int[10]
    f = @local_float[2]
    loop -1
        WAIT frames=1
    end
)", R"({"1000":[33], "1004":[2.0], "1002":[7], "1003":[1], "1008":[0,1]})", 0, 0, "int vals[2]\n", 6},
    {"PriorityOperators", R"(SYSTEM_START:
    TASK path="p", label="IDLE", priority=3
    TASK path="p", priority-=5
    TASK_INFO path="p", result=a, priority=1
    TASK path="q", label="IDLE", priority=4
    TASK path="q", priority*=3
    TASK path="q", priority/=0
    TASK_INFO path="q", result=b, priority=1
    TASK path="q", priority+=8
    TASK_INFO path="q", result=c, priority=1
    TASK_END path="p"
    TASK_INFO path="p", result=d, exists=1
    WAIT frames=100
IDLE:
    WAIT frames=1
    jump IDLE
)", R"({"1000":[1], "1001":[12], "1002":[20], "1003":[0]})"},
    {"WaitFrames", R"(SYSTEM_START:
    a = @frame_counter
    WAIT frames=3
    b = @frame_counter - a
    c = @pass_counter
    WAIT frames=1
    c = @pass_counter - c
    WAIT frames=100
)", R"({"1001":[3], "1002":[1]})", 0, 0, "", 10},
    // Among equal priorities the task created last runs first.
    {"EqualPrioritiesLastCreatedFirst", R"(SYSTEM_START:
    TASK path="x", label="X", priority=10
    TASK path="y", label="Y", priority=10
    TASK path="z", label="Z", priority=10
    WAIT frames=100
X:
    t += "x"
    return
Y:
    t += "y"
    return
Z:
    t += "z"
    return
)", R"({"1006":["zyx"]})", 0, 0, "", 5},
    // Pointing a task at a label again clears its locals; its priority stays.
    {"RestartClearsLocals", R"(SYSTEM_START:
    TASK path="w", label="W", priority=5, i1=4
    WAIT frames=1
    TASK path="w", label="W", i2=7
    WAIT frames=2
    TASK_INFO path="w", result=c, priority=1
    TASK path="w", priority/=9
    TASK_INFO path="w", result=d, priority=1
    WAIT frames=100
W:
    a = @local_int[1]
    b = @local_int[2]
    loop -1
        WAIT frames=1
    end
)", R"({"1000":[0], "1001":[7], "1002":[5], "1003":[1]})", 0, 0, "", 6},
    // A saved position restores into another task; lines of the current
    // instruction and of the outermost call.
    {"PositionAndLines", R"(SYSTEM_START:
    TASK path="w", label="W", priority=5
    WAIT frames=3
    TASK_INFO path="w", result=t, position=1
    TASK path="v", label="V", priority=4
    TASK path="v", position=t
    WAIT frames=2
    TASK_INFO path="v", result=u, script_name=1
    call S()
    TASK_INFO path="v", result=a, loop_depth=1
    WAIT frames=100
S:
    TASK_INFO result=b, outer_line=1
    TASK_INFO result=c, line=1
    return
V:
    WAIT frames=1
    jump V
W:
    loop 100
        WAIT frames=1
    end
)", R"({"1007":["main.qzs"], "1000":[1], "1001":[9], "1002":[14]})", 0, 0, "", 8},
    {"EndingTheMainTask", "SYSTEM_START:\n    a = 1\n    TASK_END path=\"SYSTEM\"\n", R"({"1000":[1]})", 101420, 3},
    {"EndingAnUnknownTask", "SYSTEM_START:\n    TASK_END path=\"ghost\"\n", R"({})", 101400, 2},
    {"ChangingAnUnknownTask", "SYSTEM_START:\n    TASK path=\"ghost\", priority=5\n", R"({})", 101400, 2},
    // A restored position claiming 64 open blocks is refused.
    {"RestoredPositionTooDeep", R"(SYSTEM_START:
    TASK path="r", label="IDLE", priority=5
    TASK path="r", position="\x01\x02\x03\x04\x05\x06\x07\x08" + "40"
    a = 1
IDLE:
    WAIT frames=1
    jump IDLE
)", R"({"1000":[0]})", 900000, 0},
};
INSTANTIATE_TEST_SUITE_P(Tasks, ScriptCase, ::testing::ValuesIn(kTasks), case_name);

// ---- MATH and random numbers ---------------------------------------------------------

const Case kMath[] = {
    {"Functions", R"(SYSTEM_START:
    MATH result=r[0], x=0, sin=1
    MATH result=r[1], x=@pi, cos=1
    MATH result=r[2], x=16, sqrt=1
    MATH result=r[3], x=-2.5, abs=1
    MATH result=r[4], x=2, y=10, pow=1
    MATH result=r[5], x=1, y=1, atan2=1
    MATH result=r[6], x=1000, log10=1
    MATH result=r[7], x=0, exp=1
    MATH result=r[8], x=1, log=1
    MATH result=r[9], x=1, atan=1
    MATH result=r[10], x=0.5, asin=1
    MATH result=r[11], x=0.5, acos=1
    MATH result=r[12], x=1, sinh=1
    MATH result=r[13], x=1, cosh=1
    MATH result=r[14], x=1, tanh=1
    MATH result=r[15], x=1, tan=1
    MATH result=a, x=17, sqrt=1
    MATH result=b, x=-5, abs=1
    MATH result=c, text="123456789", crc32=1
    d = -1
    MATH result=d, x=5
)", R"({"1008":[0.0, -1.0, 4.0, 2.5, 1024.0, 0.7853981633974483, 3.0, 1.0, 0.0, 0.7853981633974483,
        0.5235987755982989, 1.0471975511965979, 1.1752011936438014, 1.5430806348152437, 0.7615941559557649,
        1.5574077246549023],
       "1000":[4], "1001":[5], "1002":[3421780262], "1003":[-1]})", 0, 0, "float r[16]\n"},
    {"RandomStaysInRange", R"(SYSTEM_START:
    b = 100
    c = -100
    loop 400
        MATH result=a, x=10, y=1, random=1
        if a < b
            b = a
        end
        if a > c
            c = a
        end
        if a < 1 || a > 10
            d += 1
        end
    end
    MATH result=vals[0], x=5, y=5, random=1
    MATH result=vals[1], x=-3, y=-3, random=1
    MATH result=vals[2], x=-2, y=-1, random=1
    vals[2] = vals[2] == -2 || vals[2] == -1
)", R"({"1001":[1], "1002":[10], "1003":[0], "1008":[5,-3,1]})", 0, 0, "int vals[3]\n"},
    // The fixed position computation, on its three paths.
    {"TransformCalc", R"(SYSTEM_START:
    A[5] = 100
    A[6] = 50
    B[20] = 100
    B[21] = 100
    B[11] = 3
    B[12] = 4
    B[6] = 10
    B[9] = 2
    B[3] = 1
    B[28] = 1
    B[7] = 20
    B[10] = 5
    B[4] = 2
    B[18] = 10
    B[16] = 50
    B[19] = 4
    B[17] = 200
    B[13] = 7
    B[14] = 6
    loop 3
        if @loop_index == 2
            A[1] = 1
        elif @loop_index == 3
            A[7] = 1
        end
        TRANSFORM_CALC ints=A, floats=B
        k = (@loop_index - 1) * 4
        r[k] = B[31]
        r[k + 1] = B[32]
        r[k + 2] = B[33]
        r[k + 3] = B[34]
    end
)", R"({"1011":[64.0, 38.0, 50.0, 200.0, 63.0, 45.0, 50.0, 200.0, 2.0, -2.0, 50.0, 200.0]})", 0, 0,
     "int A[8]\nfloat B[35]\nint k\nfloat r[12]\n"},
};
// The integer target truncates the root of 17 to 4, and a MATH without a function leaves d at -1.
// 3421780262 is 0xCBF43926, the usual check value of CRC-32 for "123456789". Random bounds may
// come in either order and both are included; with even odds, 400 draws from ten numbers miss a
// given end about once in 10 to the 18th. The draw between -2 and -1 is reduced to 1 for "in
// range". In TransformCalc A[1] stays set during the third round, and each round stores four
// results, from r[0], r[4] and r[8].
INSTANTIATE_TEST_SUITE_P(Math, ScriptCase, ::testing::ValuesIn(kMath), case_name);

// ---- Errors, files and lines ------------------------------------------------------------

const Case kErrors[] = {
    {"UnknownVariableNumber", "SYSTEM_START:\n    a = 1\n    b = $2500\n", R"({"1000":[1]})", 108010, 3},
    {"InvalidCommand", "SYSTEM_START:\n    a = 1\n    RESERVED_60\n    a = 2\n", R"({"1000":[1]})", 900050, 0},
};
// $2500 lies beyond the table's limit of 1999. The reserved command is reported without a line, so
// only its number is checked, together with a keeping 1 because the line after it never runs.
INSTANTIATE_TEST_SUITE_P(Errors, ScriptCase, ::testing::ValuesIn(kErrors), case_name);

// Parameters of one call do not leak into the next call from the same level.
const Case kCallLevels[] = {
    {"FramesStartClean", R"(SYSTEM_START:
    call A(1, 2, 3.5, "q")
    call B(9)
    WAIT frames=100
A:
    return 1, 2, 3
B:
    a = @in_int[2] + @in_given[2] * 10
    f = @in_float[3]
    t = @in_text[4]
    b = @out_int[3]
    c = @in_int[1]
    return
)", R"({"1000":[0], "1004":[0.0], "1006":[""], "1001":[0], "1002":[9]})"},
};
// B receives a single parameter after A got four and returned three values. Anything left over
// would show: a would become 2 + 1 * 10 = 12, f 3.5, t "q" and b 3. Only c, read from B's own
// parameter, may hold a value.
INSTANTIATE_TEST_SUITE_P(CallLevels, ScriptCase, ::testing::ValuesIn(kCallLevels), case_name);

// A variable of script scope appears when its script is first loaded and
// keeps its value from then on.
TEST(ScriptScope, CreatedWhenTheOwnerIsLoaded) {
    // a starts at 9 so that the 0 written by the type query cannot be mistaken for an untouched
    // variable. Numbers follow the declarations: a is 1000, b 1001 and per 1002.
    Game game;
    game.write("project.qzp",
               "script \"main.qzs\"\nscript \"sub/lib.qzs\"\nint a = 9\nint b = 0\n"
               "int per = 5 scope 2 owner \"sub/lib.qzs\"\n");
    // The type query has to come before the first call, since that call is what loads the library
    // script.
    game.write("main.qzs",
               "SYSTEM_START:\n    VARIABLE_INFO source=per, result=a, type=1\n    call LIB()\n    call LIB() -> b\n"
               "    WAIT frames=100\n");
    game.write("sub/lib.qzs", "LIB:\n    per += 1\n    return per\n");
    RunResult r = game.run(3);
    ASSERT_TRUE(r.assembled) << r.assembler_errors;
    EXPECT_TRUE(r.dump["errors"].empty()) << r.dump["errors"].dump();
    EXPECT_EQ(values_of(r.dump, 1000), json::parse("[0]"));  // not created yet
    // per starts at 5 and the two calls raise it to 6 and 7. Creating it anew for the second call
    // would return 6.
    EXPECT_EQ(values_of(r.dump, 1001), json::parse("[7]"));
    // The variable is still in the dump after the library's calls have returned.
    EXPECT_EQ(values_of(r.dump, 1002), json::parse("[7]"));
}

// Running past the last instruction of a script stops with an internal
// error instead of reading beyond the script.
TEST(ErrorPlace, RunningOffTheEndOfAScript) {
    // The project is written by hand here because run_case() would append a WAIT and the script
    // would never reach its end.
    Game game;
    game.write("project.qzp", "script \"main.qzs\"\nint a = 0\n");
    game.write("main.qzs", "SYSTEM_START:\n    a = 5\n");
    RunResult r = game.run(3);
    ASSERT_TRUE(r.assembled) << r.assembler_errors;
    ASSERT_FALSE(r.dump["errors"].empty());
    EXPECT_EQ(r.dump["errors"][0]["number"], 900100);
    EXPECT_EQ(r.dump["errors"][0]["text"].get<std::string>().find("エラー文字列の指定ミス"), std::string::npos);
    // The last instruction still took effect; the error belongs to the step after it.
    EXPECT_EQ(values_of(r.dump, 1000), json::parse("[5]"));
    EXPECT_NE(r.status, 0);
    // A read beyond the script could kill the process, which would show as -1, so an ordinary
    // error status is asked for.
    EXPECT_NE(r.status, -1);
}

// An error in another script file names that file and its own line.
TEST(ErrorPlace, NamesTheFileAndLineOfTheFailingScript) {
    Game game;
    game.write("project.qzp", "script \"main.qzs\"\nscript \"sub/lib.qzs\"\nint a = 0\n");
    game.write("main.qzs", "SYSTEM_START:\n    a = 1\n    call LIB()\n    a = 3\n");
    game.write("sub/lib.qzs", "// library\nLIB:\n    a = 2\n    a = num(\"zz\")\n    return\n");
    RunResult r = game.run(3);
    ASSERT_TRUE(r.assembled) << r.assembler_errors;
    ASSERT_FALSE(r.dump["errors"].empty());
    const json& e = r.dump["errors"][0];
    EXPECT_EQ(e["number"], 108210);
    EXPECT_EQ(e["line"], 4);
    std::string file = e["file"].get<std::string>();
    // Either path separator is accepted; the check on standard error then uses the dump's own
    // spelling, so both reports must agree.
    EXPECT_TRUE(file == "sub/lib.qzs" || file == "sub\\lib.qzs") << file;
    EXPECT_NE(r.err.find(file + ":4: error 108210:"), std::string::npos) << r.err;
    // The value from inside the library shows that the error ended the whole task: had only the
    // call been abandoned, a would be 3.
    EXPECT_EQ(values_of(r.dump, 1000), json::parse("[2]"));
    EXPECT_NE(r.status, 0);
}

}  // namespace
}  // namespace qz::e2e
