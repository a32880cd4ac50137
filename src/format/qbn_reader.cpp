/*
 * Turns the bytes of each compiled file into its model record. A reader moves one ByteReader
 * through the fields in file order, stops at the first failure and returns a ReadStatus that names
 * it; the model may then be partly filled, so its contents count only on success. Record counts
 * are compared with the bytes left before a vector is sized, which keeps allocations in proportion
 * to the file. Bytes after the last expected field are left unread. The value rules of the
 * configuration sit apart in check_config, to be run on a record already read.
 */
#include "format/qbn_reader.h"

#include <cstring>

#include "base/byte_reader.h"
#include "format/qbn_constants.h"

namespace qz {

namespace {

constexpr int kDamaged = 104010;

ReadStatus damaged(std::string what) { return ReadStatus{kDamaged, std::move(what)}; }

// Copies exactly N bytes, or returns false and leaves `a` as it was.
template <size_t N>
bool read_array(ByteReader& r, std::array<uint8_t, N>& a) {
    std::span<const uint8_t> s;
    if (!r.bytes(N, s)) return false;
    std::memcpy(a.data(), s.data(), N);
    return true;
}

// A NUL-terminated text that must end inside the data.
bool read_cstr(ByteReader& r, std::string& out) {
    const uint8_t* p = r.here();
    const size_t left = r.remaining();
    // The search is limited to the bytes left, so a missing terminator ends in failure instead of
    // a read past the data.
    const void* nul = std::memchr(p, 0, left);
    if (!nul) {
        r.skip(left + 1);  // sets the failure flag
        return false;
    }
    const size_t n = static_cast<const uint8_t*>(nul) - p;
    // The terminator is consumed but not stored: bytes 41 42 00 give "AB" and move the reader on
    // by three.
    out.assign(reinterpret_cast<const char*>(p), n);
    r.skip(n + 1);
    return true;
}

bool read_string(ByteReader& r, size_t n, std::string& out) {
    std::string_view v;
    if (!r.text(n, v)) return false;
    out.assign(v);
    return true;
}

}  // namespace

// The fixed fields take 78 bytes, the last two being the title length; the title follows without a
// terminator. Only the shape is checked here, so odd sizes or modes still read successfully.
ReadStatus read_config(Bytes data, ConfigModel& m) {
    ByteReader r(data);
    uint32_t w = 0, h = 0;
    uint16_t t = 0;
    if (!read_array(r, m.header) || !r.u32(w) || !r.u32(h) || !r.u32(m.show_on_first_frame) ||
        !read_array(r, m.image_ext_order) || !read_array(r, m.sound_ext_order) || !r.u32(m.frame_thread_mode) ||
        !r.u32(m.debug_mode) || !r.u32(m.sound_enabled) || !r.u32(m.window_option_1) ||
        !r.u32(m.window_option_2) || !r.u32(m.stored_values[0]) || !r.u32(m.stored_values[1]) ||
        !r.u32(m.stored_values[2]) || !r.u32(m.unread_72) || !r.u16(t))
        return damaged("configuration shorter than its fixed fields");
    // The sizes are read unsigned and converted afterwards, so a stored FF FF FF FF becomes -1,
    // which check_config then rejects.
    m.screen_width = static_cast<int32_t>(w);
    m.screen_height = static_cast<int32_t>(h);
    if (!read_string(r, t, m.title)) return damaged("window title runs past the end of the file");
    return {};
}

// Rules are tested in order and the first one broken gives the status. A size of 0 by 0 skips the
// range test, but a single zero does not: 800 by 0 fails because the height is below 16.
ReadStatus check_config(const ConfigModel& m) {
    if (m.screen_width != 0 || m.screen_height != 0) {
        if (m.screen_width < 128 || m.screen_width > 8192 || m.screen_height < 16 || m.screen_height > 8192)
            return {901020, "screen size out of range"};
    }
    if (m.title.size() > kMaxTitleLength) return {901000, "window title longer than 128 bytes"};
    if (m.frame_thread_mode > 1) return {901020, "frame thread mode other than 0 or 1"};
    return {};
}

ReadStatus read_messages(Bytes data, MessagesModel& m) {
    ByteReader r(data);
    uint32_t n = 0;
    if (!read_array(r, m.header) || !r.u32(n) || !r.u32(m.unread_12)) return damaged("message file header");
    // Each record takes at least five bytes; a count the file cannot hold
    // is damage, and the message table has room for 256 texts.
    if (n > kMaxMessages) return damaged("more than 256 messages");
    // Four bytes of number plus the terminator of an empty text make five, so with 12 bytes left a
    // count of 3 is refused.
    if (n > r.remaining() / 5) return damaged("message count larger than the file");
    m.messages.assign(n, {});
    for (auto& rec : m.messages) {
        uint32_t num = 0;
        if (!r.u32(num) || !read_cstr(r, rec.text)) return damaged("message record runs past the end");
        rec.number = static_cast<int32_t>(num);
    }
    return {};
}

// Commands keep their file order because a command's index is its opcode. The error texts and key
// table come last and have no count in the file; their fixed array sizes say how much to read.
ReadStatus read_command_list(Bytes data, CommandListModel& m) {
    ByteReader r(data);
    uint32_t n = 0;
    if (!read_array(r, m.header) || !r.u32(n) || !r.u32(m.unread_12)) return damaged("command list header");
    // A command record takes at least two bytes (empty name, count).
    if (n > r.remaining() / 2) return damaged("command count larger than the file");
    m.commands.assign(n, {});
    for (auto& c : m.commands) {
        uint8_t a = 0;
        if (!read_cstr(r, c.name) || !r.u8(a)) return damaged("command record runs past the end");
        // The argument count is a single byte, so at most 255 entries are made before their own
        // bytes are checked.
        c.args.assign(a, {});
        for (auto& arg : c.args)
            if (!read_cstr(r, arg.name) || !r.u8(arg.kind) || !r.u8(arg.range_code))
                return damaged("argument record of command " + c.name + " runs past the end");
    }
    for (auto& t : m.errno_texts)
        if (!read_cstr(r, t)) return damaged("error texts run past the end");
    if (!read_array(r, m.key_table)) return damaged("key table runs past the end");
    return {};
}

ReadStatus read_var_table(Bytes data, VarTableModel& m) {
    ByteReader r(data);
    // All four fields are read before the version is judged, so a short file reports 104010 and
    // only a complete one can report 105000.
    if (!r.u32(m.unread_0) || !r.u32(m.version) || !r.u32(m.highest_variable) || !r.u32(m.count))
        return damaged("variable table file shorter than 16 bytes");
    if (m.version != kCompiledFormatVersion) return {105000, "format version " + std::to_string(m.version)};
    // Variable numbers are 16-bit in every record that names one, so a
    // larger table could never be used and only wastes memory.
    if (m.highest_variable > 0xFFFF) return damaged("highest variable number above 65535");
    return {};
}

ReadStatus read_script_list(Bytes data, ScriptListModel& m) {
    ByteReader r(data);
    uint32_t n = 0;
    if (!read_array(r, m.header) || !r.u32(n)) return damaged("script list header");
    // A record takes at least 28 bytes.
    if (n > r.remaining() / 28) return damaged("script count larger than the file");
    m.scripts.assign(n, {});
    for (auto& s : m.scripts) {
        uint32_t len = 0;
        if (!r.u32(s.number) || !r.u32(len) || !read_string(r, len, s.name) || !read_array(r, s.unread) ||
            !r.u32(s.value))
            return damaged("script record runs past the end");
        // The comparison lets the number equal the count: with three scripts, 3 passes and 4 gives
        // 901030.
        if (s.number > n) return {901030, "script number " + std::to_string(s.number)};
    }
    return {};
}

// `highest_variable` is 64 bits wide and signed so that -1 can mean "no check" beside the full
// range of a 32-bit table value.
ReadStatus read_variable_defs(Bytes data, VariableDefsModel& m, int64_t highest_variable) {
    ByteReader r(data);
    uint16_t n = 0;
    if (!read_array(r, m.header) || !r.u16(n)) return damaged("variable definition header");
    // Eight bytes is the fixed front of a record: scope, kind, owner, number, type and dimension
    // count. Dimensions and the initial value are checked as they are read.
    if (n > r.remaining() / 8) return damaged("variable count larger than the file");
    m.records.assign(n, {});
    for (auto& v : m.records) {
        uint8_t scope = 0, dims = 0;
        if (!r.u8(scope) || !r.u8(v.sub_kind) || !r.u16(v.owner) || !r.u16(v.number) || !r.u8(v.type) ||
            !r.u8(dims))
            return damaged("variable record runs past the end");
        v.scope = static_cast<int8_t>(scope);
        // The dimension count is tested before the vector is sized and before any size is read.
        if (dims > kMaxDimensions) return damaged("variable " + std::to_string(v.number) + " has more than 8 dimensions");
        v.dims.assign(dims, 0);
        for (auto& d : v.dims)
            if (!r.u32(d)) return damaged("dimension sizes run past the end");
        // The highest number itself is allowed: with a table up to 999, variable 999 passes and
        // 1000 gives 900070.
        if (highest_variable >= 0 && v.number > highest_variable)
            return {900070, "variable number " + std::to_string(v.number)};
        switch (v.type) {
        case 1:
            if (!r.i64(v.int_value)) return damaged("initial value runs past the end");
            break;
        case 2:
            if (!r.f64(v.float_value)) return damaged("initial value runs past the end");
            break;
        case 3: {
            uint16_t k = 0;
            std::span<const uint8_t> code;
            if (!r.u16(k) || !r.bytes(k, code)) return damaged("initial text runs past the end");
            // The code is copied into the record, so it does not depend on the file buffer staying
            // alive.
            v.text_code.assign(code.begin(), code.end());
            break;
        }
        default:
            // Without a known type the length of the initial value, and so
            // the start of the next record, is unknown.
            return damaged("variable " + std::to_string(v.number) + " has type " + std::to_string(v.type));
        }
    }
    return {};
}

ReadStatus read_labels(Bytes data, LabelsModel& m) {
    ByteReader r(data);
    uint32_t n = 0;
    if (!read_array(r, m.header) || !r.u32(n)) return damaged("label file header");
    // The bucket table has a fixed size and stands between the count and the records, so it must
    // be consumed before the count can be compared with the bytes left.
    for (auto& b : m.bucket_starts)
        if (!r.u32(b)) return damaged("bucket table runs past the end");
    // A label with an empty name takes 1 + 4 + 4 + 2 + 1 + 1 = 13 bytes. Hashes and bucket starts
    // are taken as stored, not computed again from the names.
    if (n > r.remaining() / 13) return damaged("label count larger than the file");
    m.labels.assign(n, {});
    for (auto& l : m.labels) {
        uint8_t len = 0;
        if (!r.u8(len) || !read_string(r, len, l.name) || !r.u32(l.hash) || !r.u32(l.instruction) ||
            !r.u16(l.script_no) || !r.u8(l.block_depth) || !r.u8(l.loop_depth))
            return damaged("label record runs past the end");
    }
    return {};
}

// The header gives the instruction count and four section sizes; the sections follow in the order
// instructions, arguments, expressions, lines.
ReadStatus read_script_body(Bytes data, ScriptBodyModel& m) {
    ByteReader r(data);
    uint32_t count = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    if (!read_array(r, m.header) || !r.u32(count) || !r.u32(s1) || !r.u32(s2) || !r.u32(s3) || !r.u32(s4) ||
        !r.u32(m.unread_28))
        return damaged("script body header");
    // The four sections must lie inside the file; sums in 64 bits so that
    // huge sizes cannot wrap.
    const uint64_t total = uint64_t(s1) + s2 + s3 + s4;
    if (total > r.remaining()) return damaged("section sizes larger than the file");
    // The sections may be larger than the count needs, but not smaller; the loops below index them
    // by count without further tests.
    if (uint64_t(count) * kInstructionRecordSize > s1) return damaged("instruction count larger than its section");
    if (uint64_t(count) * 4 > s4) return damaged("line table shorter than the instruction count");
    // Each expression must end inside this section, so this limit also keeps every accepted offset
    // below kResolvedJumpFlag.
    if (s3 >= kResolvedJumpFlag) return damaged("expression section of 256 MiB or more");

    // Each section is unscrambled by its own call because the key restarts at its first byte.
    // After an expression section of 5 bytes, the line table begins with key[0], not key[1].
    const auto key = script_key();
    std::vector<uint8_t> sec1(r.here(), r.here() + s1);
    std::vector<uint8_t> sec2(r.here() + s1, r.here() + s1 + s2);
    m.expr_data.assign(r.here() + s1 + s2, r.here() + s1 + s2 + s3);
    std::vector<uint8_t> sec4(r.here() + s1 + s2 + s3, r.here() + total);
    apply_script_key(sec1.data(), sec1.size(), key);
    apply_script_key(sec2.data(), sec2.size(), key);
    apply_script_key(m.expr_data.data(), m.expr_data.size(), key);
    apply_script_key(sec4.data(), sec4.size(), key);

    m.instructions.assign(count, {});
    // Argument records carry no instruction number; they lie back to back in instruction order. If
    // instruction 0 has two, those of instruction 1 start at byte 24.
    uint64_t arg_pos = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t* p = sec1.data() + size_t(k) * 4;
        auto& ins = m.instructions[k];
        ins.opcode = p[0];
        ins.param_count = p[2];
        ins.unread = p[3];
        // The second byte is the number of argument records that follow for this instruction;
        // param_count is a separate field and plays no part in the walk.
        const uint8_t nargs = p[1];
        if (arg_pos + uint64_t(nargs) * kArgumentRecordSize > s2)
            return damaged("argument records of instruction " + std::to_string(k) + " run past their section");
        ins.args.resize(nargs);
        for (uint8_t j = 0; j < nargs; ++j) {
            const uint8_t* a = sec2.data() + arg_pos;
            ArgumentRecord& rec = ins.args[j];
            rec.id = a[0];
            rec.unused = a[1];
            rec.eval_type = a[2];
            rec.op = a[3];
            rec.length = load_le32(a + 4);
            rec.offset = load_le32(a + 8);
            // The sum is made in 64 bits so a huge offset cannot wrap past the test. An empty
            // expression may sit exactly at the end of the section.
            if (uint64_t(rec.offset) + rec.length > s3)
                return damaged("expression of instruction " + std::to_string(k) + " runs past its section");
            arg_pos += kArgumentRecordSize;
        }
    }
    m.lines.resize(count);
    for (uint32_t k = 0; k < count; ++k) m.lines[k] = static_cast<int32_t>(load_le32(sec4.data() + size_t(k) * 4));
    return {};
}

// A record is an operation byte, a 16-bit payload length and the payload: 42 01 00 05 29 00 00
// splits into one with a one-byte payload and one with none. Empty code succeeds with no records.
// On failure `out` keeps the records found before the damage.
bool decode_expression(Bytes code, std::vector<ExprRecord>& out) {
    out.clear();
    size_t pos = 0;
    while (pos < code.size()) {
        if (code.size() - pos < 3) return false;
        const uint16_t len = load_le16(code.data() + pos + 1);
        if (code.size() - pos - 3 < len) return false;
        // The payload is a view into `code`, so the bytecode must outlive the records and must not
        // be reallocated meanwhile.
        out.push_back({code[pos], code.subspan(pos + 3, len)});
        pos += 3 + size_t(len);
    }
    return true;
}

}  // namespace qz
