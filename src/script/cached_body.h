// The cached form of a script body: built once when the body loads, beside
// the bytecode, which stays the source of truth (saved task positions,
// label lookups, the disassembler and error reports read the bytecode and
// the argument records as they always did).
//
// For every argument record the cache holds the per-instruction map that
// argument fetch fills the slots from (id, declared kind and range code of
// the instruction's own command, the record's fields, its bytecode bounded
// once) and the decoded form of its bytecode for the evaluation the fetch
// makes. For every instruction the dispatch table holds the handler the
// loader bound, side by side with an optional fast path and the decoded
// arguments it reads. Commands offer fast paths by registering a decoder
// for their handler; a decoder that cannot prove an instruction leaves it
// to the handler.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "format/records.h"
#include "script/command_types.h"
#include "script/evaluator_cached.h"

namespace qz {

struct ScriptBody;

inline constexpr uint8_t kUndeclaredArgument = 0xFF;

// One argument record as argument fetch needs it.
struct CachedArgument {
    uint8_t id = 0;
    uint8_t eval_type = 0;
    uint8_t op = 0;
    uint8_t kind = kUndeclaredArgument;  // declared kind for the instruction's opcode
    uint8_t range_code = 0;   // 0: no range check (codes above 28 check nothing either)
    bool call_variant = false;  // text evaluated with text type 3 (the call instruction)
    uint32_t length = 0;      // the record's fields as they stand
    uint32_t offset = 0;
    const uint8_t* code = nullptr;  // the bytecode, bounded by the expression data
    uint32_t code_length = 0;
    std::string_view command_name;   // for range errors
    std::string_view argument_name;
    CachedExpr expr;  // the evaluation the fetch makes (kinds 0 and 1)
};

// A fast path: runs one instruction from its decoded form and returns what
// the handler would return.
using CachedFastPath = int (*)(const void* decoded);

struct DispatchEntry {
    CachedFastPath fast = nullptr;  // null: the handler runs
    const void* decoded = nullptr;
    CommandHandler handler = nullptr;
};

struct CachedBody {
    std::vector<CachedArgument> args;  // one per argument record, in record order
    // Decoded instructions that fast paths own.
    std::vector<std::shared_ptr<void>> owned;
};

// What a fast-path decoder sees of the instruction it decodes.
struct CachedDecodeContext {
    ScriptBody& body;
    uint32_t pc;
    // The instruction's argument records and their cached map.
    const ArgumentRecord* records() const;
    const CachedArgument* cached_args() const;
    int record_count() const;
    int param_count() const;
    // Keeps a decoded form alive as long as the body.
    template <class T>
    T* keep(std::shared_ptr<T> p) {
        T* raw = p.get();
        own(std::move(p));
        return raw;
    }
    void own(std::shared_ptr<void> p);
};

// Decodes instruction `pc` for a fast path: fills `entry.fast` and
// `entry.decoded`, or returns false to leave the instruction to its handler.
using CachedDecoder = bool (*)(CachedDecodeContext& context, DispatchEntry& entry);

// Offers a fast path for every instruction bound to `handler`. Commands
// register at static initialisation, beside their handlers.
void register_cached_command(CommandHandler handler, CachedDecoder decoder);

// Builds the cached form and the dispatch table of a loaded body (the
// loader calls it once the body's variables are created; tests that build
// bodies by hand may call it too). Replaces what was there.
void build_cached_body(ScriptBody& body);

// Counts the builds of cached forms: what was decoded from another body's
// cached form is stale once this has changed.
uint64_t cached_build_generation();

// Turns the cached form off and on for bodies built afterwards (the
// differential tests compare both paths; default on).
void set_cached_form_enabled(bool enabled);
bool cached_form_enabled();

}  // namespace qz
