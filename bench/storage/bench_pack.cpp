// Index build for 100,000 entries over 10 archives, and entry load
// throughput of the runtime against one-shot inflate of the same data.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#ifdef QZ_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <time.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/report.h"
#include "storage/file_source.h"
#include "storage/pack_archive.h"
#include "storage/pack_writer.h"

namespace fs = std::filesystem;
using namespace qz;

namespace {

std::string make_temp_folder(const char* what) {
    std::string t = std::string("/tmp/qz-bench-") + what + "-XXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    return t;
}

// Word-like text: compresses about 3:1, like script and data files.
std::vector<uint8_t> text_data(size_t n) {
    static const char* words[] = {"the ", "layer ", "message ", "sound ", "window ", "script ", "of ", "and ",
                                  "\x82\xa0", "\x82\xa2", "\x82\xa4", "\x81\x42", "\r\n", "qz ", "cg\\bg01 ", "42 "};
    std::vector<uint8_t> v;
    v.reserve(n);
    uint32_t x = 12345;
    while (v.size() < n) {
        x = x * 1103515245u + 12345u;
        const char* w = words[(x >> 16) & 15];
        v.insert(v.end(), w, w + std::strlen(w));
    }
    v.resize(n);
    return v;
}

// A 24-bit picture: smooth gradients with noise, like game artwork.
std::vector<uint8_t> picture_data(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 777;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        size_t px = i / 3, row = px / 640, col = px % 640;
        v[i] = uint8_t((row * 3 + col * (i % 3 + 1)) / 4 + (((x >> 16) & 15) == 0 ? 1 : 0));
    }
    return v;
}

std::vector<uint8_t> zlib_stream(const std::vector<uint8_t>& in) {
    uLongf len = compressBound(uLong(in.size()));
    std::vector<uint8_t> out(len);
    compress2(out.data(), &len, in.data(), uLong(in.size()), 9);
    out.resize(len);
    return out;
}

struct LoadFixture {
    std::string folder;
    std::vector<uint8_t> plain, stream;
};

// One archive per data set, each with the entry "e" compressed.
const LoadFixture& load_fixture(int kind, size_t size) {
    static std::vector<std::pair<std::pair<int, size_t>, LoadFixture*>> cache;
    for (auto& c : cache)
        if (c.first == std::make_pair(kind, size)) return *c.second;
    auto* f = new LoadFixture;
    f->folder = make_temp_folder("load");
    f->plain = kind == 0 ? text_data(size) : picture_data(size);
    f->stream = zlib_stream(f->plain);
    PackInput in;
    in.name = "e";
    in.bytes = f->plain;
    in.compression = 1;
    std::string error;
    if (!write_pack_archive(f->folder + "/data.qpf", {in}, PackWriteOptions{}, error)) std::abort();
    cache.push_back({{kind, size}, f});
    return *f;
}

void set_label(benchmark::State& state, const LoadFixture& f) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.plain.size()));
    char label[64];
    std::snprintf(label, sizeof label, "%s ratio %.2f", state.range(0) == 0 ? "text" : "picture",
                  double(f.plain.size()) / double(f.stream.size()));
    state.SetLabel(label);
}

// Loads the fixture's entry "e" with `probe` then `load` once per iteration.
template <class Probe, class Load>
void run_entry_load(benchmark::State& state, Probe probe, Load load) {
    const LoadFixture& f = load_fixture(int(state.range(0)), size_t(state.range(1)));
    if (load_pack_index(f.folder, "") != 0) state.SkipWithError("index");
    for (auto _ : state) {
        FileRequest r;
        if (!probe(r) || load(r) != 0) {
            state.SkipWithError("load");
            break;
        }
        benchmark::DoNotOptimize(r.data);
        release_request_data(r);
    }
    set_label(state, f);
    reset_pack_index();
}

// The runtime: probe through the chain (loose-file miss, index search, the
// name and descriptor copied from the archive's mapping), inflate straight
// from the mapping into a block of the exact size.
void BM_PackEntryLoad(benchmark::State& state) {
    run_entry_load(
        state, [](FileRequest& r) { return probe_sources(r, "e", false) == SOURCE_PACK; },
        [](FileRequest& r) { return load_request(r, "e"); });
}

// The archive's own entry load, as a single-file game sees it (archives
// come before loose files there, so no loose-file check): index search,
// name check, inflate.
void BM_PackEntryLoadArchiveOnly(benchmark::State& state) {
    run_entry_load(
        state, [](FileRequest& r) { return probe_pack(r, "e") > 0; },
        [](FileRequest& r) { return load_pack_entry(r, "e"); });
}

// The fixed cost of one file: probe (loose miss, index search, name check)
// and load of a 16-byte stored entry.
const std::string& tiny_folder() {
    static std::string folder = [] {
        std::string dir = make_temp_folder("tiny");
        PackInput in;
        in.name = "t";
        in.bytes.assign(16, 'x');
        in.compression = 0;
        std::string error;
        if (!write_pack_archive(dir + "/data.qpf", {in}, PackWriteOptions{}, error)) std::abort();
        return dir;
    }();
    return folder;
}

void BM_PackTinyEntryLoad(benchmark::State& state) {
    if (load_pack_index(tiny_folder(), "") != 0) state.SkipWithError("index");
    for (auto _ : state) {
        FileRequest r;
        if (probe_sources(r, "t", false) != SOURCE_PACK || load_request(r, "t") != 0) {
            state.SkipWithError("load");
            break;
        }
        release_request_data(r);
    }
    reset_pack_index();
}
BENCHMARK(BM_PackTinyEntryLoad);

// zlib's one-shot inflate of the same stream, memory to memory.
void BM_ZlibUncompress(benchmark::State& state) {
    const LoadFixture& f = load_fixture(int(state.range(0)), size_t(state.range(1)));
    std::vector<uint8_t> out(f.plain.size());
    for (auto _ : state) {
        uLongf len = uLongf(out.size());
        if (uncompress(out.data(), &len, f.stream.data(), uLong(f.stream.size())) != Z_OK) {
            state.SkipWithError("uncompress");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_label(state, f);
}

#ifdef QZ_HAVE_LIBDEFLATE
// libdeflate's one-shot zlib decompression of the same stream.
void BM_LibdeflateDecompress(benchmark::State& state) {
    const LoadFixture& f = load_fixture(int(state.range(0)), size_t(state.range(1)));
    std::vector<uint8_t> out(f.plain.size());
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        size_t actual = 0;
        if (libdeflate_zlib_decompress(d, f.stream.data(), f.stream.size(), out.data(), out.size(), &actual) !=
            LIBDEFLATE_SUCCESS) {
            state.SkipWithError("libdeflate");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(d);
    set_label(state, f);
}
#endif

void load_args(benchmark::internal::Benchmark* b) {
    for (int kind : {0, 1})
        for (int size : {64 << 10, 1 << 20, 8 << 20}) b->Args({kind, size});
}

BENCHMARK(BM_PackEntryLoad)->Apply(load_args);
BENCHMARK(BM_PackEntryLoadArchiveOnly)->Apply(load_args);
BENCHMARK(BM_ZlibUncompress)->Apply(load_args);
#ifdef QZ_HAVE_LIBDEFLATE
BENCHMARK(BM_LibdeflateDecompress)->Apply(load_args);
#endif

// 10 archives of 10,000 entries each, names like a real game's.
void BM_IndexBuild100k(benchmark::State& state) {
    static std::string folder = [] {
        std::string dir = make_temp_folder("index");
        for (int a = 0; a < 10; ++a) {
            std::vector<PackInput> in;
            for (int i = 0; i < 10000; ++i) {
                PackInput p;
                char name[64];
                std::snprintf(name, sizeof name, "cg\\set%02d\\ev%02d_%05d.png", a, i % 37, i);
                p.name = name;
                p.compression = 0;
                in.push_back(std::move(p));
            }
            PackWriteOptions o;
            o.repair_blocks = false;
            std::string error;
            if (!write_pack_archive(dir + "/data" + std::to_string(a) + ".qpf", in, o, error)) std::abort();
        }
        return dir;
    }();
    for (auto _ : state) {
        if (load_pack_index(folder, "") != 0 || pack_index_size() != 100000) {
            state.SkipWithError("index");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
    reset_pack_index();
}
BENCHMARK(BM_IndexBuild100k)->Unit(benchmark::kMillisecond);

// One lookup in the full index: hash, search, one read of the stored name.
void BM_LookupIn100k(benchmark::State& state) {
    std::string dir = make_temp_folder("lookup");
    std::vector<PackInput> in;
    for (int i = 0; i < 100000; ++i) {
        PackInput p;
        p.name = "f" + std::to_string(i);
        p.compression = 0;
        in.push_back(std::move(p));
    }
    PackWriteOptions o;
    o.repair_blocks = false;
    std::string error;
    if (!write_pack_archive(dir + "/data.qpf", in, o, error) || load_pack_index(dir, "") != 0)
        state.SkipWithError("setup");
    int i = 0;
    for (auto _ : state) {
        FileRequest r;
        std::string name = "f" + std::to_string((i++ * 7919) % 100000);
        if (probe_pack(r, name) != SOURCE_PACK) {
            state.SkipWithError("lookup");
            break;
        }
    }
    reset_pack_index();
    fs::remove_all(dir);
}
BENCHMARK(BM_LookupIn100k);

}  // namespace

int main(int argc, char** argv) {
    set_error_reporter([](const ErrorReport&) {});
    benchmark::Initialize(&argc, argv);
    // Make every fixture first and let the folders settle: a game folder is
    // not being written while the game runs, and the file system layer only
    // keeps listings of folders that have been quiet for a moment.
    for (int kind : {0, 1})
        for (int size : {64 << 10, 1 << 20, 8 << 20}) load_fixture(kind, size_t(size));
    tiny_folder();
    struct timespec pause = {2, 200000000};
    nanosleep(&pause, nullptr);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
