/*
 * Moves compiled sets and disassemblies between memory and disk. read_compiled_set_from looks at
 * its input to choose between a folder of loose set files, a whole game folder and a pack archive,
 * which may be appended to another file. Each route hands read_compiled_set a callback that finds
 * one named file and delivers its bytes. In the other direction, a model becomes one pack and a
 * disassembly becomes a folder of text files.
 */
#include "asm/asm_output.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "base/sjis.h"
#include "format/qbn_constants.h"
#include "format/qbn_writer.h"
#include "storage/file_source.h"
#include "storage/pack_archive.h"
#include "storage/pack_writer.h"

namespace qz {

namespace {

// An empty file succeeds with no bytes, while one that cannot be opened gives false, which the
// callback passes on as missing.
bool read_whole(const std::filesystem::path& p, std::vector<uint8_t>& out) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

// "qzbin\\qzc.qbn" -> "qzc.qbn"
std::string leaf_name(const std::string& name) {
    const size_t p = name.find_last_of("\\/");
    return p == std::string::npos ? name : name.substr(p + 1);
}

}  // namespace

// Entry names are stored in lower case; read_compiled_set_from lowers both sides before comparing,
// so it finds them again. error may be null when the caller wants no message.
bool write_compiled_set_pack(const CompiledSetModel& model, const std::filesystem::path& pack_file, std::string* error) {
    std::vector<PackInput> inputs;
    for (auto& [name, bytes] : compiled_set_files(model)) {
        PackInput in;
        in.name = to_lower_ascii_copy(name);
        in.bytes = std::move(bytes);
        inputs.push_back(std::move(in));
    }
    std::error_code ec;
    if (pack_file.has_parent_path()) std::filesystem::create_directories(pack_file.parent_path(), ec);
    std::string err;
    if (!write_pack_archive(pack_file.string(), inputs, PackWriteOptions{}, err)) {
        if (error) *error = err;
        return false;
    }
    return true;
}

// The pack index is state shared beyond this function. It is cleared before loading, so that no
// earlier game's files are found, and again after reading, so an index the caller had loaded is
// gone afterwards.
bool read_compiled_set_from_game(const std::filesystem::path& folder, CompiledSetModel& out, std::string& error) {
    std::error_code ec;
    const std::string game = std::filesystem::canonical(folder, ec).string();
    if (ec) {
        error = folder.string() + ": " + ec.message();
        return false;
    }
    // The game's files are read the way the runtime reads them: loose files
    // in the folder, then its archives (and update archives).
    reset_pack_index();
    if (load_pack_index(game, "") != 0) {
        error = folder.string() + ": its archives could not be read (see the error above)";
        return false;
    }
    for (const SkippedArchive& a : skipped_archives())
        std::fprintf(stderr, "warning: skipped %s: %s\n", a.host_path.c_str(), a.reason.c_str());
    bool ok = read_compiled_set(
        [&](const std::string& name, std::vector<uint8_t>& data) {
            FileRequest request;
            if (open_data_file(request, name, true, false) != 0) return false;
            // The bytes are copied before the request is released, because the request's buffer is
            // not to be used after that.
            data.assign(request.data, request.data + request.size);
            release_request_data(request);
            return true;
        },
        out, error);
    reset_pack_index();
    return ok;
}

bool read_compiled_set_from(const std::filesystem::path& input, CompiledSetModel& out, std::string& error) {
    std::error_code ec;
    if (std::filesystem::is_directory(input, ec)) {
        // Names are looked up without regard to case, as games expect.
        std::map<std::string, std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(input, ec))
            files[to_lower_ascii_copy(e.path().filename().string())] = e.path();
        if (files.count("qzc.qbn")) {
            // A qzbin folder itself.
            return read_compiled_set(
                [&](const std::string& name, std::vector<uint8_t>& data) {
                    // The names asked for carry a folder, as in "qzbin\\qzc.qbn", while the map
                    // holds bare file names, so the folder part is cut off first.
                    const auto it = files.find(to_lower_ascii_copy(leaf_name(name)));
                    return it != files.end() && read_whole(it->second, data);
                },
                out, error);
        }
        return read_compiled_set_from_game(input, out, error);
    }
    uint64_t base = 0, tail = 0;
    // A negative result ends the attempt. Otherwise base and tail go on to read_pack_table, which
    // is where an input that is no pack is turned down.
    if (find_appended_archive(input.string(), base, tail) < 0) {
        error = input.string() + ": a single-file game whose appended archive block is damaged";
        return false;
    }
    uint32_t version = 0;
    std::vector<PackEntryInfo> entries;
    if (read_pack_table(input.string(), base, tail, version, entries) != PackTableResult::ok) {
        error = input.string() + ": neither a folder with a compiled set nor a readable pack archive";
        return false;
    }
    std::map<std::string, const PackEntryInfo*> by_name;
    // The map points into entries, so that vector must not change while the callback is in use.
    // Names that differ only in case share a key, and the later table entry wins.
    for (const auto& e : entries) by_name[to_lower_ascii_copy(e.name)] = &e;
    return read_compiled_set(
        [&](const std::string& name, std::vector<uint8_t>& data) {
            const auto it = by_name.find(to_lower_ascii_copy(name));
            if (it == by_name.end()) return false;
            const EntryLoadResult r = read_pack_entry(input.string(), base, tail, *it->second, data);
            // A repaired entry is accepted like an intact one; any other result makes the file
            // count as missing.
            return r == EntryLoadResult::intact || r == EntryLoadResult::repaired;
        },
        out, error);
}

bool write_disassembly(const DisassembledProject& project, const std::filesystem::path& folder, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The parts are checked before a directory is made for the file. The test is on the parts
    // themselves, so "a/../b" is refused although it would end up inside the folder.
    auto write = [&](const std::filesystem::path& rel, const std::string& text) {
        // Only plain relative paths inside the folder are written.
        for (const auto& part : rel)
            if (part == ".." || part == "." || rel.is_absolute()) {
                error = "refusing to write " + rel.string() + " outside the output folder";
                return false;
            }
        const auto path = folder / rel;
        std::filesystem::create_directories(path.parent_path(), ec);
        // Binary mode keeps the line ends just as the text has them, on Windows too.
        std::ofstream f(path, std::ios::binary);
        f << text;
        if (!f) {
            error = "cannot write " + path.string();
            return false;
        }
        return true;
    };
    // Writing stops at the first failure, and files already written stay in the folder.
    if (!write("project.qzp", project.project_text)) return false;
    for (const auto& [path, text] : project.scripts)
        if (!write(std::filesystem::path(path), text)) return false;
    return true;
}

}  // namespace qz
