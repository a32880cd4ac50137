// CSV_READ, FILE_OPERATION and FILE_QUERY run by assembled scripts, and the
// pieces below them: the CSV field rules, the Windows argument rules for
// started programs, hostile names that try to leave the game and save
// folders, and the desktop's program for a file.
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <cstdlib>
#include <thread>

#include "graphics/layer.h"
#include "platform/desktop_apps.h"
#include "saves/csv_fields.h"
#include "saves/script_paths.h"
#include "saves/windows_arguments.h"
#include "saves_fixture.h"
#include "storage/pack_archive.h"
#include "storage/pack_writer.h"

namespace qz::test {
namespace {

// ---- CSV field rules ----------------------------------------------------------

std::vector<std::string> fields_of(const std::string& file) {
    std::vector<std::string> out;
    // The reader gets the text with a line end added, while count_csv_fields is later given the
    // bare text and must reach the same number. An empty file thus becomes one blank line and
    // gives one empty field. Each view is copied into a string so that nothing depends on it after
    // the callback.
    split_csv_fields(file + "\r\n", [&](std::string_view f) { out.emplace_back(f); });
    return out;
}

// Each text is both split and counted, since a script may size an array by the count before it
// reads. A line without a comma gives no field, while a blank line gives an empty one. An open
// single quote carries over to the next line: in 'a, newline, b,c',d the first line gives nothing,
// and the comma between b and c is still quoted, leaving b,c' and d. An open double quote ends
// with its line, so there b and c are separate.
TEST(CsvFields, ReadAndCountAgree) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> fields;
        int64_t count;
    } cases[] = {
        {"TwoLinesEnded", "a,b\r\nc,d\r\n", {"a", "b", "c", "d", ""}, 5},
        {"TwoLinesOpen", "a,b\r\nc,d", {"a", "b", "c", "d"}, 4},
        {"Empty", "", {""}, 1},
        {"QuotedComma", "\"x,y\",z", {"\"x,y\"", "z"}, 2},
        {"SingleQuotesCarryOver", "'a\nb,c',d", {"b,c'", "d"}, 2},
        {"DoubleQuotesEndWithTheLine", "\"a\nb,c", {"b", "c"}, 2},
        {"LeadingBlanksAndQuoteDropped", "  a ,\t\" b", {"a ", "b"}, 2},
        {"LoneCrAndLf", "a,b\rc,d\ne,f", {"a", "b", "c", "d", "e", "f"}, 6},
        {"LineWithoutCommaGivesNothing", "solo\na,b", {"a", "b"}, 2},
        {"BlankLineGivesAnEmptyField", "a,b\n  \n", {"a", "b", "", ""}, 4},
        {"DoubleByteCharacters", "表,\x81\x5c", {"表", "\x81\x5c"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sjis = utf8_to_cp932(c.text);
        std::vector<std::string> want;
        for (const std::string& f : c.fields) want.push_back(utf8_to_cp932(f));
        // The raw bytes 81 5C are not valid UTF-8, so this case can't go through the conversion
        // and is spelled out in Shift-JIS. Both characters end in 5C, the code of a backslash,
        // which must be taken as part of the character.
        if (std::string(c.name) == "DoubleByteCharacters") {
            sjis = "\x95\x5c,\x81\x5c";
            want = {"\x95\x5c", "\x81\x5c"};
        }
        EXPECT_EQ(fields_of(sjis), want);
        EXPECT_EQ(count_csv_fields(sjis), c.count);
    }
}

TEST(CsvFields, AFieldIsCutAtACharacterBoundary) {
    std::string long_field(4094, 'a');
    long_field += "\x95\x5c";  // a character across the limit
    std::vector<std::string> f = fields_of(long_field + ",b");
    // The long field has 4096 bytes, and cutting it after 4095 would leave the lead byte 95 alone,
    // so the whole character goes and 4094 remain. What is cut off is dropped up to the comma and
    // doesn't become a field of its own.
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], std::string(4094, 'a'));
    EXPECT_EQ(f[1], "b");
}

// ---- Windows argument rules -----------------------------------------------------

TEST(WindowsArguments, SplitLikeAWindowsProgram) {
    // Backslashes are literal unless a quote follows. Before a quote each pair gives one
    // backslash, and an odd one left over makes the quote literal: three backslashes and a quote
    // give \", while two give one backslash and a quote that opens or closes. Inside quotes a
    // doubled quote gives one quote character. Blank text gives no arguments, but an empty pair of
    // quotes gives one empty argument. Characters special to a shell are ordinary text here.
    struct Case {
        std::string text;
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},
        {"  a   b\tc ", {"a", "b", "c"}},
        {"\"a b\" c", {"a b", "c"}},
        {"\"\"", {""}},
        {"a\\\\b \\\\\\\"x", {"a\\\\b", "\\\"x"}},
        {"\"a\\\\\" b", {"a\\", "b"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"ab\"c d\"e", {"abc de"}},
        {"$(rm -rf ~) `id` ;|&", {"$(rm", "-rf", "~)", "`id`", ";|&"}},
        // The second byte of a double-byte character is no backslash.
        {"\x95\x5c\" x\"", {"\x95\x5c x"}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_windows_arguments(c.text), c.args) << c.text;
}

// Gives the leading bytes that identify a picture format. A file shorter than four bytes gives
// what it has, so comparing an empty or cut file fails without reading past its end.
std::string head(const fs::path& p) {
    std::vector<uint8_t> b = read_bytes(p);
    return std::string(b.begin(), b.begin() + std::min<size_t>(4, b.size()));
}

// ---- the commands ------------------------------------------------------------------

// 1000 rows[8] (text), 1001 n, 1002 fl, 1003 out (text), 1004 sizes[6]
constexpr const char* kDecls = "text rows[8] = \"-\"\nint n = -1\nfloat fl = -1\ntext out = \"-\"\nint r[8] = -1\n";

// Runs script text through the real build and frame loop and leaves the results in script
// variables, which the tests read by the numbers listed above. Files go into the game folder
// before a script runs, either loose or through pack().
class FileCommands : public SavesTest {
protected:
    void TearDown() override {
        // The pack index is shared state outside the fixture, so it is dropped here, or the next
        // test could still find this test's packed files.
        reset_pack_index();
        SavesTest::TearDown();
    }
    // Builds the script behind the common declarations and runs it for the given number of frames.
    // Recorded errors and a pending quit are cleared first, so a test that calls this several
    // times sees only the errors of the latest script. A failed ASSERT in here returns from this
    // helper only, and the calling test goes on.
    void run(const std::string& script, int count = 1) {
        reset_error_reporter_state();
        runtime_state().quit_requested = false;
        ASSERT_TRUE(build(kDecls, "SYSTEM_START:\n" + script));
        frames(count);
    }
    // Script text is held in Shift-JIS, so it is converted to compare with the UTF-8 literals of
    // the tests.
    std::string row(int k) { return cp932_to_utf8(vars().read_text(1000, k)); }
    // Writes one archive into the game folder and then loads the index from that folder. The order
    // matters, because the index can only list an archive that already exists.
    void pack(const std::vector<std::pair<std::string, std::string>>& files) {
        std::vector<PackInput> in;
        for (const auto& [name, bytes] : files) in.push_back({name, {}, std::vector<uint8_t>(bytes.begin(), bytes.end())});
        std::string error;
        ASSERT_TRUE(write_pack_archive((game / "data.qpf").string(), in, PackWriteOptions{}, error)) << error;
        ASSERT_EQ(load_pack_index(game.string(), ""), 0);
    }
};

TEST_F(FileCommands, CsvReadFromLooseFilesAndPacks) {
    write_text(game / "table.csv", "a,b\r\nc,d\r\n");
    pack({{"packed\\list.csv", "x,y,z"}});
    // The names differ from the stored ones in case and in the kind of slash, and must still be
    // found on a case-sensitive disk and in the pack.
    run("    CSV_READ file=\"Table.CSV\", read=1, result=rows\n"
        "    CSV_READ file=\"table.csv\", count=1, result=r[2]\n"
        "    CSV_READ file=@module_folder + \"packed/list.csv\", count=1, result=n");
    EXPECT_TRUE(errors().empty()) << error_text();
    EXPECT_EQ(row(0), "a");
    EXPECT_EQ(row(3), "d");
    // The file ends with a line end, so a fifth, empty field follows d and replaces the initial
    // "-". The count of 5 below includes it.
    EXPECT_EQ(row(4), "");
    EXPECT_EQ(row(5), "-") << "no field was stored past the last";
    EXPECT_EQ(vars().read_int(1004, 2), 5);
    EXPECT_EQ(vars().read_int(1001, 0), 3);
}

// Each script fails for one reason: a missing file, an integer variable where text fields are to
// be stored, and a path that leaves the game folder.
TEST_F(FileCommands, CsvReadErrors) {
    write_text(game / "t.csv", "a,b\n");
    run("    CSV_READ file=\"none.csv\", read=1, result=rows");
    EXPECT_EQ(errors(), std::vector<int>{104060});
    run("    CSV_READ file=\"t.csv\", read=1, result=n");
    EXPECT_EQ(errors(), std::vector<int>{101140});
    // No such file exists there either, yet the error is the one for the path and not 104060, so
    // the location is judged before the file is looked for.
    run("    CSV_READ file=\"../t.csv\", read=1, result=rows");
    EXPECT_EQ(errors(), std::vector<int>{kErrPathOutside});
}

TEST_F(FileCommands, ALayerIsSavedAsAPicture) {
    Layer* l = create_layer("W0/bg", 1);
    ASSERT_EQ(allocate_surface(*l, 64, 64), 0);
    uint32_t seed = 7;
    // Noise compresses badly, which keeps the two JPEG sizes far enough apart to compare. The
    // fixed seed gives the same picture on each run, and the unsigned product wraps by definition.
    for (int i = 0; i < 64 * 64 * 4; ++i) l->pixels[i] = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    const uint8_t alpha_before = l->pixels[3];
    // A name without an extension gets the one of its format, and a name that has it already is
    // kept. "Pic" is looked for as pic.png below, so new files are written in lower case.
    run("    FILE_OPERATION layer=\"bg\", file=\"shot\", jpeg=1\n"
        "    FILE_OPERATION layer=\"bg\", file=\"low.jpg\", jpeg=1, quality=0\n"
        "    FILE_OPERATION layer=\"bg\", file=\"Pic\", png=1, quality=12\n"
        "    FILE_OPERATION layer=\"bg\", file=\"pic2\", bmp=1\n"
        "    FILE_OPERATION layer=\"bg\", file=@save_folder + \"thumb\", bmp=2");
    EXPECT_TRUE(errors().empty()) << error_text();
    std::vector<uint8_t> shot = read_bytes(game / "shot.jpg"), low = read_bytes(game / "low.jpg");
    ASSERT_GT(shot.size(), 2u);
    // FF D8 is the marker that starts a JPEG stream.
    EXPECT_EQ(shot[0], 0xFF);
    EXPECT_EQ(shot[1], 0xD8);
    EXPECT_LT(low.size() * 2, shot.size()) << "quality 0 is quality 1";
    EXPECT_EQ(head(game / "pic.png"), "\x89PNG");
    EXPECT_EQ(head(game / "pic2.bmp").substr(0, 2), "BM");
    EXPECT_EQ(head(save_folder() / "thumb.png"), "\x89PNG") << "bmp=2 means PNG; the save folder is made";
    EXPECT_EQ(l->pixels[3], alpha_before) << "writing an opaque layer leaves its pixels alone";
}

TEST_F(FileCommands, PreloadKeepsTheNewestOfAGroup) {
    for (int k = 0; k < 513; ++k) write_text(game / "img" / ("p" + std::to_string(k) + ".png"), "x");
    // The loop index starts at 1, so subtracting one asks for p0 to p512, which is 513 different
    // pictures. The last one is then requested a second time.
    run("    loop 513\n        FILE_OPERATION file=\"img/p\" + str(@loop_index - 1), preload_image=2\n    end\n"
        "    FILE_OPERATION file=\"img/p512\", preload_image=2\n"
        "    FILE_OPERATION file=\"img/p5\", preload_image=0\n"
        "    FILE_OPERATION file=\"nothing\", preload_sound=1");
    EXPECT_TRUE(errors().empty()) << error_text();
    // A group holds 512 entries, so the 513th picture pushed out p0. The value 2 in the script
    // fills the group counted as 1 here.
    EXPECT_EQ(preload_cache_count(1), 512u);
    // Neither the request with value 0 nor the sound that doesn't exist leaves an entry, and the
    // missing sound raises no error.
    EXPECT_EQ(preload_cache_count(0), 0u);
    FileRequest r;
    EXPECT_NE(probe_cache(r, "img\\p512.png"), 0);
    EXPECT_EQ(probe_cache(r, "img\\p0.png"), 0) << "the oldest entry went";
}

TEST_F(FileCommands, FoldersCopiesAndDeletes) {
    write_text(save_folder() / "slot1.sd", "s");
    write_text(game / "notes.txt", "n");
    write_text(game / "a.txt", "new");
    write_text(game / "b.txt", "old");
    fs::create_directories(game / "empty");
    // Creating a folder also creates its missing parents, and copying replaces an existing target.
    // The save is named without its extension, and slot1.sd is the file that goes. The refused
    // deletions of notes.txt and of the filled folder raise no error, so only the disk shows that
    // they did nothing.
    run("    FILE_OPERATION folder=\"made/deep/er\", create_folder=1\n"
        "    FILE_OPERATION file=\"A.txt\", dest=\"b.txt\", copy=1\n"
        "    FILE_OPERATION file=\"a.txt\", dest=\"made/c.txt\", copy=1\n"
        "    FILE_OPERATION file=\"save/slot1\", delete=1\n"
        "    FILE_OPERATION file=\"notes.txt\", delete=1\n"
        "    FILE_OPERATION folder=\"empty\", delete=1\n"
        "    FILE_OPERATION folder=\"made\", delete=1");
    EXPECT_TRUE(errors().empty()) << error_text();
    EXPECT_TRUE(fs::is_directory(game / "made/deep/er"));
    EXPECT_EQ(read_bytes(game / "b.txt"), read_bytes(game / "a.txt"));
    EXPECT_TRUE(fs::exists(game / "made/c.txt"));
    EXPECT_FALSE(fs::exists(save_folder() / "slot1.sd"));
    EXPECT_TRUE(fs::exists(game / "notes.txt")) << "only save files are deleted";
    EXPECT_FALSE(fs::exists(game / "empty"));
    EXPECT_TRUE(fs::exists(game / "made")) << "a folder that is not empty stays";
}

TEST_F(FileCommands, HostileNamesNeverLeaveTheGameAndSaveFolders) {
    // Both files hold the same text, so comparing them after each case shows whether either one
    // was overwritten.
    write_text(root / "outside.sd", "keep");
    write_text(root / "outside.txt", "keep");
    write_text(game / "in.txt", "in");
    const std::string outside = root.string() + "/";
    struct Case {
        const char* name;
        std::string script;
    } cases[] = {
        {"ParentDelete", "FILE_OPERATION file=\"../outside\", delete=1"},
        {"DeepParentDelete", "FILE_OPERATION file=\"save/../../outside\", delete=1"},
        {"AbsoluteDelete", "FILE_OPERATION file=\"" + outside + "outside\", delete=1"},
        {"SlashAbsoluteCopy", "FILE_OPERATION file=\"in.txt\", dest=\"" + root.string() + "/outside.txt\", copy=1"},
        {"CopyFromOutside", "FILE_OPERATION file=\"../outside.txt\", dest=\"stolen.txt\", copy=1"},
        {"DriveLetter", "FILE_OPERATION file=\"c:\\\\windows\\\\x\", delete=1"},
        {"FolderOutside", "FILE_OPERATION folder=\"../made\", create_folder=1"},
        {"RemoveOutside", "FILE_OPERATION folder=\"..\", delete=1"},
        {"PictureOutside", "FILE_OPERATION layer=\"bg\", file=\"../shot\", bmp=1"},
        {"QueryOutside", "FILE_QUERY file=\"../outside.txt\", exists=1, result=n"},
        {"CsvOutside", "CSV_READ file=\"" + outside + "outside.txt\", read=1, result=rows"},
    };
    // The layer has to exist, so that the picture case can fail only because of its path.
    Layer* l = create_layer("W0/bg", 1);
    ASSERT_EQ(allocate_surface(*l, 2, 2), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run("    " + c.script);
        // Exactly one error is expected, so a command must stop at the bad path and not go on to
        // report a second problem.
        EXPECT_EQ(errors(), std::vector<int>{kErrPathOutside}) << error_text();
        // The variable keeps its -1: the query doesn't even answer 0, which would tell the script
        // something about files outside.
        EXPECT_EQ(vars().read_int(1001, 0), -1);
        EXPECT_TRUE(fs::exists(root / "outside.sd"));
        EXPECT_EQ(read_bytes(root / "outside.txt"), read_bytes(root / "outside.sd"));
        // These would be the traces of a folder, a picture or a copy made in spite of the error.
        EXPECT_FALSE(fs::exists(root / "made"));
        EXPECT_FALSE(fs::exists(root / "shot.bmp"));
        EXPECT_FALSE(fs::exists(game / "stolen.txt"));
    }
    // Shell characters in names are only characters of a name.
    run("    FILE_OPERATION file=\"in.txt\", dest=\"$(touch pwned);x|y\", copy=1");
    EXPECT_TRUE(errors().empty()) << error_text();
    EXPECT_TRUE(fs::exists(game / "$(touch pwned);x|y"));
    EXPECT_FALSE(fs::exists(game / "pwned"));
    // Absolute names inside the game folder are fine.
    run("    FILE_QUERY file=@project_folder + \"IN.txt\", exists=1, result=n");
    // An absolute name is judged by where it leads, and the part inside the game folder is still
    // matched without regard to case.
    EXPECT_TRUE(errors().empty()) << error_text();
    EXPECT_EQ(vars().read_int(1001, 0), 1);
}

TEST_F(FileCommands, Queries) {
    write_text(game / "loose.dat", "12345");
    fs::create_directories(game / "folder");
    pack({{"bg.png", "png bytes"}, {"bgm.ogg", "ogg"}, {"packed.dat", "123"}});
    // Names without an extension are found in the pack as pictures or sounds. A file asked for as
    // a folder gives 0, and so does the size of a packed file, although the pack holds three bytes
    // of it. A folder has no program, so out becomes empty in place of its initial "-".
    run("    FILE_QUERY folder=\"Folder\", exists=1, result=r[0]\n"
        "    FILE_QUERY folder=\"loose.dat\", exists=1, result=r[1]\n"
        "    FILE_QUERY file=\"loose.dat\", exists=1, result=r[2]\n"
        "    FILE_QUERY image=\"bg\", exists=1, result=r[3]\n"
        "    FILE_QUERY sound=\"bgm\", exists=1, result=fl\n"
        "    FILE_QUERY file=\"loose.dat\", size=1, result=r[4]\n"
        "    FILE_QUERY file=\"packed.dat\", size=1, result=r[5]\n"
        "    FILE_QUERY folder=\"folder\", program=1, result=out\n"
        "    FILE_QUERY image=\"missing\", exists=1, result=r[6]\n"
        "    FILE_QUERY folder=\"folder\", file=\"loose.dat\", exists=1, result=r[7]");
    EXPECT_TRUE(errors().empty()) << error_text();
    // The variables start at -1, so each 0 here is an answer that was really stored.
    const std::vector<int64_t> want = {1, 0, 1, 1, 5, 0, 0, 1};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(vars().read_int(1004, k), want[size_t(k)]) << k;
    EXPECT_EQ(vars().read_float(1002, 0), 1.0);
    EXPECT_EQ(vars().read_text(1003, 0), "");
    run("    FILE_QUERY file=\"loose.dat\", exists=1, result=out\n    n = 5");
    // An answer about existence is a number, so a text variable is refused as its target.
    EXPECT_EQ(errors(), std::vector<int>{101140});
}

// The desktop's program for a file, from a database set up here.
class Desktop : public FileCommands {
protected:
    void SetUp() override {
        // The base class has to go first, because the folders below are made under its root.
        FileCommands::SetUp();
        for (const char* v : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "PATH"}) {
            const char* old = std::getenv(v);
            // An unset variable is remembered as nullopt and not as an empty string, so that
            // TearDown can unset it again.
            saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
        }
        const fs::path data = root / "xdg/data", config = root / "xdg/config", bin = root / "bin";
        // Each line holds a weight, a type and a name pattern.
        write_text(data / "mime/globs2", "# comment\n50:text/x-qztest:*.qzt\n40:text/plain:*.txt\n");
        // The first application listed has no desktop file, so the lookup has to pass over it and
        // take the second.
        write_text(config / "mimeapps.list", "[Default Applications]\ntext/x-qztest=missing.desktop;qzview.desktop;\n");
        write_text(data / "applications/qzview.desktop", "[Desktop Entry]\nName=View\nExec=qzview --open %f\n");
        write_text(bin / "qzview", "#!/bin/sh\n");
        // A stand-in for the desktop's opener that notes what it was given.
        write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (root / "opened").string() + "\"\n");
        // A search through PATH skips files that aren't executable. The folder comes first in
        // PATH, so this xdg-open is found before an installed one.
        for (const char* p : {"qzview", "xdg-open"}) fs::permissions(bin / p, fs::perms::owner_all);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("XDG_DATA_DIRS", "/nonexistent", 1);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", "/nonexistent", 1);
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override {
        // The environment belongs to the whole process, so it is put back for the tests that
        // follow.
        for (const auto& [name, value] : saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        FileCommands::TearDown();
    }
    std::string opened() {
        for (int i = 0; i < 500 && !fs::exists(root / "opened"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The shell creates the output file before printf writes to it, so a file that has just
        // appeared may still be empty.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::vector<uint8_t> b = read_bytes(root / "opened");
        return std::string(b.begin(), b.end());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(Desktop, TheProgramThatOpensAFile) {
    write_text(game / "doc.QZT", "x");
    write_text(game / "plain.txt", "x");
    write_text(game / "tool.sh", "#!/bin/sh\n");
    fs::permissions(game / "tool.sh", fs::perms::owner_all);
    EXPECT_EQ(mime_type_of_name("a/b/doc.QZT"), "text/x-qztest");
    // The upper-case extension still matches *.qzt. The program is the first word of the Exec
    // line, looked up in PATH and returned as a full path without its arguments.
    EXPECT_EQ(associated_program((game / "doc.QZT").string()), (root / "bin/qzview").string());
    EXPECT_EQ(associated_program((game / "plain.txt").string()), "") << "no application for text/plain";
    // An executable file is its own program, whatever its type.
    EXPECT_EQ(associated_program((game / "tool.sh").string()), (game / "tool.sh").string());
    run("    FILE_QUERY file=\"doc.qzt\", program=1, result=out\n"
        "    FILE_QUERY file=\"doc.qzt\", program=1, result=n");
    EXPECT_TRUE(errors().empty()) << error_text();
    EXPECT_EQ(cp932_to_utf8(vars().read_text(1003, 0)), (root / "bin/qzview").string());
    // Asking for the program with an integer variable raises no error and stores 0.
    EXPECT_EQ(vars().read_int(1001, 0), 0);
}

TEST_F(Desktop, DocumentsAndAddressesGoToTheDesktop) {
    write_text(game / "manual" / "index.html", "x");
    run("    FILE_OPERATION file=\"manual/index.html\", open=1");
    EXPECT_TRUE(errors().empty()) << error_text();
    // The opener writes each argument on its own line, so a single line shows that the full path
    // arrived as one argument.
    EXPECT_EQ(opened(), (game / "manual/index.html").string() + "\n");
    // opened() returns as soon as the file exists, so the first answer must be gone before the
    // next one is awaited.
    fs::remove(root / "opened");
    // An address isn't held to the game folder. It reaches the opener as one argument, with & and
    // $(id) unchanged.
    run("    FILE_OPERATION file=\"https://example.com/?a=1&b=$(id)\", open=1");
    EXPECT_EQ(opened(), "https://example.com/?a=1&b=$(id)\n");
}

TEST_F(Desktop, ProgramsGetTheirArgumentsWithoutAShell) {
    const fs::path out = root / "args";
    // The program notes its arguments and then its working folder, which is expected to be the
    // game folder.
    write_text(game / "tool.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + out.string() + "\"\npwd >> \"" +
                                     out.string() + "\"\n");
    fs::permissions(game / "tool.sh", fs::perms::owner_all);
    // The script's escaped quotes leave a "b c" in the text, which stays one argument. The
    // backquotes and $( ) mean nothing to the Windows rules, so they are split at their blanks,
    // giving six arguments in all.
    run("    FILE_OPERATION file=\"Tool.sh\", run=1, params=\"a \\\"b c\\\" `touch pwned` $(touch pwned2);x\"");
    EXPECT_TRUE(errors().empty()) << error_text();
    // Run-and-wait: the program has finished when the command is done.
    const std::vector<uint8_t> got = read_bytes(out);
    EXPECT_EQ(std::string(got.begin(), got.end()),
              "a\nb c\n`touch\npwned`\n$(touch\npwned2);x\n" + game.string() + "\n");
    EXPECT_FALSE(fs::exists(game / "pwned"));
    EXPECT_FALSE(fs::exists(game / "pwned2"));
}

TEST_F(Desktop, RunAndWaitEndsWhenTheProgramIsToEnd) {
    // With exec the sleep takes the place of the shell, so ending the started process ends the
    // sleep too.
    write_text(game / "slow.sh", "#!/bin/sh\nexec sleep 3\n");
    fs::permissions(game / "slow.sh", fs::perms::owner_all);
    int pumps = 0;
    // Returns true twice and false on the third call, which asks the waiting command to give up.
    file_command_hooks().pump = [&] { return ++pumps < 3; };
    const auto start = std::chrono::steady_clock::now();
    run("    FILE_OPERATION file=\"slow.sh\", run=1\n    n = 1");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The program alone would take 3 seconds, so less than 2 shows that the wait was cut short.
    EXPECT_LT(seconds, 2.0);
    EXPECT_EQ(pumps, 3) << "the window's events were taken while waiting";
}

}  // namespace
}  // namespace qz::test
