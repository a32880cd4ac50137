/*
 * Loads a compiled script program into the shared compiled_config() and script_set(), then brings
 * in script bodies one at a time by number. Files are fetched by read_file, decoded by the format
 * readers and passed through check, which turns a bad status into a report and, when fatal, a quit
 * request. load_script_set fills the tables in dependency order and finishes with the body that
 * holds SYSTEM_START. load_script_body flattens a decoded body into parallel arrays, resolves its
 * constant label names through find_label, initialises its variables and builds its cached form,
 * so the labels must be loaded before the first body.
 */
#include "script/loader.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>

#include "base/report.h"
#include "base/runtime_state.h"
#include "script/cached_body.h"
#include "script/command_table.h"
#include "script/evaluator.h"
#include "format/qbn_constants.h"
#include "format/qbn_reader.h"
#include "script/scheduler.h"
#include "storage/file_source.h"
#include "storage/pack_archive.h"

namespace qz {

namespace {

constexpr int kErrNotFound = 104060;
constexpr int kErrRead = 104010;
constexpr int kErrUnknownLabelNumber = 108180;
constexpr int kErrNoSystemTask = 101400;

// The two instructions whose label names resolve_targets tries to look up at load.
constexpr uint8_t kOpcodeJump = 43;
constexpr uint8_t kOpcodeCall = 44;

// When set, this takes precedence over g_folder and the file source chain in read_file.
ScriptFileReader g_reader;
// Set while load_script_set() loads the start body: failures end start-up.
bool body_load_fatal = false;
std::string g_folder;  // empty: read through the file source chain
// Called by load_script_set with the start label and its loaded body; a false result ends
// start-up.
SystemTaskPointer g_pointer;
// Called with -1 for the definitions of the whole set and with the body number after each body is
// loaded; a negative result means failure.
VariableInitialiser g_initialiser;

// Finds one path component in `dir` ignoring ASCII case.
bool find_component(const std::filesystem::path& dir, const std::string& name, std::filesystem::path& out) {
    std::error_code ec;
    // The exact spelling is tried first, which avoids a directory scan and decides the match where
    // names differing only in case can coexist. Otherwise the first match in directory order wins,
    // and that order is unspecified.
    if (std::filesystem::exists(dir / name, ec)) {
        out = dir / name;
        return true;
    }
    auto lower = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return s;
    };
    const std::string want = lower(name);
    // If the directory cannot be opened, the error code form yields an end iterator, so the loop
    // body never runs and the component counts as not found.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (lower(e.path().filename().string()) == want) {
            out = e.path();
            return true;
        }
    }
    return false;
}

// Default reader: loose files below the folder, '\' separated names whose
// components are matched without regard to ASCII case. The compiled files
// have fixed ASCII names, so no code page conversion is needed here.
FileReadResult read_loose(const std::string& folder, std::string_view name, std::vector<uint8_t>& out) {
    std::filesystem::path p = folder;
    size_t start = 0;
    // For `data\x.bin` (10 characters) the components are "data" from 0 to 4 and "x.bin" from 5 to
    // 10; start then becomes 11 and the loop ends. A trailing or doubled separator gives an empty
    // component, which is skipped.
    while (start <= name.size()) {
        size_t end = name.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = name.size();
        const std::string comp(name.substr(start, end - start));
        if (!comp.empty() && comp != ".") {
            // A parent step is answered as not found instead of being resolved, so it never moves
            // the walk upwards.
            if (comp == "..") return {kErrNotFound, std::string(name)};
            std::filesystem::path next;
            if (!find_component(p, comp, next)) return {kErrNotFound, std::string(name)};
            p = next;
        }
        start = end + 1;
    }
    std::error_code ec;
    // This also rejects an empty name, which leaves `p` at the folder itself, and a name that ends
    // on a directory.
    if (!std::filesystem::is_regular_file(p, ec)) return {kErrNotFound, std::string(name)};
    std::ifstream f(p, std::ios::binary);
    if (!f) return {kErrRead, std::string(name)};
    f.seekg(0, std::ios::end);
    // tellg gives -1 on failure, which the test before the resize catches; converted to size_t it
    // would be an enormous length.
    const std::streamoff size = f.tellg();
    f.seekg(0, std::ios::beg);
    if (size < 0) return {kErrRead, std::string(name)};
    out.resize(size_t(size));
    // An empty file skips the read and succeeds with an empty buffer; a short read fails the
    // stream and becomes a read error.
    if (size > 0 && !f.read(reinterpret_cast<char*>(out.data()), size)) return {kErrRead, std::string(name)};
    return {};
}

// Reads one compiled file; reports and returns false on failure. Failures
// while loading the set end the start-up (fatal); a script body missing at
// run time stops only the task that needs it.
bool read_file(std::string_view name, std::vector<uint8_t>& out, bool fatal = true) {
    FileReadResult r;
    // Callers reuse one buffer for several files, so the bytes of the previous file must not
    // survive a failed read.
    out.clear();
    try {
        if (g_reader) r = g_reader(name, out);
        else if (!g_folder.empty()) r = read_loose(g_folder, name, out);
        else r = read_script_file_from_chain(name, out);
    } catch (const std::bad_alloc&) {
        // Running out of memory is fatal even when the caller passed fatal = false.
        report_error(100010, true);
        request_quit_flag();
        return false;
    }
    if (r.error == 0) return true;
    // With kReadErrorReported the source has already made its report, so a second one is
    // suppressed, but a fatal load still has to request the quit.
    if (r.error != kReadErrorReported) {
        const std::string arg = r.detail.empty() ? std::string(name) : r.detail;
        report_error(r.error, fatal, {arg});
    }
    if (fatal) request_quit_flag();
    return false;
}

// Reports a parse failure of `name`: damage is a read failure of the file,
// the value errors keep their own numbers.
bool check(const ReadStatus& st, std::string_view name, bool fatal = true) {
    if (st) return true;
    // The report arguments depend on the number: the file name for 104010, the reader's detail for
    // 901030 and 900070, and none for the rest.
    switch (st.error) {
    case 104010:
        report_error(104010, fatal, {name});
        break;
    case 901030:
    case 900070:
        report_error(st.error, fatal, {st.detail});
        break;
    default:
        report_error(st.error, fatal);
        break;
    }
    if (fatal) request_quit_flag();
    return false;
}

}  // namespace

FileReadResult read_script_file_from_chain(std::string_view name, std::vector<uint8_t>& out) {
    FileRequest request;
    // Zero means no source has the name. A negative result becomes 901040, naming the archive
    // concerned if the request identifies one and the requested name otherwise.
    const int found = probe_sources(request, name, false);
    if (found == 0) return {kErrNotFound, std::string(name)};
    if (found < 0) {
        const PackArchive* a = request.archive >= 0 ? pack_archive(size_t(request.archive)) : nullptr;
        return {901040, a ? a->display_path : std::string(name)};
    }
    // load_request reports its own failures (104010, 104030, pack damage).
    if (load_request(request, name) != 0) return {kReadErrorReported, {}};
    // The bytes are copied out before the request's data is released, so the caller owns its
    // buffer. A negative size is treated as empty.
    out.assign(request.data, request.data + (request.size > 0 ? request.size : 0));
    release_request_data(request);
    return {};
}

// Takes its folder from the caller and ignores both g_folder and an installed reader.
FileReadResult read_script_file_from_folder(const std::string& folder_utf8, std::string_view name,
                                            std::vector<uint8_t>& out) {
    return read_loose(folder_utf8, name, out);
}

void set_script_file_reader(ScriptFileReader reader) { g_reader = std::move(reader); }
void set_script_file_folder(const std::string& folder_utf8) { g_folder = folder_utf8; }
void set_system_task_pointer(SystemTaskPointer pointer) { g_pointer = std::move(pointer); }
void set_variable_initialiser(VariableInitialiser init) { g_initialiser = std::move(init); }

// Picks the smallest listed size that covers the screen: 800 gives 1024, and 1024 stays 1024.
// Anything above 2048 gives 4096, even a screen larger than that.
int32_t texture_size_for(int32_t screen) {
    for (int32_t s : {256, 512, 1024, 2048})
        if (s >= screen) return s;
    return 4096;
}

// The shared configuration is written only after reading, decoding and check_config have all
// succeeded, so a failure leaves it as it was.
int load_compiled_config() {
    std::vector<uint8_t> data;
    if (!read_file(kConfigFileName, data)) return -1;
    ConfigModel m;
    if (!check(read_config(data, m), kConfigFileName)) return -1;
    if (!check(check_config(m), kConfigFileName)) return -1;

    CompiledConfig& c = compiled_config();
    c.screen_width = m.screen_width;
    c.screen_height = m.screen_height;
    c.show_on_first_frame = uint8_t(m.show_on_first_frame);
    std::copy_n(m.image_ext_order.begin(), 5, c.image_ext_order.begin());
    std::copy_n(m.sound_ext_order.begin(), 2, c.sound_ext_order.begin());
    c.frame_thread_mode = uint8_t(m.frame_thread_mode);
    c.debug_mode = uint8_t(m.debug_mode);
    c.sound_enabled = uint8_t(m.sound_enabled);
    c.window_option_1 = uint8_t(m.window_option_1);
    c.window_option_2 = uint8_t(m.window_option_2);
    for (int i = 0; i < 3; ++i) c.stored_values[i] = int32_t(m.stored_values[i]);
    c.title = m.title.empty() ? std::string(" ") : m.title;
    // A texture size that is already nonzero is kept. Otherwise a 1280 by 720 screen gets 2048 by
    // 1024.
    if (c.texture_width == 0) c.texture_width = texture_size_for(c.screen_width);
    if (c.texture_height == 0) c.texture_height = texture_size_for(c.screen_height);
    runtime_state().frame_thread_mode = c.frame_thread_mode != 0;
    runtime_state().debug_mode = c.debug_mode != 0;
    return 0;
}

// Replacing the set also drops its bodies, so a pointer obtained from loaded_script_body must not
// be used afterwards.
void reset_script_set() {
    ScriptSet& s = script_set();
    s = ScriptSet{};
}

// Returns 0 on success and -1 on failure. Tables stored before a failure stay in the set; nothing
// is rolled back here.
int load_script_set() {
    ScriptSet& set = script_set();
    std::vector<uint8_t> data;
    try {
        {
            MessagesModel m;
            if (!read_file(kMessagesFileName, data) || !check(read_messages(data, m), kMessagesFileName)) return -1;
            set.messages.clear();
            for (auto& r : m.messages) set.messages.emplace_back(r.number, std::move(r.text));
        }
        {
            CommandListModel m;
            if (!read_file(kCommandsFileName, data) || !check(read_command_list(data, m), kCommandsFileName))
                return -1;
            set.commands = std::move(m.commands);
            set.errno_texts = std::move(m.errno_texts);
            set.key_table = m.key_table;
        }
        {
            VarTableModel m;
            if (!read_file(kVarTableFileName, data) || !check(read_var_table(data, m), kVarTableFileName)) return -1;
            // Needed before the variable definitions are read, since read_variable_defs takes this
            // number as an argument.
            set.highest_variable = int32_t(m.highest_variable);
            set.qzt_count = int32_t(m.count);
        }
        {
            ScriptListModel m;
            if (!read_file(kScriptListFileName, data) || !check(read_script_list(data, m), kScriptListFileName))
                return -1;
            set.scripts.clear();
            // Script numbers may equal the count, so the body table gets one
            // slot more than the count to keep every accepted number inside.
            size_t slots = m.scripts.size() + 1;
            for (auto& r : m.scripts) set.scripts.push_back({r.number, std::move(r.name), r.value});
            set.bodies.clear();
            set.bodies.resize(slots);
        }
        {
            VariableDefsModel m;
            if (!read_file(kVariablesFileName, data) ||
                !check(read_variable_defs(data, m, set.highest_variable), kVariablesFileName))
                return -1;
            // The set keeps the raw bytes of the file rather than the decoded model. The
            // moved-from buffer is then reset to a known empty state for the next read.
            set.variable_defs = std::move(data);
            data = {};
        }
        // Runs once variable_defs is in place and before any body is loaded, because each body's
        // own initialisation comes later.
        if (g_initialiser && g_initialiser(-1) < 0) return -1;
        {
            LabelsModel m;
            if (!read_file(kLabelsFileName, data) || !check(read_labels(data, m), kLabelsFileName)) return -1;
            set.labels = std::move(m.labels);
            set.bucket_starts = m.bucket_starts;
        }
    } catch (const std::bad_alloc&) {
        report_error(100010, true);
        request_quit_flag();
        return -1;
    }

    const int start = find_label("SYSTEM_START");
    if (start < 0) {
        report_error(kErrUnknownLabelNumber, true, {"SYSTEM_START"});
        request_quit_flag();
        return -1;
    }
    const LabelRecord& label = set.labels[size_t(start)];
    // Raised only around this one call: the same failure in a body loaded later is reported as
    // non-fatal, without a quit request.
    body_load_fatal = true;
    const int loaded = load_script_body(label.script_no);
    body_load_fatal = false;
    if (loaded < 0) return -1;
    if (g_pointer && !g_pointer(label, loaded_script_body(label.script_no))) {
        report_error(kErrNoSystemTask, true, {"SYSTEM"});
        request_quit_flag();
        return -1;
    }
    return 0;
}

// Null for a number outside the table, a body not yet loaded and one marked missing. It never
// triggers a load.
ScriptBody* loaded_script_body(uint32_t n) {
    auto& bodies = script_set().bodies;
    if (n >= bodies.size() || !bodies[n] || !bodies[n]->loaded) return nullptr;
    return bodies[n].get();
}

namespace {

// Resolves the constant label names of jumps and calls. Variables are
// blocked, so a name built from a variable fails and is left for run time.
void resolve_targets(ScriptBody& body) {
    Evaluator& ev = evaluator();
    // The flag belongs to the shared evaluator, so its previous value is put back after the loop
    // instead of being assumed to be 0.
    const uint8_t saved_blocked = ev.variables_blocked;
    ev.variables_blocked = 1;
    for (uint32_t k = 0; k < body.instruction_count; ++k) {
        const uint8_t op = body.opcodes[k];
        if (op != kOpcodeJump && op != kOpcodeCall) continue;
        const uint32_t first = body.arg_first[k];
        for (uint32_t j = 0; j < body.arg_counts[k]; ++j) {
            ArgumentRecord& rec = body.args[first + j];
            // Only the first argument of a jump is treated as a label name.
            if (op == kOpcodeJump && j > 0) break;
            if (op == kOpcodeCall) {
                // In a call, only arguments with id 0 are looked up; the others keep their record
                // untouched.
                if (rec.id != 0) continue;
                // These two bytes together hold the resolved index. Clearing them first means that
                // a name which fails to evaluate or is unknown leaves 0, the value that asks for a
                // lookup at run time.
                rec.eval_type = 0;
                rec.op = 0;
            }
            const std::string name = ev.as_text(body.expr_data.data() + rec.offset, rec.length, 3);
            if (ev.failed) continue;
            const int index = find_label(name);
            if (index < 0) continue;
            if (op == kOpcodeJump) {
                // The index replaces the expression length, so index 7 is stored as
                // kResolvedJumpFlag + 7. A jump that is not resolved keeps its real length and can
                // still be evaluated.
                rec.length = kResolvedJumpFlag + uint32_t(index);
            } else if (index <= 0xFFFF) {
                // The 16-bit field holds the index; 0 (and an index that
                // does not fit) means "look it up when the call runs".
                rec.eval_type = uint8_t(index);
                rec.op = uint8_t(index >> 8);
            }
        }
    }
    ev.variables_blocked = saved_blocked;
    ev.cannot_resolve = 0;
}

}  // namespace

// Returns 1 when the body is loaded, whether now or by an earlier call, and -1 on failure.
int load_script_body(uint32_t n) {
    ScriptSet& set = script_set();
    const std::string name = script_body_file_name(n);
    if (n >= set.bodies.size()) {
        report_error(kErrNotFound, body_load_fatal, {name});
        if (body_load_fatal) request_quit_flag();
        return -1;
    }
    auto& slot = set.bodies[n];
    // A loaded body is never rebuilt, so pointers to it stay valid across repeated calls.
    if (slot && slot->loaded) return 1;
    if (slot && slot->missing) return -1;  // reported when it was first tried
    slot = std::make_unique<ScriptBody>();
    ScriptBody& body = *slot;

    std::vector<uint8_t> data;
    ScriptBodyModel m;
    if (!read_file(name, data, body_load_fatal) || !check(read_script_body(data, m), name, body_load_fatal)) {
        // Set for unreadable and damaged files alike, so later calls return -1 without reading or
        // reporting again.
        body.missing = true;
        return -1;
    }
    try {
        const uint32_t count = uint32_t(m.instructions.size());
        body.instruction_count = count;
        // Both handler tables are indexed by instruction number: table 0 holds pause_wrapper at
        // every position, table 1 the handler of that instruction's opcode.
        body.handler_tables[0].assign(count, &pause_wrapper);
        body.handler_tables[1].resize(count);
        body.opcodes.resize(count);
        body.param_counts.resize(count);
        body.arg_counts.resize(count);
        body.arg_first.resize(count);
        size_t total_args = 0;
        for (const auto& ins : m.instructions) total_args += ins.args.size();
        body.args.reserve(total_args);
        for (uint32_t k = 0; k < count; ++k) {
            const auto& ins = m.instructions[k];
            body.opcodes[k] = ins.opcode;
            body.handler_tables[1][k] = command_handler(ins.opcode);
            body.param_counts[k] = ins.param_count;
            body.arg_counts[k] = uint8_t(ins.args.size());
            // Taken before the arguments are appended, so it is where this instruction's run
            // starts in the flat list. Instructions with 2, 0 and 3 arguments get 0, 2 and 2.
            body.arg_first[k] = uint32_t(body.args.size());
            body.args.insert(body.args.end(), ins.args.begin(), ins.args.end());
        }
        body.expr_data = std::move(m.expr_data);
        body.lines = std::move(m.lines);
    } catch (const std::bad_alloc&) {
        // The half-filled body is replaced by an empty one marked missing. The allocation must not
        // throw inside this handler; if it fails too, the slot is null and a later call tries the
        // load again. `body` is dangling from here on.
        slot.reset(new (std::nothrow) ScriptBody);
        if (slot) slot->missing = true;
        report_error(100010, true);
        request_quit_flag();
        return -1;
    }
    // Needs the argument records and expression bytes in place, and must precede build_cached_body
    // because it rewrites fields of those records.
    resolve_targets(body);
    // Set before the initialiser runs, so that loaded_script_body already returns this body during
    // that call.
    body.loaded = true;
    const int initialised = g_initialiser ? g_initialiser(int(n)) : 0;
    // The cached form is decoded once the body's own variables exist, so
    // that it sees the types they run with.
    build_cached_body(body);
    return initialised < 0 ? -1 : 1;
}

int find_label(std::string_view name) {
    const auto& labels = script_set().labels;
    if (labels.empty()) return -1;
    // The hash filters cheaply and the name comparison settles collisions. If a name occurs twice,
    // the first one at or after the scan start wins.
    const uint32_t h = label_hash(name);
    // The scan starts at the bucket of the hash's top byte and runs to the
    // end of the table, so a wrong bucket start that lies too early still
    // finds the label. A start beyond the table scans nothing.
    size_t i = (h >> 24) == 0 ? 0 : script_set().bucket_starts[h >> 24];
    for (; i < labels.size(); ++i)
        if (labels[i].hash == h && labels[i].name == name) return int(i);
    return -1;
}

}  // namespace qz
