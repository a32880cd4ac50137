/*
 * Turns the model records into the bytes of the compiled files, the counterpart of the readers.
 * Each writer appends its fields to an Out in file order, so a change of order or width here must
 * be matched in the reader. compiled_set_files gathers the results under their file names, and
 * write_compiled_set puts them on disk. Stored hashes, bucket starts, offsets and lengths are
 * written as the model holds them, so they must be settled beforehand. ExprBuilder is separate: it
 * chains records of expression bytecode in the form decode_expression splits.
 */
#include "format/qbn_writer.h"

#include <cstring>
#include <fstream>

#include "base/byte_reader.h"
#include "format/qbn_constants.h"

namespace qz {

namespace {

// Little-endian appends onto a byte vector.
struct Out {
    std::vector<uint8_t> b;
    void u8(uint8_t v) { b.push_back(v); }
    // The conversion to uint8_t keeps the low eight bits, so 0x0190 is stored as 90 01 on any host
    // byte order.
    void u16(uint16_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
    }
    // memcpy carries over the bit pattern without a numeric conversion, so a value such as 0.1
    // loses nothing.
    void f64(double v) {
        uint64_t u;
        std::memcpy(&u, &v, 8);
        u64(u);
    }
    void raw(const void* p, size_t n) {
        auto c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
    }
    // `s` must not contain a NUL: the reader would end the text there and take the rest for the
    // next field.
    void cstr(std::string_view s) {
        raw(s.data(), s.size());
        b.push_back(0);
    }
    template <size_t N>
    void arr(const std::array<uint8_t, N>& a) {
        raw(a.data(), N);
    }
};

}  // namespace

// The fields before the title add up to 78 bytes, which is kConfigTitleOffset; inserting or
// widening one would move the title.
std::vector<uint8_t> write_config(const ConfigModel& m) {
    Out o;
    o.arr(m.header);
    o.u32(static_cast<uint32_t>(m.screen_width));
    o.u32(static_cast<uint32_t>(m.screen_height));
    o.u32(m.show_on_first_frame);
    o.arr(m.image_ext_order);
    o.arr(m.sound_ext_order);
    o.u32(m.frame_thread_mode);
    o.u32(m.debug_mode);
    o.u32(m.sound_enabled);
    o.u32(m.window_option_1);
    o.u32(m.window_option_2);
    for (uint32_t v : m.stored_values) o.u32(v);
    o.u32(m.unread_72);
    // The length field and the byte count both use the low 16 bits of the size, so they agree with
    // each other.
    o.u16(static_cast<uint16_t>(m.title.size()));
    o.raw(m.title.data(), m.title.size() & 0xFFFF);
    return o.b;
}

std::vector<uint8_t> write_messages(const MessagesModel& m) {
    Out o;
    o.arr(m.header);
    o.u32(static_cast<uint32_t>(m.messages.size()));
    o.u32(m.unread_12);
    for (const auto& r : m.messages) {
        o.u32(static_cast<uint32_t>(r.number));
        o.cstr(r.text);
    }
    return o.b;
}

std::vector<uint8_t> write_command_list(const CommandListModel& m) {
    Out o;
    o.arr(m.header);
    o.u32(static_cast<uint32_t>(m.commands.size()));
    o.u32(m.unread_12);
    // Position is the only record of the opcode, so reordering or removing a command renumbers
    // those after it.
    for (const auto& c : m.commands) {
        o.cstr(c.name);
        // The count is stored in one byte, which limits a command to 255 arguments.
        o.u8(static_cast<uint8_t>(c.args.size()));
        for (const auto& a : c.args) {
            o.cstr(a.name);
            o.u8(a.kind);
            o.u8(a.range_code);
        }
    }
    // No count is written for these texts; the reader expects exactly as many as the array holds,
    // and empty ones still take their terminator.
    for (const auto& t : m.errno_texts) o.cstr(t);
    o.arr(m.key_table);
    return o.b;
}

std::vector<uint8_t> write_var_table(const VarTableModel& m) {
    Out o;
    o.u32(m.unread_0);
    o.u32(m.version);
    o.u32(m.highest_variable);
    o.u32(m.count);
    return o.b;
}

std::vector<uint8_t> write_script_list(const ScriptListModel& m) {
    Out o;
    o.arr(m.header);
    o.u32(static_cast<uint32_t>(m.scripts.size()));
    for (const auto& s : m.scripts) {
        o.u32(s.number);
        o.u32(static_cast<uint32_t>(s.name.size()));
        o.raw(s.name.data(), s.name.size());
        o.arr(s.unread);
        o.u32(s.value);
    }
    return o.b;
}

std::vector<uint8_t> write_variable_defs(const VariableDefsModel& m) {
    Out o;
    o.arr(m.header);
    o.u16(static_cast<uint16_t>(m.records.size()));
    for (const auto& r : m.records) {
        o.u8(static_cast<uint8_t>(r.scope));
        o.u8(r.sub_kind);
        o.u16(r.owner);
        o.u16(r.number);
        o.u8(r.type);
        // The reader refuses a record with more than kMaxDimensions sizes, so `dims` must stay
        // within that.
        o.u8(static_cast<uint8_t>(r.dims.size()));
        for (uint32_t d : r.dims) o.u32(d);
        // The type decides the form of the initial value: eight bytes for an integer or a float, a
        // 16-bit length and the bytecode for a text. The reader relies on it to find the next
        // record.
        if (r.type == 1) {
            o.u64(static_cast<uint64_t>(r.int_value));
        } else if (r.type == 2) {
            o.f64(r.float_value);
        } else if (r.type == 3) {
            o.u16(static_cast<uint16_t>(r.text_code.size()));
            o.raw(r.text_code.data(), r.text_code.size() & 0xFFFF);
        }
    }
    return o.b;
}

std::vector<uint8_t> write_labels(const LabelsModel& m) {
    Out o;
    o.arr(m.header);
    o.u32(static_cast<uint32_t>(m.labels.size()));
    // Starts and hashes are not computed here; finalize_labels must have run after the last change
    // to the labels, or the table will not match the records.
    for (uint32_t s : m.bucket_starts) o.u32(s);
    for (const auto& l : m.labels) {
        o.u8(static_cast<uint8_t>(l.name.size()));
        // The name length is one byte, and the same low eight bits limit the bytes written, so the
        // fields after the name stay in place.
        o.raw(l.name.data(), l.name.size() & 0xFF);
        o.u32(l.hash);
        o.u32(l.instruction);
        o.u16(l.script_no);
        o.u8(l.block_depth);
        o.u8(l.loop_depth);
    }
    return o.b;
}

// Instructions, arguments and lines are built as separate sections first, because the header in
// front of them needs their final sizes.
std::vector<uint8_t> write_script_body(const ScriptBodyModel& m) {
    Out s1, s2, s4;
    for (const auto& ins : m.instructions) {
        s1.u8(ins.opcode);
        // The argument count comes from the vector itself, which keeps it equal to the number of
        // records appended to the second section just below.
        s1.u8(static_cast<uint8_t>(ins.args.size()));
        s1.u8(ins.param_count);
        s1.u8(ins.unread);
        for (const auto& a : ins.args) {
            s2.u8(a.id);
            s2.u8(a.unused);
            s2.u8(a.eval_type);
            s2.u8(a.op);
            s2.u32(a.length);
            // The offset counts from the start of the expression section, not of the file, so it
            // stays valid whatever the size of the sections before it.
            s2.u32(a.offset);
        }
    }
    // `lines` needs an entry for each instruction, since the reader rejects a line table shorter
    // than the instruction count.
    for (int32_t line : m.lines) s4.u32(static_cast<uint32_t>(line));
    const auto key = script_key();
    // Each section gets its own call so that the key starts afresh at its first byte, as
    // read_script_body expects. The header stays unscrambled, because the sizes in it are needed
    // to find the sections.
    apply_script_key(s1.b.data(), s1.b.size(), key);
    apply_script_key(s2.b.data(), s2.b.size(), key);
    // The model is const and the XOR works in place, so the expression data is scrambled in a
    // copy.
    std::vector<uint8_t> s3 = m.expr_data;
    apply_script_key(s3.data(), s3.size(), key);
    apply_script_key(s4.b.data(), s4.b.size(), key);

    Out o;
    // An 8-byte tag and six 32-bit fields make the 32 bytes of kBodyHeaderSize.
    o.arr(m.header);
    o.u32(static_cast<uint32_t>(m.instructions.size()));
    o.u32(static_cast<uint32_t>(s1.b.size()));
    o.u32(static_cast<uint32_t>(s2.b.size()));
    o.u32(static_cast<uint32_t>(s3.size()));
    o.u32(static_cast<uint32_t>(s4.b.size()));
    o.u32(m.unread_28);
    o.raw(s1.b.data(), s1.b.size());
    o.raw(s2.b.data(), s2.b.size());
    o.raw(s3.data(), s3.size());
    o.raw(s4.b.data(), s4.b.size());
    return o.b;
}

namespace {
// Replaces the whole content of a file already there. `error` may be null when the caller needs no
// message.
bool write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes, std::string* error) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (f) f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) {
        if (error) *error = "cannot write " + p.string();
        return false;
    }
    return true;
}
}  // namespace

std::vector<std::pair<std::string, std::vector<uint8_t>>> compiled_set_files(const CompiledSetModel& model) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    files.emplace_back(kConfigFileName, write_config(model.config));
    files.emplace_back(kMessagesFileName, write_messages(model.messages));
    files.emplace_back(kCommandsFileName, write_command_list(model.commands));
    files.emplace_back(kVarTableFileName, write_var_table(model.var_table));
    files.emplace_back(kScriptListFileName, write_script_list(model.scripts));
    files.emplace_back(kVariablesFileName, write_variable_defs(model.variables));
    files.emplace_back(kLabelsFileName, write_labels(model.labels));
    for (const auto& [n, body] : model.bodies) files.emplace_back(script_body_file_name(n), write_script_body(body));
    return files;
}

// Stops at the first file that cannot be written and leaves those already written in place. Files
// in the folder that the model does not name are not removed.
bool write_compiled_set(const CompiledSetModel& model, const std::filesystem::path& game_folder, std::string* error) {
    const auto dir = game_folder / "qzbin";
    std::error_code ec;
    // A folder that already exists is no error. The error_code form lets a file system failure
    // come back through `error` rather than as an exception.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        if (error) *error = "cannot create " + dir.string() + ": " + ec.message();
        return false;
    }
    for (const auto& [name, bytes] : compiled_set_files(model)) {
        // The file name without the folder: qzbin\qztNNNNN.qbn -> qztNNNNN.qbn
        if (!write_file(dir / name.substr(6), bytes, error)) return false;
    }
    return true;
}

// --- expression builder ------------------------------------------------------

ExprBuilder& ExprBuilder::record(uint8_t operation, const std::vector<uint8_t>& payload) {
    // The length field has 16 bits, so a payload may hold at most 65535 bytes. A payload of 300
    // bytes has the length bytes 2C 01.
    bytes_.push_back(operation);
    bytes_.push_back(uint8_t(payload.size()));
    bytes_.push_back(uint8_t(payload.size() >> 8));
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    return *this;
}

// Picks the narrowest signed form that holds the value: 5 becomes B with one byte, 200 is beyond
// 127 and becomes W with C8 00, and 40000 becomes I.
ExprBuilder& ExprBuilder::push_int(int64_t v) {
    std::vector<uint8_t> p;
    char op;
    int n;
    if (v >= INT8_MIN && v <= INT8_MAX) {
        op = 'B', n = 1;
    } else if (v >= INT16_MIN && v <= INT16_MAX) {
        op = 'W', n = 2;
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
        op = 'I', n = 4;
    } else {
        op = 'L', n = 8;
    }
    // The unsigned copy keeps the two's complement bits, so the low n bytes suffice: -2 in one
    // byte is FE.
    const uint64_t u = static_cast<uint64_t>(v);
    for (int i = 0; i < n; ++i) p.push_back(uint8_t(u >> (8 * i)));
    return record(uint8_t(op), p);
}

ExprBuilder& ExprBuilder::push_float(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    std::vector<uint8_t> p;
    for (int i = 0; i < 8; ++i) p.push_back(uint8_t(u >> (8 * i)));
    return record('F', p);
}

// Escapes nothing: `chars` must already be in escaped form and must not use the delimiter as a
// character of its own.
ExprBuilder& ExprBuilder::push_text_raw(std::string_view chars, char delimiter) {
    std::vector<uint8_t> p;
    p.push_back(uint8_t(delimiter));
    p.insert(p.end(), chars.begin(), chars.end());
    p.push_back(uint8_t(delimiter));
    return record('M', p);
}

ExprBuilder& ExprBuilder::push_text(std::string_view text, char delimiter) {
    // Escape the characters, stepping over double-byte characters whose
    // second byte is taken literally by the evaluator.
    std::string chars;
    // Marks only characters that stand alone. The second byte of a double-byte character is left
    // out, since the evaluator takes it literally and it cannot end the text.
    std::vector<bool> single_byte(256, false);  // single-byte characters present
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t c = uint8_t(text[i]);
        const bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
        if (lead) {
            // The evaluator takes the byte after a lead byte literally, so a
            // lead byte left alone at the end would swallow the delimiter;
            // such a text is not valid Shift-JIS and the byte is dropped.
            if (i + 1 < text.size()) {
                chars.push_back(text[i]);
                // The second byte is copied without escaping even when it equals a backslash: 83
                // 5C stays 83 5C.
                chars.push_back(text[++i]);
            }
            continue;
        }
        single_byte[c] = true;
        if (c == '\\') chars += "\\\\";
        else if (c == '\n') chars += "\\n";
        else if (c == '\t') chars += "\\t";
        else chars.push_back(char(c));
    }
    // A delimiter of 0 asks for one to be chosen. A given one is kept unless the text uses it: for
    // a"b with a double quote, the single quote is taken instead.
    if (delimiter == 0 || single_byte[uint8_t(delimiter)]) {
        // A delimiter cannot be escaped, so pick one the text does not use.
        const char candidates[] = {'"', '\'', '`', '|', '~', '^', '\x01', '\x02', '\x03', '\x04', '\x05'};
        delimiter = 0;
        for (char d : candidates)
            if (!single_byte[uint8_t(d)]) {
                delimiter = d;
                break;
            }
        if (delimiter == 0)
            for (int d = 6; d < 0x20 && delimiter == 0; ++d)
                if (!single_byte[d] && d != '\n' && d != '\t') delimiter = char(d);
    }
    return push_text_raw(chars, delimiter);
}

namespace {
// The prefix byte comes first, then the variable number with its low byte first: number 1000 gives
// E8 03.
std::vector<uint8_t> var_payload(uint16_t number, char prefix) {
    return {uint8_t(prefix), uint8_t(number), uint8_t(number >> 8)};
}
}  // namespace

ExprBuilder& ExprBuilder::push_var(uint16_t number, char prefix) { return record('H', var_payload(number, prefix)); }
// Pairs with end_element, which appends the `)` record; whatever is built between the two calls
// stands between them in the bytecode.
ExprBuilder& ExprBuilder::begin_element(uint16_t number, char prefix) {
    return record('V', var_payload(number, prefix));
}
ExprBuilder& ExprBuilder::end_element() { return record(')', {}); }
// Same payload as push_var and begin_element; only the lower-case operation byte tells the records
// apart.
ExprBuilder& ExprBuilder::target_var(uint16_t number, char prefix) {
    return record('v', var_payload(number, prefix));
}
// An operation without payload still carries its length field, so it takes three bytes: the
// operation, 00, 00.
ExprBuilder& ExprBuilder::op(char operation) { return record(uint8_t(operation), {}); }

}  // namespace qz
