/*
 * Carries out the save commands on top of the block format functions. SAVE turns a variable, one
 * element, a layer or a group of variables into a block and parks it in a shared table indexed by
 * DNO; when a file name is given, the pending blocks are merged with the existing file and written
 * out. LOAD goes straight to the file for one block and does not look at the table, so a block
 * must be written before it can be loaded. Argument checks, file names, file access and error
 * reports are handled here, while the byte layout is left to the format functions.
 */
#include "saves/save_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "base/report.h"
#include "base/sjis.h"
#include "graphics/layer.h"
#include "platform/game_fs.h"
#include "platform/platform.h"
#include "saves/atomic_file.h"
#include "saves/command_support.h"
#include "saves/user_config.h"
#include "script/arguments.h"
#include "script/script_set.h"

namespace qz {

namespace {

// Range code of a DNO argument: 1..1024.
constexpr int kDnoRangeCode = 16;

// Walks the name from the front, since only that shows whether the '.' starts a character. If a
// double-byte character covers it, the walk lands one byte past size - 3 and the test fails. For
// "a.sd" it stops at 1, which is 4 - 3.
bool ends_with_sd(std::string_view s) {
    if (s.size() < 3) return false;
    std::string tail = to_lower_ascii_copy(s.substr(s.size() - 3));
    // The last three bytes must not be the trail of a double-byte character.
    size_t i = 0;
    while (i < s.size() - 3) i += sjis_char_length(s, i);
    return i == s.size() - 3 && tail == ".sd";
}

// Turns a SaveError into a report. For a type mismatch the command name goes in first, ahead of
// `front`, because decode_variable supplies just the name of the declaring command.
void report(const SaveError& e, std::string_view command, std::initializer_list<ReportArg> front = {}) {
    if (e.number < 0) return;  // reported where it happened
    ErrorReport r;
    r.number = e.number;
    r.fatal = true;
    r.with_location = true;
    r.args.assign(front.begin(), front.end());
    if (e.number == kErrSavedType) r.args.insert(r.args.begin(), ReportArg(command));
    r.args.insert(r.args.end(), e.args.begin(), e.args.end());
    dispatch_report(r);
}

// Reads the whole of an existing save file. 0, ENOENT when there is none,
// else an errno value; EFBIG when it is larger than a save file can be.
int read_existing(const std::string& path, std::vector<uint8_t>& out) {
    // O_NONBLOCK keeps the open from waiting when the path is a pipe; the regular-file test below
    // then turns it away.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Kept before close, which may change errno.
        int e = errno;
        ::close(fd);
        return e;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    // Block offsets in a save file are 32 bits wide, so a larger file is turned down before a
    // buffer is made for it.
    if (uint64_t(st.st_size) > std::numeric_limits<uint32_t>::max()) {
        ::close(fd);
        return EFBIG;
    }
    out.resize(size_t(st.st_size));
    size_t have = 0;
    while (have < out.size()) {
        ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += size_t(n);
    }
    ::close(fd);
    out.resize(have);
    return 0;
}

// Writes every pending block to the save file `name`. 0, or -1 after a
// report; the old file and the pending blocks are then as they were.
int write_pending_blocks(const std::string& command, const std::string& name) {
    PendingBlocks& pending = pending_save_blocks();
    std::string path;
    // A refused name has no errno of its own, so it is reported as EINVAL.
    if (!save_file_host_path(name, path)) {
        report_error_at(kErrSaveCreate, true, {command, name, EINVAL, file_error_text(EINVAL)});
        return -1;
    }
    std::vector<uint8_t> old, image;
    int rc = read_existing(path, old);
    const bool exists = rc == 0;
    // ENOENT is no failure here: compose_save_file then gets a null old image and starts a new
    // file.
    if (rc != 0 && rc != ENOENT) {
        report_error_at(kErrSaveCreate, true, {command, name, rc, file_error_text(rc)});
        return -1;
    }
    SaveError error;
    int64_t bad_dno = 0;
    if (!compose_save_file(exists ? &old : nullptr, pending, image, error, bad_dno)) {
        // A non-zero bad_dno is the number found in a block of the old file; it goes into a
        // message box of its own instead of an error report.
        if (bad_dno != 0) {
            std::string text = format_message(utf8_to_cp932("( DNO = %d ) 不正なDNO番号を検出しました。"),
                                              {ReportArg(bad_dno)});
            platform().message_box("", text, StandardButtons::Ok);
            return -1;
        }
        report(error, command);
        return -1;
    }
    // An image equal to the old file needs no write, for instance when nothing is pending and the
    // header is already in its usual form.
    if (!exists || image != old) {
        // A new file's folder is made first, with every level it lacks.
        if (!exists) make_save_folder();
        rc = write_file_replacing(path, image.data(), image.size());
        if (rc != 0) {
            report_error_at(kErrSaveCreate, true, {command, name, rc, file_error_text(rc)});
            return -1;
        }
    }
    // Reached only when the file holds the blocks. The failure paths above return earlier, so the
    // blocks stay pending and a later SAVE can write them.
    free_save_blocks();
    return 0;
}

// Arguments 5 to 16 are three runs of four: 5..8 Int, 9..12 Float, 13..16 Text, and the place in
// the run gives sub-kind 1 to 4. Type and sub-kind are chosen separately, Text before Float before
// Int and the highest sub-kind first: with 6 and 13 given, the result is Text with sub-kind 2.
// Returns 0 and leaves both outputs alone when none is given.
int group_block_kind(const ArgumentSlots& a, VarType& type, int& sub_kind) {
    bool any = false;
    for (int id = 5; id <= 16; ++id) any = any || a.given(id);
    if (!any) return 0;
    auto given_any = [&](std::initializer_list<int> ids) {
        for (int id : ids)
            if (a.given(id)) return true;
        return false;
    };
    type = given_any({13, 14, 15, 16}) ? VarType::Text : given_any({9, 10, 11, 12}) ? VarType::Float : VarType::Int;
    sub_kind = given_any({8, 12, 16}) ? 4 : given_any({7, 11, 15}) ? 3 : given_any({6, 10, 14}) ? 2 : 1;
    return 1;
}

}  // namespace

// Made on the first call and not deleted, so code that runs during exit can still use the table.
PendingBlocks& pending_save_blocks() {
    static PendingBlocks* blocks = new PendingBlocks();
    return *blocks;
}

// Swapping with an empty block gives the memory back; clear() would keep the capacity.
void free_save_blocks() {
    for (PendingBlock& b : pending_save_blocks()) PendingBlock().swap(b);
}

// The length is tested before ".sd" is added, so a 32-byte name may leave here with 35 bytes. The
// scan for '\' moves by whole characters because that byte can also be the second half of a
// double-byte character. On an error the name stays converted, and the callers show it that way.
int normalise_save_name(std::string& name) {
    to_lower_ascii(name);
    slash_to_backslash(name);
    if (name.size() > kMaxSaveNameLength) return kErrSaveNameLength;
    for (size_t i = 0; i < name.size(); i += sjis_char_length(name, i))
        if (name[i] == '\\') return kErrSaveNameSlash;
    if (!ends_with_sd(name)) name += ".sd";
    return 0;
}

bool save_file_host_path(const std::string& name, std::string& host) {
    return resolve_game_path(name, host, current_save_folder_native()) != GamePathResult::refused;
}

std::string file_error_text(int error_number) {
    // The command list's descriptions follow the classic C library's
    // numbering, which this system's shares up to 34.
    const auto& texts = script_set().errno_texts;
    // Numbers above 34, and those with an empty description, get the system's own text.
    if (error_number >= 0 && error_number <= 34 && !texts[size_t(error_number)].empty())
        return texts[size_t(error_number)];
    return std::strerror(error_number);
}

// A DNO alone builds a block, a file name alone writes what is pending, and both together build
// first so that the new block is in the written file. The name is checked before anything is
// built, so a bad one adds no pending block.
int SAVE() {
    if (fetch_arguments(kOpSave) != 0) return -1;
    const ArgumentSlots& a = argument_slots();
    const std::string command = script_command_name(kOpSave);
    NamedNode* layer = nullptr;
    if (a.given(3) && find_layer_argument(kOpSave, 3, 4, layer) != 0) return -1;
    // Position 0 means the argument was not given; the lookups below rely on this.
    const int vp = a.position(2);
    const int32_t var = vp ? a.arg_var[size_t(vp)] : 0;
    const int64_t element = vp ? a.arg_element[size_t(vp)] : 0;
    const bool whole = vp && a.arg_is_target[size_t(vp)] != 0;
    std::string name;
    if (int p = a.position(0)) {
        name = a.arg_text[size_t(p)];
        if (int e = normalise_save_name(name)) {
            report_error_at(e, true, {command, name});
            return -1;
        }
    }
    try {
        if (int p = a.position(1)) {
            const int64_t dno = a.arg_value[size_t(p)];
            if (check_argument_range(kDnoRangeCode, dno, command, script_argument_name(kOpSave, 1)) != 0) return -1;
            PendingBlock& slot = pending_save_blocks()[size_t(dno)];
            // An occupied slot is not overwritten: its block has to be written or discarded first.
            if (!slot.empty()) {
                report_error_at(kErrPendingTwice, true, {command, script_argument_name(kOpSave, 1), dno});
                return -1;
            }
            PendingBlock block;
            std::vector<uint8_t> payload;
            VarType type = VarType::Int;
            int sub_kind = 1;
            bool built;
            // A group takes precedence over a layer, and a layer over a variable, when several are
            // given.
            if (group_block_kind(a, type, sub_kind)) {
                SaveError e;
                if (!build_group_block(type, sub_kind, block, e)) {
                    report(e, command);
                    return -1;
                }
                built = true;
            } else if (layer) {
                built = serialise_layer(*layer_of(layer), payload) && build_block(kBlockLayer, 0, payload, block);
            } else if (vp) {
                const bool made = whole ? serialise_whole_variable(var, payload) : serialise_element(var, element, payload);
                if (!made) {
                    // The variable holds more than a save file can give back.
                    report_error_at(kErrSavedTooLarge, true);
                    return -1;
                }
                built = build_block(kBlockVariable, uint16_t(var), payload, block);
            } else {
                report_error_at(kErrArgumentMissing, true, {command, script_argument_name(kOpSave, 2)});
                return -1;
            }
            // Joins real allocation failures in the handler below, which shows one message for
            // both.
            if (!built) throw std::bad_alloc();
            // The block enters the table only when complete, so a failure above leaves the slot
            // empty.
            slot = std::move(block);
        }
        if (a.given(0) && write_pending_blocks(command, name) != 0) return -1;
    } catch (const std::bad_alloc&) {
        show_message("", "メモリ不足です.");
        return -1;
    }
    return 0;
}

// Restores one block from a save file. A DNO without a block is reported but returns 0, while the
// other failures return -1.
int LOAD() {
    if (fetch_arguments(kOpLoad) != 0) return -1;
    const ArgumentSlots& a = argument_slots();
    const std::string command = script_command_name(kOpLoad);
    LoadTarget target;
    if (a.given(3) && find_layer_argument(kOpLoad, 3, 4, target.layer) != 0) return -1;
    if (!a.given(0) || !a.given(1)) {
        // Names the file argument if that is missing, otherwise the DNO.
        report_error_at(kErrArgumentMissing, true, {command, script_argument_name(kOpLoad, a.given(0) ? 1 : 0)});
        return -1;
    }
    std::string name = a.arg_text[size_t(a.position(0))];
    if (int e = normalise_save_name(name)) {
        report_error_at(e, true, {command, name});
        return -1;
    }
    if (int vp = a.position(2)) {
        target.has_variable = true;
        target.variable = a.arg_var[size_t(vp)];
        target.element = a.arg_element[size_t(vp)];
        target.whole = a.arg_is_target[size_t(vp)] != 0;
    }
    const int64_t dno = a.arg_value[size_t(a.position(1))];
    // Must come before the cast to int further down, which is lossless for a DNO in range.
    if (check_argument_range(kDnoRangeCode, dno, command, script_argument_name(kOpLoad, 1)) != 0) return -1;

    std::string path;
    int fd = save_file_host_path(name, path) ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        report_error_at(kErrLoadOpen, true, {command, script_argument_name(kOpLoad, 0), name});
        return -1;
    }
    // Gives true only when the full `size` bytes arrived; a short read counts as failure. pread
    // takes an explicit offset, so calls may come in any order, but not after fd is closed.
    const SaveFileReader reader = [fd](uint64_t offset, void* out, size_t size) {
        size_t have = 0;
        while (have < size) {
            ssize_t n = ::pread(fd, static_cast<uint8_t*>(out) + have, size - have, off_t(offset + have));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            have += size_t(n);
        }
        return true;
    };
    LoadedBlock block;
    // The stored bytes are in memory after this, so the file can be closed before restoring
    // starts.
    SaveError e = read_save_block(reader, uint64_t(st.st_size), int(dno), block);
    ::close(fd);
    if (e.number == kErrNoBlock) {
        report_error_at(kErrNoBlock, true, {command, script_argument_name(kOpLoad, 1)});
        return 0;
    }
    if (!e) e = restore_block(block, target);
    if (e.number == kErrSaveMemory) {
        show_message("", "[Load]メモリ不足エラーです。");
        return -1;
    }
    // Found out this late because the need for a variable depends on the block: a group names its
    // own variables and a layer block needs a layer.
    if (e.number == kErrArgumentMissing) {
        report_error_at(kErrArgumentMissing, true, {command, script_argument_name(kOpLoad, 2)});
        return -1;
    }
    if (e) {
        report(e, command);
        return -1;
    }
    return 0;
}

int SAVE_DISCARD() {
    free_save_blocks();
    return 0;
}

}  // namespace qz
