// The virtual machine side by side with Lua 5.4 on five small programs: an
// integer loop, an array read/write loop over 1,000 elements, a text built
// by 16-byte appends, call/return with two parameters and a result, and
// float arithmetic; and on eleven more shapes (a branch, a counted loop,
// nested loops, a routine with a body, recursion, a bubble sort, a sieve,
// a two-dimensional array, an elif chain, break and continue, counted
// loops inside a counted loop).
//
// Each program is written once in the script language, assembled in memory
// with the assembler library, loaded through the real loader and run the way
// a game runs it: one scheduler frame runs the SYSTEM task through the
// handler tables until it waits for the next frame, so one benchmark
// iteration is one whole run of the program. Start-up (assembly, loading,
// the first frame) happens before timing. The Lua twin of each program is
// the same loop with local variables, compiled once and called through the
// C API once per iteration. Both report items per second = loop rounds per
// second; the ratio Lua time / VM time is the VM's speed relative to Lua.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "asm/asm_assembler.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "format/qbn_writer.h"
#include "script/loader.h"
#include "script/scheduler.h"
#include "script/variables.h"
#include "shell/opcode_table.h"

namespace {

using namespace qz;

constexpr int kRounds = 1000;       // loop rounds per run of the loop programs
constexpr int kAppends = 255;       // 255 x 16 bytes: the longest text an expression holds
constexpr int kArraySize = 1000;

struct Program {
    const char* name;
    const char* declarations;  // project lines
    std::string script;        // main.qzs: the body between SYSTEM_START and the wait
    std::string lua;           // defines the global function `run`
    int rounds;
    std::string routines = "";  // more routines after ADD in main.qzs
};

std::string rounds_text(int n) { return std::to_string(n); }

const std::vector<Program>& programs() {
    static const std::vector<Program> p = {
        {"IntLoop", "int i = 0\nint s = 0\n",
         "    i = 0\n    s = 0\n    while i < " + rounds_text(kRounds) +
             "\n        s += i % 7\n        i += 1\n    end\n",
         "function run(n) local i, s = 0, 0 while i < n do s = s + i % 7; i = i + 1 end return s end", kRounds},
        {"ArrayLoop", "int i = 0\nint arr[1000] = 0\n",
         "    i = 0\n    while i < " + rounds_text(kArraySize) +
             "\n        arr[i] = arr[i] + i\n        i += 1\n    end\n",
         "local a = {} for k = 1, 1000 do a[k] = 0 end\n"
         "function run(n) local t, i = a, 1 while i <= n do t[i] = t[i] + i; i = i + 1 end return t[n] end",
         kArraySize},
        {"TextAppend", "int i = 0\ntext t = \"\"\n",
         "    t = \"\"\n    i = 0\n    while i < " + rounds_text(kAppends) +
             "\n        t += \"0123456789abcdef\"\n        i += 1\n    end\n",
         "function run(n) local t, i = '', 0 while i < n do t = t .. '0123456789abcdef'; i = i + 1 end "
         "return #t end",
         kAppends},
        {"CallReturn", "int i = 0\nint s = 0\n",
         "    i = 0\n    s = 0\n    while i < " + rounds_text(kRounds) +
             "\n        call ADD(i, 2) -> s\n        i += 1\n    end\n",
         "local function add(a, b) return a + b end\n"
         "function run(n) local i, s = 0, 0 while i < n do s = add(i, 2); i = i + 1 end return s end",
         kRounds},
        {"FloatArith", "int i = 0\nfloat x = 0\nfloat y = 0\n",
         "    i = 0\n    x = 1.0\n    y = 0.0\n    while i < " + rounds_text(kRounds) +
             "\n        x = x * 1.000001 + 0.5\n        y = y + x / 3.0\n        i += 1\n    end\n",
         "function run(n) local i, x, y = 0, 1.0, 0.0 while i < n do x = x * 1.000001 + 0.5; "
         "y = y + x / 3.0; i = i + 1 end return y end",
         kRounds},
        // Beyond the five: a branch in the loop, a counted loop, nested
        // loops, and a routine that works in a variable before returning.
        {"Branch", "int i = 0\nint s = 0\n",
         "    i = 0\n    s = 0\n    while i < " + rounds_text(kRounds) +
             "\n        if i % 3 == 0\n            s += i\n        else\n            s -= 1\n        end\n"
             "        i += 1\n    end\n",
         "function run(n) local i, s = 0, 0 while i < n do if i % 3 == 0 then s = s + i else s = s - 1 end "
         "i = i + 1 end return s end",
         kRounds},
        {"CountedLoop", "int s = 0\n",
         "    s = 0\n    loop " + rounds_text(kRounds) + "\n        s += @loop_index * 2\n    end\n",
         "function run(n) local s = 0 for k = 1, n do s = s + k * 2 end return s end", kRounds},
        {"Nested", "int i = 0\nint j = 0\nint s = 0\n",
         "    i = 0\n    s = 0\n    while i < 40\n        j = 0\n        while j < 25\n            s += i * j\n"
             "            j += 1\n        end\n        i += 1\n    end\n",
         "function run(n) local i, s = 0, 0 while i < 40 do local j = 0 while j < 25 do s = s + i * j; j = j + 1 end "
         "i = i + 1 end return s end",
         kRounds},
        {"CallBody", "int i = 0\nint s = 0\nint t = 0\n",
         "    i = 0\n    s = 0\n    while i < " + rounds_text(kRounds) +
             "\n        call MUL(i, 3) -> s\n        i += 1\n    end\n",
         "local function mul(a, b) local t = a * b; t = t + 1; return t end\n"
         "function run(n) local i, s = 0, 0 while i < n do s = mul(i, 3); i = i + 1 end return s end",
         kRounds, "MUL:\n    t = @in_int[1] * @in_int[2]\n    t += 1\n    return t\n"},
        // Recursion (the values kept on an array stack across the calls),
        // a bubble sort, a sieve and a two-dimensional array.
        {"Fib", "int s = 0\nint sp = 0\nint r = 0\nint stack[64] = 0\n", "    call FIB(15) -> s\n",
         "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end\n"
         "function run(n) return fib(15) end",
         1973,
         "FIB:\n    if @in_int[1] < 2\n        return @in_int[1]\n    end\n    call FIB(@in_int[1] - 1)\n"
         "    sp += 1\n    stack[sp] = @out_int[1]\n    call FIB(@in_int[1] - 2)\n    r = stack[sp] + @out_int[1]\n"
         "    sp -= 1\n    return r\n"},
        {"BubbleSort", "int i = 0\nint j = 0\nint t = 0\nint arr[100] = 0\n",
         "    i = 0\n    while i < 100\n        arr[i] = 100 - i\n        i += 1\n    end\n"
         "    i = 0\n    while i < 99\n        j = 0\n        while j < 99 - i\n            if arr[j] > arr[j + 1]\n"
         "                t = arr[j]\n                arr[j] = arr[j + 1]\n                arr[j + 1] = t\n"
         "            end\n            j += 1\n        end\n        i += 1\n    end\n",
         "function run(n) local a = {} for i = 0, 99 do a[i] = 100 - i end\n"
         "local i = 0 while i < 99 do local j = 0 while j < 99 - i do if a[j] > a[j + 1] then\n"
         "local t = a[j] a[j] = a[j + 1] a[j + 1] = t end j = j + 1 end i = i + 1 end return a[0] end",
         4950},
        {"Sieve", "int i = 0\nint j = 0\nint n = 0\nint flags[1000] = 0\n",
         "    i = 0\n    while i < 1000\n        flags[i] = 0\n        i += 1\n    end\n"
         "    n = 0\n    i = 2\n    while i < 1000\n        if flags[i] == 0\n            n += 1\n"
         "            j = i * i\n            while j < 1000\n                flags[j] = 1\n                j += i\n"
         "            end\n        end\n        i += 1\n    end\n",
         "function run(m) local f = {} for i = 0, 999 do f[i] = 0 end local n, i = 0, 2\n"
         "while i < 1000 do if f[i] == 0 then n = n + 1 local j = i * i while j < 1000 do f[j] = 1 j = j + i end end\n"
         "i = i + 1 end return n end",
         1000},
        {"Grid", "int i = 0\nint j = 0\nint s = 0\nint grid[40, 25] = 0\n",
         "    i = 0\n    s = 0\n    while i < 40\n        j = 0\n        while j < 25\n"
         "            grid[i, j] = i * j\n            s += grid[i, j]\n            j += 1\n        end\n        i += 1\n    end\n",
         "function run(n) local g = {} for i = 0, 39 do g[i] = {} end local i, s = 0, 0\n"
         "while i < 40 do local j = 0 local row = g[i] while j < 25 do row[j] = i * j s = s + row[j] j = j + 1 end\n"
         "i = i + 1 end return s end",
         kRounds},
        // An elif chain, break and continue in a while loop, counted loops
        // inside a counted loop.
        {"ElseIf", "int i = 0\nint s = 0\n",
         "    i = 0\n    s = 0\n    while i < " + rounds_text(kRounds) +
             "\n        if i % 15 == 0\n            s += 15\n        elif i % 5 == 0\n            s += 5\n"
             "        elif i % 3 == 0\n            s += 3\n        else\n            s += 1\n        end\n"
             "        i += 1\n    end\n",
         "function run(n) local i, s = 0, 0 while i < n do if i % 15 == 0 then s = s + 15 elseif i % 5 == 0 then "
         "s = s + 5 elseif i % 3 == 0 then s = s + 3 else s = s + 1 end i = i + 1 end return s end",
         kRounds},
        {"BreakContinue", "int i = 0\nint s = 0\n",
         "    i = 0\n    s = 0\n    while 1\n        i += 1\n        if i > " + rounds_text(kRounds) +
             "\n            break\n        end\n        if i % 2 == 0\n            continue\n        end\n"
             "        s += i\n    end\n",
         "function run(n) local i, s = 0, 0 while true do i = i + 1 if i > n then break end "
         "if i % 2 == 0 then goto continue end s = s + i ::continue:: end return s end",
         kRounds},
        // A call in a loop to a routine with a branch of its own (the
        // routine is more than assignments and its return).
        {"CallBranch", "int i = 0\nint s = 0\nint t = 0\n",
         "    i = 0\n    s = 0\n    while i < " + rounds_text(kRounds) +
             "\n        call ABS(i - 500) -> t\n        s += t\n        i += 1\n    end\n",
         "local function abs(x) if x < 0 then return -x end return x end\n"
         "function run(n) local i, s = 0, 0 while i < n do s = s + abs(i - 500); i = i + 1 end return s end",
         kRounds, "ABS:\n    if @in_int[1] < 0\n        return -@in_int[1]\n    end\n    return @in_int[1]\n"},
        // Recursion with two parameters (Euclid's algorithm), called from
        // a loop.
        {"CallGcd", "int i = 0\nint s = 0\nint t = 0\n",
         "    i = 1\n    s = 0\n    while i <= 200\n        call GCD(i * 7919, 104729 + i) -> t\n        s += t\n"
         "        i += 1\n    end\n",
         "local function gcd(a, b) if b == 0 then return a end return gcd(b, a % b) end\n"
         "function run(n) local i, s = 1, 0 while i <= 200 do s = s + gcd(i * 7919, 104729 + i); i = i + 1 end "
         "return s end",
         200, "GCD:\n    if @in_int[2] == 0\n        return @in_int[1]\n    end\n"
              "    call GCD(@in_int[2], @in_int[1] % @in_int[2])\n    return @out_int[1]\n"},
        // A float array element from itself, and an element from two
        // others.
        {"FloatArray", "int i = 0\nfloat fa[1000] = 1.0\n",
         "    i = 0\n    while i < 1000\n        fa[i] = fa[i] * 0.5 + 1.0\n        i += 1\n    end\n",
         "local a = {} for k = 1, 1000 do a[k] = 1.0 end\n"
         "function run(n) local t, i = a, 1 while i <= n do t[i] = t[i] * 0.5 + 1.0; i = i + 1 end return t[n] end", 1000},
        {"TwoArrays", "int i = 0\nint xa[1000] = 1\nint xb[1000] = 2\nint xc[1000] = 0\n",
         "    i = 0\n    while i < 1000\n        xc[i] = xa[i] + xb[i]\n        i += 1\n    end\n",
         "local a, b, c = {}, {}, {} for k = 1, 1000 do a[k] = 1 b[k] = 2 c[k] = 0 end\n"
         "function run(n) local i = 1 while i <= n do c[i] = a[i] + b[i]; i = i + 1 end return c[n] end", 1000},
        // Calls with float values and a text result.
        {"CallFloat", "int i = 0\nfloat x = 0\nfloat y = 0\n",
         "    i = 0\n    x = 0.5\n    y = 0.0\n    while i < " + rounds_text(kRounds) +
             "\n        call FMUL(x, 1.5) -> y\n        x = y * 0.5 + 0.25\n        i += 1\n    end\n",
         "local function fmul(a, b) return a * b end\n"
         "function run(n) local i, x, y = 0, 0.5, 0.0 while i < n do y = fmul(x, 1.5); x = y * 0.5 + 0.25; i = i + 1 end return y end",
         kRounds, "FMUL:\n    return @in_float[1] * @in_float[2]\n"},
        {"CallText", "int i = 0\nint s = 0\ntext t = \"\"\n",
         "    i = 0\n    s = 0\n    while i < " + rounds_text(kRounds) +
             "\n        call NAME(i) -> t\n        s += 1\n        i += 1\n    end\n",
         "local function name(a) return 'n' .. tostring(a) end\n"
         "function run(n) local i, s, t = 0, 0, '' while i < n do t = name(i); s = s + 1; i = i + 1 end return s end",
         kRounds, "NAME:\n    return \"n\" + str(@in_int[1])\n"},
        // Float values of more than three operands (a blend and a sum).
        {"FloatMix", "int i = 0\nfloat x = 0\nfloat y = 0\n",
         "    i = 0\n    x = 1.0\n    y = 2.0\n    while i < " + rounds_text(kRounds) +
             "\n        x = x * 0.99 + y * 0.01\n        y = y * 0.5 + x * 0.25 + 1.0\n        i += 1\n    end\n",
         "function run(n) local i, x, y = 0, 1.0, 2.0 while i < n do x = x * 0.99 + y * 0.01; "
         "y = y * 0.5 + x * 0.25 + 1.0; i = i + 1 end return y end",
         kRounds},
        // Compound conditions, a loop whose rounds depend on the data, and
        // numbers turned into texts and compared.
        {"Logic", "int i = 0\nint s = 0\n",
         "    i = 0\n    s = 0\n    while i < 1000 && s >= 0\n        if (i & 1) == 0 || i % 5 == 0\n            s += 2\n        end\n        i += 1\n    end\n",
         "function run(n) local i, s = 0, 0 while i < 1000 and s >= 0 do if (i & 1) == 0 or i % 5 == 0 then s = s + 2 end i = i + 1 end return s end", 1000},
        {"Collatz", "int i = 0\nint n = 0\nint s = 0\n",
         "    i = 1\n    s = 0\n    while i < 100\n        n = i\n        while n != 1\n            if n % 2 == 0\n                n = n / 2\n            else\n                n = 3 * n + 1\n            end\n            s += 1\n        end\n        i += 1\n    end\n",
         "function run(m) local i, s = 1, 0 while i < 100 do local n = i while n ~= 1 do if n % 2 == 0 then n = n // 2 else n = 3 * n + 1 end s = s + 1 end i = i + 1 end return s end", 3142},
        {"StrNum", "int i = 0\ntext t = \"\"\nint s = 0\n",
         "    i = 0\n    s = 0\n    while i < 1000\n        t = \"v\" + str(i)\n        if t == \"v500\"\n            s += 1\n        end\n        i += 1\n    end\n",
         "function run(n) local i, s = 0, 0 while i < 1000 do local t = 'v' .. tostring(i) if t == 'v500' then s = s + 1 end i = i + 1 end return s end", 1000},
        {"NestedCounted", "int s = 0\n",
         "    s = 0\n    loop 40\n        loop 25\n            s += @loop_index\n        end\n    end\n",
         "function run(n) local s = 0 for i = 1, 40 do for j = 1, 25 do s = s + j end end return s end", kRounds},
        // Trial division with break, a call inside a called routine, and
        // a matrix product over two-dimensional arrays.
        {"Primes", "int n = 0\nint c = 0\nint d = 0\nint p = 0\n",
         "    n = 2\n    c = 0\n    while n < 2000\n        d = 2\n        p = 1\n        while d * d <= n\n"
         "            if n % d == 0\n                p = 0\n                break\n            end\n            d += 1\n"
         "        end\n        c += p\n        n += 1\n    end\n",
         "function run(m) local n, c = 2, 0 while n < 2000 do local d, p = 2, 1 while d * d <= n do "
         "if n % d == 0 then p = 0 break end d = d + 1 end c = c + p n = n + 1 end return c end",
         1998},
        {"NestedCalls", "int i = 0\nint s = 0\nint t = 0\n",
         "    i = 0\n    s = 0\n    while i < " + rounds_text(kRounds) +
             "\n        call OUTER(i) -> t\n        s += t\n        i += 1\n    end\n",
         "local function inner(a) return a * 3 end\n"
         "local function outer(a) local t = inner(a + 1) return t * 2 end\n"
         "function run(n) local i, s = 0, 0 while i < n do s = s + outer(i) i = i + 1 end return s end",
         kRounds, "OUTER:\n    call INNER(@in_int[1] + 1) -> t\n    return t * 2\nINNER:\n    return @in_int[1] * 3\n"},
        {"Matrix", "int i = 0\nint j = 0\nint k = 0\nint s = 0\nint ga[20, 20] = 1\nint gb[20, 20] = 2\nint gc[20, 20] = 0\n",
         "    i = 0\n    while i < 20\n        j = 0\n        while j < 20\n            s = 0\n            k = 0\n"
         "            while k < 20\n                s += ga[i, k] * gb[k, j]\n                k += 1\n            end\n"
         "            gc[i, j] = s\n            j += 1\n        end\n        i += 1\n    end\n",
         "local A, B, C = {}, {}, {} for i = 0, 19 do A[i], B[i], C[i] = {}, {}, {} "
         "for j = 0, 19 do A[i][j] = 1 B[i][j] = 2 end end\n"
         "function run(n) for i = 0, 19 do local Ai, Ci = A[i], C[i] for j = 0, 19 do local s = 0 "
         "for k = 0, 19 do s = s + Ai[k] * B[k][j] end Ci[j] = s end end return C[19][19] end",
         8000},
    };
    return p;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_vs_lua: %s\n", what.c_str());
    std::exit(1);
}

// ---- The virtual machine ----------------------------------------------------

std::map<std::string, std::vector<uint8_t>> g_files;
int g_errors = 0;

// Assembles and loads one program; SYSTEM then runs it once per frame.
void load_program(const Program& p) {
    const std::string project = std::string("script \"main.qzs\"\n") + p.declarations;
    const std::string main = "SYSTEM_START:\n" + p.script +
                             "    WAIT frames=1\n    jump SYSTEM_START\n"
                             "ADD:\n    return @in_int[1] + @in_int[2]\n" + p.routines;
    CompiledSetModel model;
    std::vector<AsmDiagnostic> diags;
    if (!assemble_project(asm_input_from_memory(project, {{"main.qzs", main}}), model, diags)) {
        for (const AsmDiagnostic& d : diags) std::fprintf(stderr, "%s\n", d.text().c_str());
        fail("cannot assemble " + std::string(p.name));
    }
    g_files.clear();
    for (auto& [name, bytes] : compiled_set_files(model)) g_files[name] = std::move(bytes);

    destroy_task_tree();
    reset_script_set();
    runtime_state().quit_requested.store(false);
    runtime_state().running.store(true);
    set_error_reporter([](const ErrorReport& r) {
        ++g_errors;
        std::fprintf(stderr, "bench_vs_lua: error %d\n", r.number);
    });
    fill_command_table();
    install_variable_store();
    set_script_file_reader([](std::string_view name, std::vector<uint8_t>& out) -> FileReadResult {
        auto it = g_files.find(std::string(name));
        if (it == g_files.end()) return {104060, std::string(name)};
        out = it->second;
        return {};
    });
    create_task_tree();
    if (load_script_set() != 0) fail("cannot load " + std::string(p.name));
}

void run_frame() {
    ++runtime_state().frame_counter;
    run_frame_passes();
}

void BM_VM(benchmark::State& state, int index) {
    const Program& p = programs()[size_t(index)];
    load_program(p);
    g_errors = 0;
    run_frame();  // the first run loads nothing more, but warms the caches
    for (auto _ : state) run_frame();
    if (g_errors || runtime_state().quit_requested.load()) state.SkipWithError("the script reported an error");
    state.SetItemsProcessed(state.iterations() * p.rounds);
}

// ---- Lua 5.4 ---------------------------------------------------------------------

void BM_Lua(benchmark::State& state, int index) {
    const Program& p = programs()[size_t(index)];
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    if (luaL_dostring(L, p.lua.c_str()) != LUA_OK) fail(lua_tostring(L, -1));
    lua_getglobal(L, "run");
    const int run_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    for (auto _ : state) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, run_ref);
        lua_pushinteger(L, p.rounds);
        if (lua_pcall(L, 1, 1, 0) != LUA_OK) fail(lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    state.SetItemsProcessed(state.iterations() * p.rounds);
    lua_close(L);
}

// Results of one run must agree, so that both sides do the same work: the
// integer result of each program on the VM (its variable and element) and
// what its Lua twin returns. (ArrayLoop counts its elements from 1 in Lua,
// TextAppend and FloatArith are checked apart.)
struct ResultPlace {
    const char* name;
    int32_t var;
    int64_t element;
};
constexpr ResultPlace kResults[] = {
    {"IntLoop", 1001, 0}, {"CallReturn", 1001, 0}, {"Branch", 1001, 0},     {"CountedLoop", 1000, 0},
    {"Nested", 1002, 0},  {"CallBody", 1001, 0},   {"Fib", 1000, 0},        {"BubbleSort", 1003, 0},
    {"Sieve", 1002, 0},   {"Grid", 1002, 0},     {"ElseIf", 1001, 0},     {"BreakContinue", 1001, 0},
    {"NestedCounted", 1000, 0}, {"CallBranch", 1001, 0}, {"CallGcd", 1001, 0}, {"Logic", 1001, 0},
    {"Collatz", 1002, 0},       {"StrNum", 1002, 0},        {"CallText", 1001, 0},
    {"TwoArrays", 1003, 999},   {"Primes", 1001, 0},        {"NestedCalls", 1001, 0},
    {"Matrix", 1006, 399},
};

// What one run of a program's Lua twin returns, as an integer and a number.
struct LuaResult {
    int64_t i;
    double f;
};
LuaResult lua_result(const Program& p) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    if (luaL_dostring(L, p.lua.c_str()) != LUA_OK) fail(lua_tostring(L, -1));
    lua_getglobal(L, "run");
    lua_pushinteger(L, p.rounds);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) fail(lua_tostring(L, -1));
    const LuaResult r{lua_tointeger(L, -1), lua_tonumber(L, -1)};
    lua_close(L);
    return r;
}

void check_results() {
    for (const ResultPlace& r : kResults) {
        for (const Program& p : programs()) {
            if (std::string(p.name) != r.name) continue;
            load_program(p);
            run_frame();
            const int64_t vm = variable_store().read_int(r.var, r.element);
            const int64_t lua = lua_result(p).i;
            if (vm != lua)
                fail(std::string(p.name) + ": the VM computed " + std::to_string(vm) + ", Lua " + std::to_string(lua));
        }
    }
    load_program(programs()[2]);
    run_frame();
    if (variable_store().read_text(1001, 0).size() != size_t(kAppends) * 16) fail("TextAppend built a different text");
    load_program(programs()[4]);
    run_frame();
    if (variable_store().read_float(1002, 0) != lua_result(programs()[4]).f)
        fail("FloatArith computed a different value");
    constexpr ResultPlace kFloatResults[] = {{"FloatMix", 1002, 0}, {"CallFloat", 1002, 0}, {"FloatArray", 1001, 999}};
    for (const ResultPlace& r : kFloatResults) {
        for (const Program& p : programs()) {
            if (std::string(p.name) != r.name) continue;
            load_program(p);
            run_frame();
            if (variable_store().read_float(r.var, r.element) != lua_result(p).f)
                fail(std::string(p.name) + " computed a different value");
        }
    }
}

void register_all() {
    for (int i = 0; i < int(programs().size()); ++i) {
        const std::string name = programs()[size_t(i)].name;
        benchmark::RegisterBenchmark(("VM/" + name).c_str(), BM_VM, i);
        benchmark::RegisterBenchmark(("Lua/" + name).c_str(), BM_Lua, i);
    }
}

}  // namespace

// `--count PROGRAM N` runs one program N times on each side without timing,
// for instruction counts under callgrind (toggle collection on
// qz::run_frame_passes and lua_pcallk and divide by N times the rounds).
int count_only(const std::string& name, int n) {
    for (int i = 0; i < int(programs().size()); ++i) {
        const Program& p = programs()[size_t(i)];
        if (name != p.name) continue;
        load_program(p);
        run_frame();
        for (int k = 0; k < n; ++k) run_frame();
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        if (luaL_dostring(L, p.lua.c_str()) != LUA_OK) fail(lua_tostring(L, -1));
        for (int k = 0; k < n; ++k) {
            lua_getglobal(L, "run");
            lua_pushinteger(L, p.rounds);
            if (lua_pcall(L, 1, 1, 0) != LUA_OK) fail(lua_tostring(L, -1));
            lua_pop(L, 1);
        }
        lua_close(L);
        std::printf("%s: %d runs of %d rounds\n", p.name, n, p.rounds);
        return 0;
    }
    fail("no program " + name);
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--count") return count_only(argv[2], std::atoi(argv[3]));
    check_results();
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
