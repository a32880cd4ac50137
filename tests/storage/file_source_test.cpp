/*
 * Follows a file name, as a script writes it, to the bytes that are loaded for it. The first tests
 * map names onto the disk ignoring case; the later ones check which source answers first: preload
 * cache, handoff table, loose files or the pack index. A probe fills a FileRequest with source and
 * kind, and a separate load fetches the bytes, so some tests change the disk between the two
 * steps. Archives are seen only through the index, which load_pack_index must build after they are
 * written, while loose files are looked up at the time of the call. Blocks that a load hands out
 * belong to the caller until release_request_data.
 */
#include <chrono>
#include <atomic>
#include <thread>

#include "storage/pack_writer.h"
#include "storage_test_util.h"

using namespace qz;
using namespace qz::test;

namespace {

// "表" in code page 932 is 0x95 0x5C: its second byte is a backslash.
const std::string kHyo = "\x95\x5C";
// The same character as the disk holds it: E8 A1 A8 is U+8868 in UTF-8. Requested names use kHyo,
// expected paths this one.
const std::string kHyoUtf8 = "\xE8\xA1\xA8";

class GameFsTest : public StorageTest {};
class ChainTest : public StorageTest {
protected:
    // Writes an archive with the runtime's writer into the game folder.
    void make_pack(const std::string& file, const std::vector<std::pair<std::string, std::string>>& entries) {
        std::vector<PackInput> in;
        for (const auto& [name, text] : entries) {
            PackInput p;
            p.name = name;
            p.bytes = bytes_of(text);
            in.push_back(std::move(p));
        }
        std::string error;
        // ASSERT_TRUE leaves only this helper; the calling test carries on after a failed write.
        ASSERT_TRUE(write_pack_archive((root / file).string(), in, PackWriteOptions{}, error)) << error;
    }
};

TEST_F(GameFsTest, ResolvesNamesIgnoringCaseAndRefusesEscapes) {
    write_file(root / "CG" / "Bg01.PNG", "png");
    write_file(root / (kHyoUtf8 + ".txt"), "hyo");
    write_file(root / kHyoUtf8 / "a.txt", "in folder");
    fs::create_directories(root / "Data");
    fs::create_directories(root / "pac");

    struct Case {
        // A std::string and not a C string, because one case contains a NUL byte, which would end
        // a C string after "a".
        std::string name;
        GamePathResult result;
        std::string relative;  // expected path below the game folder
    };
    // Depth decides the cases with "..": cg\..\data goes 1, 0, 1 and stays inside, while
    // cg\..\..\outside.txt goes 1, 0, -1 and is refused. In kHyo + "\a.txt" the bytes are 95 5C
    // 5C, and only the second 5C separates. The missing bg02.png still gets a path, with the
    // folder in its disk spelling (CG) and the last part as requested.
    const Case cases[] = {
        {"cg\\bg01.png", GamePathResult::found, "CG/Bg01.PNG"},
        {"CG/BG01.png", GamePathResult::found, "CG/Bg01.PNG"},
        {".\\cg\\.\\bg01.png", GamePathResult::found, "CG/Bg01.PNG"},
        {"cg\\..\\data", GamePathResult::found, "Data"},
        {kHyo + ".txt", GamePathResult::found, kHyoUtf8 + ".txt"},
        {kHyo + "\\a.txt", GamePathResult::found, kHyoUtf8 + "/a.txt"},
        {"cg\\bg02.png", GamePathResult::not_found, "CG/bg02.png"},
        {"..\\outside.txt", GamePathResult::refused, ""},
        {"cg\\..\\..\\outside.txt", GamePathResult::refused, ""},
        {"\\etc\\passwd", GamePathResult::refused, ""},
        {"/etc/passwd", GamePathResult::refused, ""},
        {"c:\\windows\\win.ini", GamePathResult::refused, ""},
        {"a.txt:stream", GamePathResult::refused, ""},
        {std::string("a\0b", 3), GamePathResult::refused, ""},
    };
    for (const Case& c : cases) {
        std::string path;
        EXPECT_EQ(resolve_game_path(c.name, path), c.result) << c.name;
        if (c.result != GamePathResult::refused) {
            EXPECT_EQ(path, (root / c.relative).string()) << c.name;
        }
    }
}

TEST_F(GameFsTest, ExactNameWinsOverOtherCaseVariants) {
    // The three names are separate files only on a file system that tells case apart, which this
    // test needs.
    write_file(root / "a.TXT", "upper");
    write_file(root / "a.txt", "lower");
    write_file(root / "A.Txt", "mixed");
    std::string path;
    ASSERT_EQ(resolve_game_path("A.Txt", path), GamePathResult::found);
    EXPECT_EQ(path, (root / "A.Txt").string());
    // No exact match: the smallest name in byte order, every time.
    ASSERT_EQ(resolve_game_path("a.tXT", path), GamePathResult::found);
    // Capitals come first in byte order: 'A' is 0x41 and 'a' is 0x61, so A.Txt sorts before a.TXT
    // and a.txt.
    EXPECT_EQ(path, (root / "A.Txt").string());
}

TEST_F(GameFsTest, FileCreatedAfterAMissIsFound) {
    // A miss lists the folder; a file that appears right after must still
    // be found, in any case, however quickly it follows.
    write_file(root / "cg" / "old.png", "old");
    // Each round misses and then changes the same folder, so a listing kept from the miss would
    // lack the new file and answer wrongly.
    for (int i = 0; i < 20; ++i) {
        std::string name = "cg\\NEW" + std::to_string(i) + ".PNG";
        EXPECT_FALSE(stat_game_file(name).exists) << name;
        write_file(root / "cg" / ("new" + std::to_string(i) + ".png"), "new");
        EXPECT_TRUE(stat_game_file(name).is_regular) << name;
    }
}

TEST_F(GameFsTest, KeptListingAnswersLikeTheDisk) {
    write_file(root / "cg" / "a.TXT", "upper");
    write_file(root / "cg" / "a.txt", "lower");
    write_file(root / "cg" / "A.Txt", "mixed");
    // Listings are kept only for folders that have been quiet for a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    std::string path;
    // The folder is named in two spellings, and the cases below use both again.
    ASSERT_EQ(resolve_game_path("Cg\\missing.png", path), GamePathResult::not_found);
    ASSERT_EQ(resolve_game_path("cg\\missing.png", path), GamePathResult::not_found);

    struct Case {
        const char* name;
        GamePathResult result;
        const char* relative;
    };
    const Case cases[] = {
        {"cg\\A.Txt", GamePathResult::found, "cg/A.Txt"},  // the name as written wins
        {"cg\\a.txt", GamePathResult::found, "cg/a.txt"},
        {"CG\\a.tXT", GamePathResult::found, "cg/A.Txt"},  // else the smallest in byte order
        {"cg\\missing.png", GamePathResult::not_found, "cg/missing.png"},
    };
    // The second round repeats the first, so an answer taken from a kept listing must equal the
    // one given before it.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            EXPECT_EQ(resolve_game_path(c.name, path), c.result) << c.name;
            EXPECT_EQ(path, (root / c.relative).string()) << c.name;
        }
    }
    // Changes to the folder are seen at once, created and removed alike.
    write_file(root / "cg" / "New.png", "new");
    ASSERT_EQ(resolve_game_path("cg\\new.png", path), GamePathResult::found);
    EXPECT_EQ(path, (root / "cg" / "New.png").string());
    fs::remove(root / "cg" / "A.Txt");
    ASSERT_EQ(resolve_game_path("cg\\A.Txt", path), GamePathResult::found);
    // With A.Txt gone, its own name falls back to the choice by byte order: a.TXT beats a.txt
    // because 'T' (0x54) sorts before 't' (0x74).
    EXPECT_EQ(path, (root / "cg" / "a.TXT").string());
    fs::remove(root / "cg" / "New.png");
    EXPECT_FALSE(stat_game_file("cg\\new.png").exists);
}

TEST_F(ChainTest, LoosePackPrecedenceInOrdinaryInstallation) {
    make_pack("data.qpf", {{"a.txt", "from pack"}, {"only.txt", "pack only"}});
    write_file(root / "a.txt", "from loose");
    ASSERT_EQ(load_pack_index(root.string(), ""), 0);
    EXPECT_FALSE(runtime_state().data_in_program_file);
    // Both sources hold a.txt, and the loose one wins. only.txt shows that the search goes on to
    // the pack after a loose miss.
    EXPECT_EQ(load_text("a.txt"), "from loose");
    EXPECT_EQ(load_text("only.txt"), "pack only");
}

// An archive inside the program file turns the order round: it is asked before the loose files,
// which still serve the names it lacks.
TEST_F(ChainTest, EmbeddedPackOverridesLooseFiles) {
    make_pack("game.qpf", {{"a.txt", "from pack"}});
    write_file(root / "runtime", "\x7f" "ELF pretend runtime");
    std::string error;
    ASSERT_TRUE(append_pack_to_program((root / "runtime").string(), (root / "game.qpf").string(), "",
                                       (root / "game").string(), error))
        << error;
    // From here on the archive exists only inside "game", so "from pack" can come from nowhere
    // else.
    fs::remove(root / "game.qpf");
    write_file(root / "a.txt", "from loose");
    write_file(root / "loose.txt", "loose only");
    ASSERT_EQ(load_pack_index(root.string(), (root / "game").string()), 0);
    EXPECT_TRUE(runtime_state().data_in_program_file);
    EXPECT_TRUE(packed_installation());
    EXPECT_EQ(load_text("a.txt"), "from pack");
    EXPECT_EQ(load_text("loose.txt"), "loose only");
}

TEST_F(ChainTest, FolderNamedLikeFileIsNotALooseFile) {
    make_pack("data.qpf", {{"x.png", "pack png"}});
    fs::create_directories(root / "x.png");
    ASSERT_EQ(load_pack_index(root.string(), ""), 0);
    // Only a regular file counts as loose. The folder gives 0, meaning no source, and so the probe
    // below reaches the pack.
    EXPECT_EQ(probe_loose_file("x.png"), 0);
    FileRequest r;
    EXPECT_EQ(probe_sources(r, "x.png", true), SOURCE_PACK);
    EXPECT_EQ(r.kind, KIND_PNG);
    EXPECT_EQ(load_text("x.png"), "pack png");
}

TEST_F(ChainTest, CaseIsIgnoredByCacheHandoffAndLooseSources) {
    std::vector<HandoffEntry> handoff;
    handoff.push_back({"qzbin\\QZC.QBN", bytes_of("handoff")});
    set_handoff_table(std::move(handoff));
    // The block passes to the cache with preload_cache_add, so it comes from malloc and is not
    // freed here.
    uint8_t* block = static_cast<uint8_t*>(std::malloc(5));
    std::memcpy(block, "cache", 5);
    ASSERT_TRUE(preload_cache_add(2, "cg\\BG.PNG", block, 5, KIND_PNG));
    write_file(root / "SE" / "Hit.OGG", "loose");

    FileRequest r;
    EXPECT_EQ(probe_sources(r, "cg\\bg.png", true), SOURCE_CACHE);
    EXPECT_EQ(r.cache_group, 2);
    EXPECT_EQ(r.cache_slot, 0);
    EXPECT_EQ(r.kind, KIND_PNG);
    EXPECT_EQ(load_text("CG\\Bg.Png"), "cache");
    EXPECT_EQ(load_text("QZBIN\\qzc.qbn"), "handoff");
    // Clears what the cache hit left behind, so the checks below see only what this probe writes.
    r = {};
    EXPECT_EQ(probe_sources(r, "se\\hit.ogg", true), SOURCE_LOOSE);
    EXPECT_EQ(r.kind, KIND_OGG);
    EXPECT_EQ(load_text("se\\hit.ogg"), "loose");
    // A letter in the second byte of a double-byte character is not folded:
    // "ア" (83 41) and "ヂ" (83 61) are different names.
    EXPECT_FALSE(sjis_equals_ignoring_case("\x83\x41", "\x83\x61"));
    // The single-byte A folds to a, while 83 41 is stepped over as one character although its
    // second byte is also the code of A.
    EXPECT_TRUE(sjis_equals_ignoring_case("A\x83\x41", "a\x83\x41"));
}

TEST_F(ChainTest, MediaNamesAreNormalisedBeforeExtensionsAreTried) {
    struct Case {
        std::string in, out;
    };
    // A leading ".." is dropped here, where resolve_game_path refuses it. Doubled separators stay
    // doubled. kHyo + "/A" is 95 5C 2F 41 and becomes 95 5C 5C 61: the slash turns and the letter
    // folds, but the second byte of the character stays.
    const Case cases[] = {
        {"CG/Bg", "cg\\bg"},
        {"cg\\BG01", "cg\\bg01"},
        {"./a/../B", "b"},
        {"../x", "x"},
        {":/SE/Hit", "se\\hit"},
        {"/voice/v1", "voice\\v1"},
        {"plain NAME", "plain name"},
        {"a//b", "a\\\\b"},
        {kHyo + "/A", kHyo + "\\a"},
        {"dir/" + kHyo, "dir\\" + kHyo},
    };
    for (const Case& c : cases) EXPECT_EQ(normalise_media_name(c.in), c.out) << c.in;
}

TEST_F(ChainTest, ImageExtensionOrderAndMisses) {
    write_file(root / "cg" / "bg.jpg", "jpg");
    write_file(root / "cg" / "only.psd", "psd");
    write_file(root / "cg" / "pic.bmp", "bmp");
    FileRequest r;
    std::string found;
    // 0 means found, with the normalised name and its extension in found; 1 means that no
    // candidate exists.
    EXPECT_EQ(resolve_media_name(r, found, "CG/Bg", MEDIA_IMAGE), 0);
    EXPECT_EQ(found, "cg\\bg.jpg");
    EXPECT_EQ(r.source, SOURCE_LOOSE);
    EXPECT_EQ(r.kind, KIND_JPG);
    // .psd is not one of the image extensions tried.
    EXPECT_EQ(resolve_media_name(r, found, "cg\\only", MEDIA_IMAGE), 1);
    // A known extension is tried alone.
    EXPECT_EQ(resolve_media_name(r, found, "cg\\pic.png", MEDIA_IMAGE), 1);
    EXPECT_EQ(resolve_media_name(r, found, "cg\\pic.bmp", MEDIA_IMAGE), 0);
    // A name ending in .psd has no known extension: the order is appended.
    write_file(root / "cg" / "only.psd.png", "odd");
    EXPECT_EQ(resolve_media_name(r, found, "cg\\only.psd", MEDIA_IMAGE), 0);
    EXPECT_EQ(found, "cg\\only.psd.png");
    // Mode 9 takes the name as it is.
    EXPECT_EQ(resolve_media_name(r, found, "CG\\ONLY.PSD", MEDIA_EXACT), 0);
    // No extension is added in this mode, but the name is still folded to lower case.
    EXPECT_EQ(found, "cg\\only.psd");

    // Slots with unknown codes are skipped; the order is followed.
    write_file(root / "cg" / "bg.gif", "gif");
    set_image_extension_order({0, 4, 7, 3, 1});
    EXPECT_EQ(resolve_media_name(r, found, "cg\\bg", MEDIA_IMAGE), 0);
    // bg.jpg and bg.gif both exist by now, so the order set above decides between them.
    EXPECT_EQ(found, "cg\\bg.gif");
    // Without one usable code no candidate is built, so files that do exist are not found either.
    set_image_extension_order({0, 0, 0, 0, 0});
    EXPECT_EQ(resolve_media_name(r, found, "cg\\bg", MEDIA_IMAGE), 1);
}

TEST_F(ChainTest, SoundExtensionOrder) {
    write_file(root / "bgm" / "t1.wav", "wav");
    write_file(root / "bgm" / "t1.ogg", "ogg");
    FileRequest r;
    std::string found;
    EXPECT_EQ(resolve_media_name(r, found, "BGM\\T1", MEDIA_SOUND), 0);
    EXPECT_EQ(found, "bgm\\t1.ogg");
    // Both t1 files stay on disk, so the changed answer comes from the order alone.
    set_sound_extension_order({2, 1});
    EXPECT_EQ(resolve_media_name(r, found, "BGM\\T1", MEDIA_SOUND), 0);
    EXPECT_EQ(found, "bgm\\t1.wav");
    // Image extensions mean nothing in sound mode.
    EXPECT_EQ(resolve_media_name(r, found, "bgm\\t1.png", MEDIA_SOUND), 1);
}

TEST_F(ChainTest, EmptyLooseFileLoadsAsEmptyBlock) {
    write_file(root / "empty.dat", "");
    FileRequest r;
    ASSERT_EQ(open_data_file(r, "empty.dat", true, true), 0);
    EXPECT_EQ(r.size, 0);
    // An empty file must differ from a failed load: size 0 comes with a block that is not null and
    // is released like any other.
    EXPECT_NE(r.data, nullptr);
    release_request_data(r);
}

TEST_F(ChainTest, StandardReportsAndResultCodes) {
    FileRequest r;
    EXPECT_EQ(open_data_file(r, "missing.txt", true, true), -1);
    ASSERT_EQ(report_numbers(), std::vector<int>{104060});
    EXPECT_EQ(default_reports()[0].args[0].s, "missing.txt");
    EXPECT_FALSE(default_reports()[0].fatal);

    clear_default_reports();
    // The last argument silences the report only; the result is still -1.
    EXPECT_EQ(open_data_file(r, "missing.txt", true, false), -1);
    EXPECT_TRUE(report_numbers().empty());

    // For a request that no probe has filled, load_request gives 254. open_data_file with its
    // third argument false gives -2, not the -1 of a missing file.
    FileRequest none;
    EXPECT_EQ(load_request(none, "x"), 254);
    EXPECT_EQ(open_data_file(none, "x", false, true), -2);

    // A loose file that vanished between probe and load.
    write_file(root / "gone.txt", "x");
    FileRequest g;
    ASSERT_EQ(probe_sources(g, "gone.txt", false), SOURCE_LOOSE);
    fs::remove(root / "gone.txt");
    EXPECT_EQ(load_request(g, "gone.txt"), -3);
    // The list was last cleared before the calls with the empty request, so this also shows that
    // they reported nothing.
    EXPECT_EQ(report_numbers(), std::vector<int>{104010});
}

TEST_F(ChainTest, ArchiveRemovedOrReplacedAfterIndexBuildIsReadAsIndexed) {
    // The index keeps every archive open, so an archive removed or replaced
    // on disk while the game runs keeps being read as it was indexed.
    make_pack("data.qpf", {{"a.txt", "indexed a"}});
    ASSERT_EQ(load_pack_index(root.string(), ""), 0);
    fs::remove(root / "data.qpf");
    EXPECT_EQ(load_text("a.txt"), "indexed a");
    // The old file was unlinked first, so this is a second file under the same name. Writing into
    // the old one in place would change the bytes that the index still reads.
    make_pack("data.qpf", {{"b.txt", "new b"}, {"a.txt", "new a, longer than before"}});
    EXPECT_EQ(load_text("a.txt"), "indexed a");
    EXPECT_EQ(load_text("b.txt"), "<fail -1>");
    EXPECT_TRUE(report_numbers() == std::vector<int>{104060});
    // Building the index again reads the new file.
    ASSERT_EQ(load_pack_index(root.string(), ""), 0);
    EXPECT_EQ(load_text("a.txt"), "new a, longer than before");
    EXPECT_EQ(load_text("b.txt"), "new b");
}

TEST_F(ChainTest, FileKindFromName) {
    // Only the text after the last dot counts, in any case: a.png.txt is not a picture, and "png"
    // without a dot has no extension. .jpeg is not taken for .jpg.
    const std::pair<const char*, int> cases[] = {
        {"a.bmp", KIND_BMP}, {"a.PNG", KIND_PNG}, {"a.jpg", KIND_JPG}, {"a.gif", KIND_GIF},
        {"a.wav", KIND_WAV}, {"a.Ogg", KIND_OGG}, {"a.psd", KIND_PSD}, {"a.qcg", KIND_QCG},
        {"a.psb", KIND_PSB}, {"a.jpeg", KIND_UNKNOWN}, {"png", KIND_UNKNOWN}, {"a.png.txt", KIND_UNKNOWN},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(file_kind_from_name(name), kind) << name;
}

TEST_F(ChainTest, PreloadCacheCopiesEvictsAndMoves) {
    write_file(root / "cg" / "a.png", "AAA");
    ASSERT_TRUE(preload_into_cache(0, "cg\\a", MEDIA_IMAGE));
    EXPECT_EQ(preload_cache_count(0), 1u);
    // A hit is a copy: freeing it leaves the entry usable, even once the
    // loose file is gone.
    fs::remove(root / "cg" / "a.png");
    EXPECT_EQ(load_text("cg\\a.png"), "AAA");
    EXPECT_EQ(load_text("cg\\a.png"), "AAA");

    // Preloading the same file again moves it to the end without reading.
    for (int i = 0; i < 3; ++i) {
        uint8_t* b = static_cast<uint8_t*>(std::malloc(1));
        b[0] = uint8_t('0' + i);
        preload_cache_add(0, "n" + std::to_string(i), b, 1, KIND_UNKNOWN);
    }
    // The loose file was removed above, so this can succeed only by reusing the cached entry. The
    // name is normalised to cg\a.png first.
    ASSERT_TRUE(preload_into_cache(0, "CG/A", MEDIA_IMAGE));
    FileRequest r;
    ASSERT_EQ(probe_cache(r, "cg\\a.png"), SOURCE_CACHE);
    // The group was a, n0, n1, n2 and is now n0, n1, n2, a: the picture went from slot 0 to slot
    // 3.
    EXPECT_EQ(r.cache_slot, 3);

    // The 513th entry drops the oldest one ("n0").
    for (size_t i = preload_cache_count(0); i < kCacheGroupCapacity + 1; ++i) {
        uint8_t* b = static_cast<uint8_t*>(std::malloc(1));
        preload_cache_add(0, "fill" + std::to_string(i), b, 1, KIND_UNKNOWN);
    }
    // Four entries were there and the loop added 509 (i from 4 to 512), which makes 513, one more
    // than the group holds.
    EXPECT_EQ(preload_cache_count(0), kCacheGroupCapacity);
    EXPECT_EQ(probe_cache(r, "n0"), 0);
    EXPECT_EQ(probe_cache(r, "n1"), SOURCE_CACHE);
    // Slots are positions, not fixed handles: dropping n0 moves n1 from slot 1 to slot 0.
    EXPECT_EQ(r.cache_slot, 0);
    // Groups are searched in order 0..3.
    uint8_t* b = static_cast<uint8_t*>(std::malloc(1));
    preload_cache_add(1, "n1", b, 1, KIND_UNKNOWN);
    EXPECT_EQ(probe_cache(r, "n1"), SOURCE_CACHE);
    EXPECT_EQ(r.cache_group, 0);
    // A missing file is not preloaded and reports nothing.
    clear_default_reports();
    EXPECT_FALSE(preload_into_cache(3, "nothing", MEDIA_SOUND));
    EXPECT_TRUE(report_numbers().empty());
}

TEST_F(ChainTest, CacheCanBeReadWhileScriptsChangeIt) {
    // One thread keeps adding entries (evicting old ones) while another
    // probes and copies: every copy that succeeds must be the right bytes.
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, hits{0};
    std::thread reader([&] {
        while (!stop) {
            for (int i = 0; i < 600; i += 37) {
                std::string name = "e" + std::to_string(i);
                FileRequest r;
                if (probe_cache(r, name) != SOURCE_CACHE) continue;
                // The entry may be dropped or moved between probe and load. A failed load is
                // therefore skipped, and only wrong bytes count against the cache.
                if (load_request(r, name) != 0) continue;
                ++hits;
                // Every entry holds its own name as its bytes, so a copy taken from another slot
                // gives itself away.
                if (std::string(reinterpret_cast<char*>(r.data), size_t(r.size)) != name) ++wrong;
                release_request_data(r);
            }
        }
    });
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 600; ++i) {
            std::string name = "e" + std::to_string(i);
            uint8_t* b = static_cast<uint8_t*>(std::malloc(name.size()));
            std::memcpy(b, name.data(), name.size());
            // The first 600 names put into an empty group of 512 already push out 88, so the
            // reader meets evictions from the first round on.
            preload_cache_add(round % 4, name, b, int32_t(name.size()), KIND_UNKNOWN);
        }
    }
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(hits.load(), 0);
    // Loads that lost the race may have left reports, which do not matter here.
    clear_default_reports();
}

}  // namespace
