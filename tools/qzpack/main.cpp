// qzpack: creates, lists, extracts and verifies pack archives, makes update
// packs, and appends an archive to a copy of the runtime to make a
// single-file game.
#include <fnmatch.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/sjis.h"
#include "platform/game_fs.h"
#include "storage/file_source.h"
#include "storage/pack_archive.h"
#include "storage/pack_constants.h"
#include "storage/pack_writer.h"

namespace fs = std::filesystem;
using namespace qz;

namespace {

// Runs one function per command, chosen by the first argument; its result is the exit status, 0
// for success, 1 for a failure in the work and 2 for wrong usage. create and update share one
// path: parse_create() reads the options, collect() lists the files and write_archive() packs
// them, with update dropping unchanged files before the last step. list, verify and extract start
// with open_table(), which gives the entries together with the base and tail that reading an
// entry's data needs later.
const char* kUsage =
    "usage: qzpack create [options] ARCHIVE FOLDER\n"
    "       qzpack update [options] [--against BASE.qpf]... ARCHIVE FOLDER\n"
    "       qzpack list ARCHIVE\n"
    "       qzpack extract ARCHIVE FOLDER\n"
    "       qzpack verify ARCHIVE\n"
    "       qzpack append [--preview PICTURE.bmp] RUNTIME ARCHIVE OUTPUT\n"
    "\n"
    "create packs every file below FOLDER; names are stored relative to it in\n"
    "lower case with '\\' separators. update writes only the files that are new or\n"
    "differ from the --against archives; name the result update1.qpf ... update9.qpf\n"
    "so that the runtime lets it replace entries. list, extract and verify also read\n"
    "the archive inside a single-file game.\n"
    "\n"
    "options for create and update:\n"
    "  --store PATTERN      store matching files as they are (repeatable)\n"
    "  --compress PATTERN   compress matching files even when that saves little\n"
    "  --no-repair          write no repair blocks\n"
    "  --level N            zlib level 1-9 (default 9)\n"
    "  --format-version N   version written in the header (default 481, at least 234)\n"
    "PATTERN is a shell pattern matched without regard to case against the path\n"
    "relative to FOLDER with '/' separators, e.g. '*.ogg' or 'bgm/*'.\n"
    "Without a pattern a file is compressed when that saves at least 3%.\n";

// Returns the status 2 so that a command can print the help and end with "return usage()".
int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// The limit 10 is the length of the table and has to grow with it. Kind 2 gives "png", while 10
// and above give "?" instead of reading past the end.
const char* kind_name(uint8_t k) {
    static const char* names[] = {"-", "bmp", "png", "jpg", "gif", "wav", "ogg", "psd", "qcg", "psb"};
    return k < 10 ? names[k] : "?";
}

// Reports every failure it recognises itself, so callers just return 1. On success base and tail
// have to be kept with the path, as the entries alone do not say where in the file the archive
// lies.
bool open_table(const std::string& path, uint64_t& base, uint64_t& tail, std::vector<PackEntryInfo>& entries) {
    // A plain archive, or the one appended to a single-file game; the
    // runtime's own checks of the appended block apply.
    if (find_appended_archive(path, base, tail) < 0) {
        std::fprintf(stderr, "qzpack: %s is a single-file game whose appended archive block is damaged\n",
                     path.c_str());
        return false;
    }
    // Needed only for the message about an old format.
    uint32_t version = 0;
    // Each failure leaves the switch for the shared "return false". A new result without a case
    // here would fail with no message.
    switch (read_pack_table(path, base, tail, version, entries)) {
        case PackTableResult::ok: return true;
        case PackTableResult::cannot_open: std::fprintf(stderr, "qzpack: cannot open %s\n", path.c_str()); break;
        case PackTableResult::not_an_archive:
            std::fprintf(stderr, "qzpack: %s is not a pack archive\n", path.c_str());
            break;
        case PackTableResult::old_version:
            std::fprintf(stderr, "qzpack: %s has format version %u; versions below 234 are not read\n", path.c_str(),
                         version);
            break;
        case PackTableResult::damaged:
            std::fprintf(stderr, "qzpack: the entry table of %s is damaged\n", path.c_str());
            break;
    }
    return false;
}

// What create and update were asked to do. The against list is filled for update only, and the
// members of write keep their own defaults unless an option changes them.
struct CreateOptions {
    PackWriteOptions write;
    std::vector<std::string> store, compress, against;
    std::string archive, folder;
};

bool matches_any(const std::vector<std::string>& patterns, const std::string& rel) {
    for (const std::string& p : patterns)
        if (fnmatch(p.c_str(), rel.c_str(), FNM_CASEFOLD) == 0) return true;
    return false;
}

// Parses the options of create and update; false on a usage error.
bool parse_create(int argc, char** argv, int first, bool update, CreateOptions& o) {
    std::vector<std::string> positional;
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after an option and moves i past it, so that the loop does not see it
        // again as a positional one. It is taken even when it starts with '-'; only the end of the
        // arguments makes it fail.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--store") {
            if (!value(v)) return false;
            o.store.push_back(v);
        } else if (a == "--compress") {
            if (!value(v)) return false;
            o.compress.push_back(v);
        } else if (a == "--against" && update) {
            if (!value(v)) return false;
            o.against.push_back(v);
        } else if (a == "--no-repair") {
            o.write.repair_blocks = false;
        } else if (a == "--level") {
            if (!value(v)) return false;
            o.write.level = std::atoi(v.c_str());
            // Text that is no number becomes 0 in atoi and is refused here with the other values
            // out of range.
            if (o.write.level < 1 || o.write.level > 9) return false;
        } else if (a == "--format-version") {
            if (!value(v)) return false;
            o.write.version = uint32_t(std::strtoul(v.c_str(), nullptr, 10));
            if (o.write.version < pack::kOldestVersion) return false;
        } else if (a.size() > 1 && a[0] == '-') {
            // Reached by unknown options and also by "--against" under create. A lone "-" is too
            // short for this branch and counts as positional.
            return false;
        } else {
            positional.push_back(a);
        }
    }
    // Options may stand before, between or after the two names; only the order of the names
    // counts, archive first and folder second.
    if (positional.size() != 2) return false;
    o.archive = positional[0];
    o.folder = positional[1];
    return true;
}

// Collects the files below the folder with their archive names.
bool collect(const CreateOptions& o, std::vector<PackInput>& inputs, std::vector<std::string>& relatives) {
    std::error_code ec;
    if (!fs::is_directory(o.folder, ec)) {
        std::fprintf(stderr, "qzpack: %s is not a folder\n", o.folder.c_str());
        return false;
    }
    // The archive may be written inside the folder being packed, and one left from an earlier run
    // would then be packed into the new one. weakly_canonical also accepts a path that does not
    // exist yet.
    fs::path out_abs = fs::weakly_canonical(o.archive, ec);
    std::vector<std::pair<std::string, fs::path>> files;
    for (auto it = fs::recursive_directory_iterator(o.folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Folders themselves are not stored; their files carry the path in their names, so an
        // empty folder leaves no entry.
        if (!it->is_regular_file()) continue;
        if (fs::weakly_canonical(it->path(), ec) == out_abs) continue;
        files.push_back({it->path().lexically_relative(o.folder).generic_string(), it->path()});
    }
    // A listing error also ends the loop above, so it is tested here; otherwise an incomplete list
    // would be packed as if it were whole.
    if (ec) {
        std::fprintf(stderr, "qzpack: cannot list %s: %s\n", o.folder.c_str(), ec.message().c_str());
        return false;
    }
    // The file system lists files in no fixed order. Sorting by relative path gives the same entry
    // order on every run over the same files.
    std::sort(files.begin(), files.end());
    for (const auto& [rel, path] : files) {
        PackInput in;
        if (!normalise_archive_name(rel, in.name)) {
            std::fprintf(stderr, "qzpack: %s: the name cannot be stored (not code page 932, or over 255 bytes)\n",
                         rel.c_str());
            return false;
        }
        in.host_path = path.string();
        // The patterns for storing win over those for compressing when a file matches both. A file
        // that matches neither keeps the default of PackInput. Patterns are tried on the path with
        // '/', not on the archive name.
        if (matches_any(o.store, rel)) {
            in.compression = 0;
        } else if (matches_any(o.compress, rel)) {
            in.compression = 1;
        }
        inputs.push_back(std::move(in));
        relatives.push_back(rel);
    }
    return true;
}

int write_archive(const CreateOptions& o, const std::vector<PackInput>& inputs) {
    std::string error;
    std::vector<PackWrittenEntry> written;
    if (!write_pack_archive(o.archive, inputs, o.write, error, &written)) {
        std::fprintf(stderr, "qzpack: %s\n", error.c_str());
        // Whatever the failed write left at this path is removed, so that half an archive cannot
        // be taken for a complete one.
        std::remove(o.archive.c_str());
        return 1;
    }
    // 64-bit sums, since many entries together can pass 4 GiB. Two files of 1000 and 500 bytes
    // stored in 400 and 500 are reported as 900 bytes stored for 1500.
    uint64_t plain = 0, stored = 0;
    for (const auto& w : written) {
        plain += w.unpacked_size;
        stored += w.packed_size;
    }
    std::printf("%s: %zu files, %llu bytes stored for %llu\n", o.archive.c_str(), written.size(),
                (unsigned long long)stored, (unsigned long long)plain);
    return 0;
}

int cmd_create(int argc, char** argv) {
    CreateOptions o;
    if (!parse_create(argc, argv, 2, false, o)) return usage();
    std::vector<PackInput> inputs;
    std::vector<std::string> rel;
    if (!collect(o, inputs, rel)) return 1;
    return write_archive(o, inputs);
}

int cmd_update(int argc, char** argv) {
    CreateOptions o;
    if (!parse_create(argc, argv, 2, true, o)) return usage();
    std::string file = fs::path(o.archive).filename().string();
    // "update", one digit and ".qpf" make 11 characters. The length is tested first, which keeps
    // file[6] and substr(7) in range. "update0.qpf" and "update10.qpf" both bring the warning, but
    // the archive is still written.
    bool update_name = file.size() == 11 && to_lower_ascii_copy(file.substr(0, 6)) == "update" && file[6] >= '1' &&
                       file[6] <= '9' && to_lower_ascii_copy(file.substr(7)) == ".qpf";
    if (!update_name)
        std::fprintf(stderr, "qzpack: warning: the runtime treats only update1.qpf ... update9.qpf as update packs\n");
    std::vector<PackInput> inputs;
    std::vector<std::string> rel;
    if (!collect(o, inputs, rel)) return 1;
    // The latest copy of each name in the base archives, in the order given.
    struct Base {
        std::string path;
        uint64_t base, tail;
        PackEntryInfo entry;
    };
    // Each entry is kept with the path, base and tail of its own archive, because the data is read
    // only later and the bases may be different files. The keys are in lower case to match the
    // names made by collect().
    std::map<std::string, Base> bases;
    for (const std::string& a : o.against) {
        uint64_t base, tail;
        std::vector<PackEntryInfo> entries;
        if (!open_table(a, base, tail, entries)) return 1;
        for (auto& e : entries) bases[to_lower_ascii_copy(e.name)] = Base{a, base, tail, e};
    }
    std::vector<PackInput> changed;
    // Only files in the folder are looked at. A name found in a base but gone from the folder is
    // passed over, so an update cannot express a removal. Without any base every file is new.
    for (PackInput& in : inputs) {
        auto it = bases.find(in.name);
        if (it != bases.end()) {
            std::vector<uint8_t> old;
            EntryLoadResult r = read_pack_entry(it->second.path, it->second.base, it->second.tail, it->second.entry, old);
            std::ifstream f(in.host_path, std::ios::binary);
            std::vector<uint8_t> now((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            // A file is left out only when the base copy could be read, if need be by repair, and
            // has the same bytes. A damaged base copy counts as different, so the update brings a
            // good one.
            if ((r == EntryLoadResult::intact || r == EntryLoadResult::repaired) && old == now) continue;
        }
        changed.push_back(std::move(in));
    }
    return write_archive(o, changed);
}

int cmd_list(int argc, char** argv) {
    if (argc != 3) return usage();
    uint64_t base, tail;
    std::vector<PackEntryInfo> entries;
    if (!open_table(argv[2], base, tail, entries)) return 1;
    std::printf("%-4s %-6s %10s %10s  %s\n", "kind", "stored", "size", "packed", "name");
    for (const auto& e : entries) {
        // Names are held in code page 932 and converted for the terminal. Compression 0 is shown
        // as "plain" and every other value as "zlib".
        std::printf("%-4s %-6s %10u %10u  %s\n", kind_name(e.kind), e.compression == 0 ? "plain" : "zlib",
                    e.unpacked_size, e.packed_size, cp932_to_utf8(e.name).c_str());
    }
    return 0;
}

int cmd_verify(int argc, char** argv) {
    if (argc != 3) return usage();
    uint64_t base, tail;
    std::vector<PackEntryInfo> entries;
    if (!open_table(argv[2], base, tail, entries)) return 1;
    // Indexed by the bucket below: 0 intact, 1 repaired, 2 damaged.
    size_t counts[3] = {};
    for (const auto& e : entries) {
        std::vector<uint8_t> bytes;
        bool usable = false;
        const char* state = pack_entry_state(argv[2], base, tail, e, bytes, usable);
        // Usability is tested first, so an unusable entry counts as damaged whatever its state
        // text says. A usable one counts as repaired unless the text is exactly "intact"; changing
        // that word in pack_entry_state() would move every good entry to the second count.
        int bucket = !usable ? 2 : std::strcmp(state, "intact") == 0 ? 0 : 1;
        ++counts[bucket];
        std::printf("%-8s %s\n", state, cp932_to_utf8(e.name).c_str());
    }
    std::printf("%zu intact, %zu repaired, %zu damaged\n", counts[0], counts[1], counts[2]);
    // Repaired entries do not fail the check, as their data can still be used; one damaged entry
    // does.
    return counts[2] ? 1 : 0;
}

int cmd_extract(int argc, char** argv) {
    if (argc != 4) return usage();
    uint64_t base, tail;
    std::vector<PackEntryInfo> entries;
    if (!open_table(argv[2], base, tail, entries)) return 1;
    fs::path out = argv[3];
    // One bad entry does not stop the rest: the loop goes on, and the status stays 1 once anything
    // was skipped or could not be written.
    int status = 0;
    for (const auto& e : entries) {
        std::string rel;
        // Names come from the archive: one that would leave the output
        // folder is not written.
        if (!game_name_to_relative_utf8(e.name, rel) || rel.empty()) {
            std::fprintf(stderr, "qzpack: skipped unsafe name %s\n", cp932_to_utf8(e.name).c_str());
            status = 1;
            continue;
        }
        // What verify calls damaged is not written: not a damaged name, and
        // not bytes that failed their checks.
        std::vector<uint8_t> bytes;
        bool usable = false;
        const char* state = pack_entry_state(argv[2], base, tail, e, bytes, usable);
        if (!usable) {
            std::fprintf(stderr, "qzpack: %s: %s, not extracted\n", rel.c_str(), state);
            status = 1;
            continue;
        }
        // Joining paths drops the left side when the right side is absolute, so rel has to be
        // relative by now; the name check above is what this line relies on.
        fs::path target = out / rel;
        std::error_code ec;
        // The error is not looked at here: without the folder the file cannot be opened, and the
        // test after the write reports that.
        fs::create_directories(target.parent_path(), ec);
        std::ofstream f(target, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!f) {
            std::fprintf(stderr, "qzpack: cannot write %s\n", target.string().c_str());
            status = 1;
        }
    }
    return status;
}

int cmd_append(int argc, char** argv) {
    std::string preview;
    std::vector<std::string> positional;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // The test for a following argument makes a trailing "--preview" fall through to the next
        // branch and end in the usage text. When the option is repeated, the last picture counts.
        if (a == "--preview" && i + 1 < argc) {
            preview = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return usage();
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 3) return usage();
    std::string error;
    // The picture comes before the output in this call, unlike on the command line, where
    // positional[2] is the output. Without "--preview" the picture path is empty.
    if (!append_pack_to_program(positional[0], positional[1], preview, positional[2], error)) {
        std::fprintf(stderr, "qzpack: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s: single-file game written\n", positional[2].c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "create") return cmd_create(argc, argv);
    if (cmd == "update") return cmd_update(argc, argv);
    if (cmd == "list") return cmd_list(argc, argv);
    if (cmd == "verify") return cmd_verify(argc, argv);
    if (cmd == "extract") return cmd_extract(argc, argv);
    if (cmd == "append") return cmd_append(argc, argv);
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (cmd == "--version") {
        std::printf("qzpack %s\n", QZ_VERSION);
        return 0;
    }
    // An unknown command gets the help on stderr with status 2, whereas asking for help prints it
    // on stdout with status 0.
    return usage();
}
