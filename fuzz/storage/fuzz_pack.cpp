// Feeds arbitrary bytes to the pack reader as an archive in the game folder
// (first byte even) or as a program file with an appended archive (first
// byte odd), then looks up and loads every entry the index holds.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/report.h"
#include "storage/file_source.h"
#include "storage/pack_archive.h"

namespace {

std::string& folder() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/qz-fuzz-pack-XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (!d) std::abort();
        return std::string(d);
    }();
    return dir;
}

void write_all(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        // Reports are expected on damaged input; keep them out of memory and
        // off the terminal.
        qz::set_error_reporter([](const qz::ErrorReport&) {});
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    const std::string dir = folder();
    const bool embedded = data[0] & 1;
    const std::string archive = dir + "/data.qpf";
    const std::string program = dir + "/game";
    unlink(archive.c_str());
    unlink(program.c_str());
    write_all(embedded ? program : archive, data + 1, size - 1);

    if (qz::load_pack_index(dir, embedded ? program : std::string()) == 0) {
        // The names come from the table itself, read a second way.
        const qz::PackArchive* a = qz::pack_archive(0);
        std::vector<qz::PackEntryInfo> entries;
        uint32_t version = 0;
        if (a && qz::read_pack_table(a->host_path, a->base, a->tail, version, entries) == qz::PackTableResult::ok) {
            size_t n = 0;
            for (const auto& e : entries) {
                if (++n > 64) break;
                qz::FileRequest r;
                if (qz::probe_sources(r, e.name, true) > 0 && qz::load_request(r, e.name) == 0)
                    qz::release_request_data(r);
                std::vector<uint8_t> bytes;
                qz::read_pack_entry(a->host_path, a->base, a->tail, e, bytes);
            }
        }
        qz::FileRequest r;
        std::string found;
        if (qz::resolve_media_name(r, found, "cg/bg", qz::MEDIA_IMAGE) == 0 && qz::load_request(r, found) == 0)
            qz::release_request_data(r);
        std::vector<uint8_t> preview;
        qz::read_screen_saver_preview(preview);
    }
    qz::reset_pack_index();
    return 0;
}
