/*
 * Turns a loaded script body into the arrays that dispatch and the fast paths read.
 * build_cached_body first decodes the argument records, then binds a handler to each instruction
 * and offers it to the decoder registered for that handler. Decoders read the cached arguments
 * through the context and store their decoded forms in the same cache. The registry and the on/off
 * switch are process-wide, so changing either affects only bodies built afterwards.
 */
#include "script/cached_body.h"

#include <utility>

#include "script/command_table.h"
#include "script/script_set.h"

namespace qz {

namespace {

bool g_enabled = true;
uint64_t g_generation = 0;

// A function-local static is constructed on first use, so commands can register during static
// initialisation whatever order the translation units run in.
std::vector<std::pair<CommandHandler, CachedDecoder>>& decoders() {
    static std::vector<std::pair<CommandHandler, CachedDecoder>> d;
    return d;
}

CachedDecoder decoder_for(CommandHandler handler) {
    for (const auto& [h, d] : decoders())
        if (h == handler) return d;
    return nullptr;
}

constexpr uint8_t kOpcodeCall = 44;

}  // namespace

const ArgumentRecord* CachedDecodeContext::records() const { return body.args_of(pc); }
const CachedArgument* CachedDecodeContext::cached_args() const {
    return body.cached->args.data() + body.arg_first[pc];
}
int CachedDecodeContext::record_count() const { return body.arg_counts[pc]; }
int CachedDecodeContext::param_count() const { return body.param_counts[pc]; }
void CachedDecodeContext::own(std::shared_ptr<void> p) { body.cached->owned.push_back(std::move(p)); }

void register_cached_command(CommandHandler handler, CachedDecoder decoder) {
    for (auto& [h, d] : decoders())
        if (h == handler) {
            // Registering a handler again replaces its decoder, which keeps one entry per handler.
            d = decoder;
            return;
        }
    decoders().emplace_back(handler, decoder);
}

void set_cached_form_enabled(bool enabled) { g_enabled = enabled; }
bool cached_form_enabled() { return g_enabled; }

uint64_t cached_build_generation() { return g_generation; }

void build_cached_body(ScriptBody& body) {
    // Counted before the early returns: the reset below already frees decoded forms others may
    // point to, even if nothing is rebuilt.
    ++g_generation;
    body.cached.reset();
    body.dispatch.clear();
    if (!g_enabled) return;
    const uint32_t count = body.instruction_count;
    // A body whose tables do not agree with its count is left to the
    // general path, which checks every access.
    if (body.opcodes.size() < count || body.arg_counts.size() < count || body.arg_first.size() < count ||
        body.param_counts.size() < count || body.handler_tables[1].size() < count)
        return;
    // The sum is made in 64 bits so that it cannot wrap past the check. With 10 records, first 8
    // and count 3 give 11 and the body gets no cache.
    for (uint32_t k = 0; k < count; ++k)
        if (uint64_t(body.arg_first[k]) + body.arg_counts[k] > body.args.size()) return;

    auto cached = std::make_unique<CachedBody>();
    // Sized once and not resized later: decoded forms may hold pointers to expressions inside
    // these elements.
    cached->args.resize(body.args.size());
    const ScriptSet& set = script_set();
    const size_t data_size = body.expr_data.size();
    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t opcode = body.opcodes[k];
        const CommandDecl* decl = opcode < set.commands.size() ? &set.commands[opcode] : nullptr;
        for (uint32_t j = 0; j < body.arg_counts[k]; ++j) {
            const size_t index = size_t(body.arg_first[k]) + j;
            const ArgumentRecord& rec = body.args[index];
            CachedArgument& a = cached->args[index];
            a.id = rec.id;
            a.eval_type = rec.eval_type;
            a.op = rec.op;
            a.length = rec.length;
            a.offset = rec.offset;
            // The loader has checked offset + length against the expression
            // data; a resolved jump's length field is not a length.
            const bool in_bounds = uint64_t(rec.offset) + rec.length <= data_size;
            // With 100 data bytes, offset 90 and length 20 reach 110, so the record gets the start
            // of the data and length 0.
            a.code = body.expr_data.data() + (in_bounds ? rec.offset : 0);
            a.code_length = in_bounds ? rec.length : 0;
            a.call_variant = opcode == kOpcodeCall;
            const ArgumentDecl* ad = (decl && rec.id < decl->args.size()) ? &decl->args[rec.id] : nullptr;
            if (!ad) continue;
            // A declared kind that happens to equal the undeclared marker is
            // just another kind that evaluates nothing.
            a.kind = ad->kind == kUndeclaredArgument ? 3 : ad->kind;
            // Codes outside 1..28 become 0, so decoders detect a range check by comparing with 0.
            a.range_code = (ad->range_code >= 1 && ad->range_code <= 28) ? ad->range_code : 0;
            a.command_name = decl->name;
            a.argument_name = ad->name;
            if (a.kind == 0)
                a.expr = decode_cached_expression(a.code, a.code_length, rec.eval_type, CachedEntry::Int);
            else if (a.kind == 1)
                a.expr = decode_cached_expression(a.code, a.code_length, a.call_variant ? 3 : rec.eval_type,
                                                  CachedEntry::Text);
        }
    }
    // Must precede the dispatch loop, because decoders dereference body.cached.
    body.cached = std::move(cached);

    body.dispatch.resize(count);
    for (uint32_t k = 0; k < count; ++k) {
        DispatchEntry& d = body.dispatch[k];
        CommandHandler h = body.handler_tables[1][k];
        // The loader's binding wins; a null one falls back to the opcode table, which returns a
        // callable handler.
        d.handler = h ? h : command_handler(body.opcodes[k]);
        if (CachedDecoder decode = decoder_for(d.handler)) {
            CachedDecodeContext context{body, k};
            if (!decode(context, d)) {
                // A decoder may have filled the entry before giving up; clearing it makes the
                // handler run.
                d.fast = nullptr;
                d.decoded = nullptr;
            }
        }
    }
}

}  // namespace qz
