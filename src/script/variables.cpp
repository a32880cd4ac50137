/*
 * Keeps script variables in one table indexed by number and converts between int and float on
 * reads and stores; text is not converted. Reads of numbers below kFirstScriptVariable go to the
 * computed system variables instead. install_variable_store() connects the store to the evaluator,
 * the state dump and the loader. init_global_variables() then sizes the table and creates the
 * globals, init_script_variables() adds those of one script, and reinit_selected_globals() puts
 * chosen globals back to their initial values. All three walk the same definition records and end
 * in VariableStore::create(), which replaces a variable's whole storage.
 */
#include "script/variables.h"

#include <algorithm>
#include <limits>
#include <new>

#include "base/byte_reader.h"
#include "base/json_writer.h"
#include "base/report.h"
#include "base/state_dump.h"
#include "base/sjis.h"
#include "script/evaluator.h"
#include "script/loader.h"
#include "script/script_set.h"
#include "script/system_variables.h"
#include "script/script_random.h"

namespace qz {

namespace {

// A text element keeps at most 65,534 bytes; longer texts are cut at a
// character boundary so a double-byte character is never split.
std::string_view clip_text(std::string_view s, size_t limit) {
    if (s.size() <= limit) return s;
    size_t n = 0;
    // With a limit of 4, a single-byte character followed by two double-byte ones (5 bytes) takes
    // n to 1, then 3; the next would reach 5, so 3 bytes are kept.
    while (n < limit) {
        size_t len = (is_sjis_lead(s[n]) && n + 1 < s.size()) ? 2 : 1;
        if (n + len > limit) break;
        n += len;
    }
    return s.substr(0, n);
}

// The element count is kept equal to the length of the vector that the variable's type uses, so
// this one test guards the indexing in the reads and stores below.
bool in_range(const Variable& v, int64_t element) { return element >= 0 && element < v.element_count; }

}  // namespace

// Moves on at the start of reset(), create() and resize(), even when the call then fails. An
// unchanged count therefore means that no table entry or element vector has been replaced by them;
// plain stores leave it alone.
uint64_t g_variable_layout = 0;

// Drops all variables with their contents, so each one needs create() again before it holds
// anything. Pointers obtained from record() do not survive this call.
void VariableStore::reset(int32_t count) {
    ++g_variable_layout;
    table_.clear();
    count_ = 0;
    // Variable numbers are 16-bit wherever scripts name them, so a larger
    // table (from a damaged qzt.qbn) could never be used.
    count = std::clamp<int32_t>(count, 0, kMaxVariableCount);
    table_.resize(static_cast<size_t>(count));
    count_ = count;
}

// Null for a number outside the table, which callers must test. System variable numbers have
// entries here too, although reads of their values never use them.
Variable* VariableStore::record(int32_t number) {
    if (number < 0 || number >= size()) return nullptr;
    return &table_[static_cast<size_t>(number)];
}

const Variable* VariableStore::record(int32_t number) const {
    if (number < 0 || number >= size()) return nullptr;
    return &table_[static_cast<size_t>(number)];
}

// Builds a variable, or rebuilds an existing one from its initial value. Returns 0, or -1 after a
// report, and on failure the former type, sizes and contents stay in place.
int VariableStore::create(int32_t number, VarType type, const std::vector<int64_t>& dims,
                          const InitialValue& initial) {
    ++g_variable_layout;
    Variable* v = record(number);
    if (!v) {
        report_error_at(kErrVariableBeyondTable, true, {number});
        return -1;
    }
    if (dims.size() > kMaxDimensions) {
        // More subscripts than a variable can have: the same error as a
        // count out of range, so a hostile declaration cannot get through.
        report_error_at(kErrArrayTooLarge, true, {static_cast<int64_t>(kMaxElements)});
        return -1;
    }
    // The product saturates above the limit, so no size overflows; a zero
    // or negative size makes the count invalid.
    int64_t count = 1;
    bool non_positive = false;
    // Sizes 3 and 4 give 12 elements. With no sizes the count stays 1, so a plain variable is
    // stored as a single element.
    for (int64_t d : dims) {
        if (d <= 0) {
            non_positive = true;
            continue;
        }
        // Once the count is past the limit it stays at kMaxElements + 1, because later sizes are
        // at least 1 and cannot bring it back down.
        if (count > kMaxElements || d > kMaxElements) {
            count = kMaxElements + 1;
        } else {
            count *= d;
        }
    }
    // A zero or negative size takes precedence: a declaration with one such size and one huge size
    // is reported as empty, not as too large.
    if (!non_positive && count > kMaxElements) {
        report_error_at(kErrArrayTooLarge, true, {static_cast<int64_t>(kMaxElements)});
        return -1;
    }
    if (non_positive) {
        report_error_at(kErrArrayEmpty, true);
        return -1;
    }
    // Every text element gets its own copy of the initial text; a copy of a
    // long text in millions of elements is refused like any allocation
    // that cannot be made.
    if (type == VarType::Text &&
        static_cast<uint64_t>(count) * (std::min(initial.text.size(), kMaxTextElement) + 32) > kMaxTextArrayBytes) {
        // The estimate adds 32 bytes to each element's text, so that many empty texts also count:
        // 1,000 elements of a 10-byte text are measured as 42,000 bytes.
        report_error_at(kErrVarMemory, true);
        return -1;
    }
    // The new contents are built in locals first. If memory runs out here, the variable has not
    // been touched yet.
    try {
        std::vector<int64_t> ints;
        std::vector<double> floats;
        std::vector<std::string> texts;
        switch (type) {
        case VarType::Int: ints.assign(static_cast<size_t>(count), initial.i); break;
        case VarType::Float: floats.assign(static_cast<size_t>(count), initial.f); break;
        case VarType::Text:
            texts.assign(static_cast<size_t>(count), std::string(clip_text(initial.text, kMaxTextElement)));
            break;
        case VarType::None: break;
        }
        // All three vectors are replaced, two of them by empty ones, so a change of type also
        // releases the storage of the old type.
        v->int_data = std::move(ints);
        v->float_data = std::move(floats);
        v->text_data = std::move(texts);
    } catch (const std::bad_alloc&) {
        report_error_at(kErrVarMemory, true);
        return -1;
    }
    v->var_type = type;
    v->dim_count = static_cast<uint8_t>(dims.size());
    // Unused sizes are zeroed because dimension() returns them for an index past the declared
    // count.
    v->dims.fill(0);
    for (size_t i = 0; i < dims.size(); ++i) v->dims[i] = static_cast<uint32_t>(dims[i]);
    v->element_count = count;
    return 0;
}

// Changes the element count while keeping the contents: elements up to the smaller count survive,
// and added ones are 0 or empty, not the declared initial value. A missing or untyped variable
// gives -1 without a report; the other failures report first.
int VariableStore::resize(int32_t number, int64_t new_count) {
    ++g_variable_layout;
    Variable* v = record(number);
    if (!v || v->var_type == VarType::None) return -1;
    if (new_count > kMaxElements) {
        report_error_at(kErrArrayTooLarge, true, {static_cast<int64_t>(kMaxElements)});
        return -1;
    }
    if (new_count <= 0) {
        report_error_at(kErrArrayEmpty, true);
        return -1;
    }
    try {
        switch (v->var_type) {
        case VarType::Int: v->int_data.resize(static_cast<size_t>(new_count), 0); break;
        case VarType::Float: v->float_data.resize(static_cast<size_t>(new_count), 0.0); break;
        case VarType::Text: v->text_data.resize(static_cast<size_t>(new_count)); break;
        case VarType::None: break;
        }
    } catch (const std::bad_alloc&) {
        report_error_at(kErrVarMemory, true);
        return -1;
    }
    // The count follows only after the vector has its new length. If the allocation fails, the old
    // count still matches the old data.
    v->element_count = new_count;
    v->dims[0] = static_cast<uint32_t>(new_count);
    return 0;
}

// System numbers exist even when the table is shorter than they are. A script number counts as
// existing once the table covers it, even if no definition has given it a type.
bool VariableStore::exists(int32_t number) const {
    if (number >= 0 && number < kFirstScriptVariable) return true;
    return number >= 0 && number < size();
}

VarType VariableStore::type(int32_t number) const {
    if (number >= 0 && number < kFirstScriptVariable) return system_variable_entry(number).type;
    const Variable* v = record(number);
    return v ? v->var_type : VarType::None;
}

// Sizes declared for a system number in the table take precedence over its system entry. Without
// them, a system number that accepts subscripts appears as an array of one dimension.
int VariableStore::dimension_count(int32_t number) const {
    const Variable* v = record(number);
    if (number >= 0 && number < kFirstScriptVariable) {
        if (v && v->dim_count > 0) return v->dim_count;
        return system_variable_entry(number).elements > 0 ? 1 : 0;
    }
    return v ? v->dim_count : 0;
}

// Follows the same precedence as dimension_count(), so the two agree about a number. A system
// entry with 8 elements gives 8 for index 0 and 0 for the other indexes.
int64_t VariableStore::dimension(int32_t number, int index) const {
    if (index < 0 || index >= kMaxDimensions) return 0;
    const Variable* v = record(number);
    if (number >= 0 && number < kFirstScriptVariable) {
        if (v && v->dim_count > 0) return v->dims[static_cast<size_t>(index)];
        return index == 0 ? system_variable_entry(number).elements : 0;
    }
    return v ? v->dims[static_cast<size_t>(index)] : 0;
}

int64_t VariableStore::element_count(int32_t number) const {
    const Variable* v = record(number);
    return v ? v->element_count : 0;
}

// A text variable reads as 0, as does a missing number or element; none of these is reported. A
// float of -2.7 reads as -2.
int64_t VariableStore::read_int(int32_t number, int64_t element) {
    if (number >= 0 && number < kFirstScriptVariable) return read_system_int(number, element);
    const Variable* v = record(number);
    if (!v || !in_range(*v, element)) return 0;
    switch (v->var_type) {
    case VarType::Int: return v->int_data[static_cast<size_t>(element)];
    case VarType::Float: {
        double d = v->float_data[static_cast<size_t>(element)];
        // Truncation toward zero; values beyond 64 bits are clamped rather
        // than left undefined.
        if (!(d == d)) return 0;
        // The constant is 2 to the 63rd, one more than the largest 64-bit integer. The test must
        // include equality, since converting that value itself would already be undefined.
        if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
        if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    default: return 0;
    }
}

// Integers beyond 2 to the 53rd may be rounded here, as a double cannot hold them all exactly.
double VariableStore::read_float(int32_t number, int64_t element) {
    if (number >= 0 && number < kFirstScriptVariable) return read_system_float(number, element);
    const Variable* v = record(number);
    if (!v || !in_range(*v, element)) return 0.0;
    switch (v->var_type) {
    case VarType::Int: return static_cast<double>(v->int_data[static_cast<size_t>(element)]);
    case VarType::Float: return v->float_data[static_cast<size_t>(element)];
    default: return 0.0;
    }
}

std::string VariableStore::read_text(int32_t number, int64_t element) {
    if (number >= 0 && number < kFirstScriptVariable) {
        std::string out;
        // The result is ignored because a false return has already been reported; the caller gets
        // whatever text was written, empty if none.
        read_system_text(number, element, out);
        return out;
    }
    const Variable* v = record(number);
    // Numbers are not formatted as text here: an int or float variable reads as empty.
    if (!v || v->var_type != VarType::Text || !in_range(*v, element)) return {};
    return v->text_data[static_cast<size_t>(element)];
}

// Converts to the variable's own type, so callers need not know whether it is int or float. Failed
// is returned only after a report, while Skipped is silent.
StoreResult VariableStore::store_int(int32_t number, int64_t element, int64_t value) {
    Variable* v = record(number);
    // An element outside the variable is skipped before the type is looked
    // at, so a store there never reports anything.
    if (!v || !in_range(*v, element)) return StoreResult::Skipped;
    if (v->var_type == VarType::Text || v->var_type == VarType::None) {
        report_error_at(kErrTypeMismatch, true);
        return StoreResult::Failed;
    }
    if (v->var_type == VarType::Int)
        v->int_data[static_cast<size_t>(element)] = value;
    else
        v->float_data[static_cast<size_t>(element)] = static_cast<double>(value);
    return StoreResult::Stored;
}

StoreResult VariableStore::store_float(int32_t number, int64_t element, double value) {
    Variable* v = record(number);
    // An element outside the variable is skipped before the type is looked
    // at, so a store there never reports anything.
    if (!v || !in_range(*v, element)) return StoreResult::Skipped;
    if (v->var_type == VarType::Text || v->var_type == VarType::None) {
        report_error_at(kErrTypeMismatch, true);
        return StoreResult::Failed;
    }
    if (v->var_type == VarType::Float) {
        v->float_data[static_cast<size_t>(element)] = value;
    } else {
        int64_t i;
        // NaN is the one value that differs from itself. It becomes 0, and the clamping matches
        // read_int(), so a float stored in an int variable gives the same number as one read as an
        // int.
        if (!(value == value))
            i = 0;
        else if (value >= 9.2233720368547758e18)
            i = std::numeric_limits<int64_t>::max();
        else if (value <= -9.2233720368547758e18)
            i = std::numeric_limits<int64_t>::min();
        else
            i = static_cast<int64_t>(value);
        v->int_data[static_cast<size_t>(element)] = i;
    }
    return StoreResult::Stored;
}

// As with the numeric stores, the range is tested before the type, so a text sent to a missing
// element of an int variable is skipped silently.
StoreResult VariableStore::store_text(int32_t number, int64_t element, std::string_view text) {
    Variable* v = record(number);
    if (!v || !in_range(*v, element)) return StoreResult::Skipped;
    if (v->var_type != VarType::Text) {
        report_error_at(kErrTypeMismatch, true);
        return StoreResult::Failed;
    }
    // The element's buffer only grows: assign() keeps its capacity when a
    // shorter text is stored.
    v->text_data[static_cast<size_t>(element)].assign(clip_text(text, kMaxTextElement));
    return StoreResult::Stored;
}

// The store is created and installed as the variable access on the first call only. It is never
// deleted, so references to it stay valid until the process ends.
VariableStore& variable_store() {
    static VariableStore* store = [] {
        auto* s = new VariableStore();
        set_variable_access(s);
        return s;
    }();
    return *store;
}

// Creates the variables that the arguments select: by masks when given, else the globals for a
// negative key, else those owned by script number key. It stops at the first failure with -1, and
// variables created before that keep their new values. Without definition data it succeeds and
// does nothing.
int init_variables_from_definitions(int key, const uint8_t* masks) {
    const std::vector<uint8_t>& defs = script_set().variable_defs;
    if (defs.empty()) return 0;
    ByteReader r(defs.data(), defs.size());
    uint16_t count = 0;
    if (!r.skip(8) || !r.u16(count)) {
        report_error(104010, true, {"qzbin\\qzv.qbn"});
        return -1;
    }
    VariableStore& store = variable_store();
    for (uint32_t i = 0; i < count; ++i) {
        // A record has 8 fixed bytes, 4 for each dimension, then the initial value: 8 bytes for a
        // number, or a 2-byte length and that many bytes for a text. An int with two dimensions
        // thus takes 24 bytes.
        uint8_t scope_byte = 0, sub_kind = 0, type = 0, dim_count = 0;
        uint16_t owner = 0, number = 0;
        bool ok = r.u8(scope_byte) && r.u8(sub_kind) && r.u16(owner) && r.u16(number) && r.u8(type) &&
                  r.u8(dim_count);
        std::vector<int64_t> dims;
        // These limits must hold before the type is used below to index the masks and to choose
        // how the initial value is read.
        ok = ok && dim_count <= kMaxDimensions && type >= 1 && type <= 3;
        for (uint8_t d = 0; ok && d < dim_count; ++d) {
            uint32_t size = 0;
            ok = r.u32(size);
            // The size is taken as signed, so 0xFFFFFFFF becomes -1 and create() refuses it as an
            // empty array instead of seeing a huge one.
            dims.push_back(static_cast<int64_t>(static_cast<int32_t>(size)));
        }
        InitialValue initial;
        std::span<const uint8_t> text_code;
        if (ok) {
            if (type == 1) {
                ok = r.i64(initial.i);
            } else if (type == 2) {
                ok = r.f64(initial.f);
            } else {
                uint16_t k = 0;
                ok = r.u16(k) && r.bytes(k, text_code);
            }
        }
        if (!ok) {
            // A damaged definition file: nothing after the bad record can be
            // trusted.
            report_error(104010, true, {"qzbin\\qzv.qbn"});
            return -1;
        }
        int8_t scope = static_cast<int8_t>(scope_byte);
        bool wanted;
        if (masks) {
            // There is one mask for each type, in the order int, float, text, and bit 0 stands for
            // sub_kind 1. An int mask of 5 selects int variables of sub_kind 1 and 3.
            uint8_t mask = masks[type - 1];
            wanted = scope == 1 && sub_kind >= 1 && sub_kind <= 4 && (mask & (1u << (sub_kind - 1))) != 0;
        } else if (key < 0) {
            wanted = scope == 1 || scope == 3;
        } else {
            wanted = scope == 2 && owner == key;
        }
        // Records vary in length, so an unwanted one can be passed over only now, after it has
        // been read to its end.
        if (!wanted) continue;
        // Tested here as well as in create(), because the record is dereferenced before create()
        // is called.
        if (number >= store.size()) {
            report_error(kErrVariableBeyondTable, true, {static_cast<int>(number)});
            return -1;
        }
        // The initial text is stored as an expression. It is evaluated only for selected records,
        // so the others cost nothing and cannot raise evaluation errors.
        if (type == 3) initial.text = evaluator().as_text(text_code.data(), text_code.size(), 3);
        Variable* v = store.record(number);
        v->sub_kind = sub_kind;
        if (store.create(number, static_cast<VarType>(type), dims, initial) != 0) return -1;
    }
    return 0;
}

// Writes the script variables that have a type, leaving out the system variables. The text goes
// through value_sjis() since elements hold Shift-JIS bytes.
void write_variables_json(JsonWriter& w) {
    const VariableStore& store = variable_store();
    static const char* type_names[4] = {"none", "int", "float", "text"};
    w.begin_array();
    for (int32_t n = kFirstScriptVariable; n < store.size(); ++n) {
        const Variable* v = store.record(n);
        if (!v || v->var_type == VarType::None) continue;
        w.begin_object();
        w.member("number", n);
        w.member("type", type_names[static_cast<int>(v->var_type)]);
        w.member("sub_kind", static_cast<int>(v->sub_kind));
        w.key("dims");
        w.begin_array();
        for (int d = 0; d < v->dim_count; ++d) w.value(static_cast<unsigned>(v->dims[static_cast<size_t>(d)]));
        w.end_array();
        auto write_element = [&](size_t k) {
            switch (v->var_type) {
            case VarType::Int: w.value(static_cast<long long>(v->int_data[k])); break;
            case VarType::Float: w.value(v->float_data[k]); break;
            default: w.value_sjis(v->text_data[k]); break;
            }
        };
        // A plain variable gets its value under "value" as well as in the "values" list. An array
        // declared with one element has a dimension and so gets only the list.
        if (v->dim_count == 0 && v->element_count == 1) {
            w.key("value");
            write_element(0);
        }
        w.key("values");
        w.begin_array();
        for (int64_t k = 0; k < v->element_count; ++k) write_element(static_cast<size_t>(k));
        w.end_array();
        w.end_object();
    }
    w.end_array();
}

// Start-up step that must come before the loader asks for variables, since the initialiser is
// registered here.
void install_variable_store() {
    // Installs the store again even if it already exists, so it replaces any other access set
    // since its creation.
    set_variable_access(&variable_store());
    // The local time of elements 8-15 of system variable 0, and the one
    // seeding of the scripts' random numbers, both belong to start-up.
    record_start_time();
    seed_script_random(millisecond_clock());
    register_state_section("variables", write_variables_json);
    // The loader passes a negative key for the globals and a script number for the variables of
    // one script.
    set_variable_initialiser([](int key) { return key < 0 ? init_global_variables() : init_script_variables(key); });
}

// Empties the table first, so variables created for single scripts are lost as well and need
// init_script_variables() again.
int init_global_variables() {
    // Numbers start at 0, hence the extra entry: a highest number of 1,203 needs 1,204 entries.
    variable_store().reset(script_set().highest_variable + 1);
    return init_variables_from_definitions(-1);
}

// Leaves the table's size and the other variables alone; running it again for a script puts that
// script's variables back to their initial values.
int init_script_variables(int script_no) { return init_variables_from_definitions(script_no); }

// Works on the existing table without a reset, so unselected variables keep their values. Only
// scope 1 is considered, unlike init_global_variables(), which also creates scope 3.
int reinit_selected_globals(uint8_t int_mask, uint8_t float_mask, uint8_t text_mask) {
    const uint8_t masks[3] = {int_mask, float_mask, text_mask};
    // The key has no effect here, since masks take precedence over it.
    return init_variables_from_definitions(-1, masks);
}

}  // namespace qz
