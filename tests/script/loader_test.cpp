// The loaders: load order, the configuration rules, lazy script bodies with
// handler binding and load-time target resolution, label lookup, and the
// numbered errors of missing, unreadable or inconsistent files.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/runtime_state.h"
#include "support/sample_set.h"
#include "script/command_table.h"
#include "script/evaluator.h"
#include "script/loader.h"
#include "platform/game_fs.h"
#include "script/scheduler.h"
#include "support/test_support.h"

namespace qz {
namespace {

using test::ReportCapture;
using test::sample_set;
using test::set_files;

// Runs the loaders against an in-memory copy of the sample set. The three hooks installed by SetUp
// feed files in and record what the loader does with them, so a test can check file order,
// variable set-up and the SYSTEM start without touching the disk.
class LoaderTest : public ::testing::Test {
protected:
    // Several tests call this again inside a loop to start a case afresh, so it must reset the
    // script set, the configuration, the files and every recording, not just fill them the first
    // time.
    void SetUp() override {
        reset_script_set();
        compiled_config() = CompiledConfig{};
        files = set_files(sample_set());
        asked.clear();
        init_keys.clear();
        pointed_label.clear();
        pointed_body = nullptr;
        // The lookup in files happens when the loader asks, so a test may erase or replace entries
        // after SetUp, as long as it does so before the load.
        set_script_file_reader([this](std::string_view name, std::vector<uint8_t>& out) -> FileReadResult {
            asked.emplace_back(name);
            auto it = files.find(std::string(name));
            // The empty detail matters: the loader then names the file it asked for in the report.
            // A reader that gives a detail has that reported instead.
            if (it == files.end()) return {104060, ""};
            out = it->second;
            return {};
        });
        // Returning true tells the loader that the SYSTEM task was pointed at its start. A false
        // result makes load_script_set fail even when the files are good.
        set_system_task_pointer([this](const LabelRecord& l, ScriptBody* body) {
            pointed_label = l.name;
            pointed_body = body;
            return true;
        });
        set_variable_initialiser([this](int key) {
            init_keys.push_back(key);
            return 0;
        });
    }
    // The hooks outlive the test but their lambdas capture this fixture, so they must be dropped
    // before it is destroyed. A null reader also brings the default reader back.
    void TearDown() override {
        set_script_file_reader(nullptr);
        set_system_task_pointer(nullptr);
        set_variable_initialiser(nullptr);
        reset_script_set();
    }

    std::map<std::string, std::vector<uint8_t>> files;
    // Names are added before the lookup, so a file that turns out to be missing is listed too.
    std::vector<std::string> asked;
    std::string pointed_label;
    // Not owned: this is the same pointer that loaded_script_body returns for script 0.
    ScriptBody* pointed_body = nullptr;
    std::vector<int> init_keys;
};

TEST_F(LoaderTest, LoadsTheSetInOrderAndPointsSystemAtItsStart) {
    ReportCapture cap;
    ASSERT_EQ(load_script_set(), 0);
    EXPECT_TRUE(cap.reports.empty());
    // Script 0's body comes last and is the one body read during the load, because SYSTEM starts
    // in it.
    const std::vector<std::string> order = {"qzbin\\qze.qbn",      "qzbin\\qzc.qbn", "qzbin\\qzt.qbn",
                                            "qzbin\\qzt_list.qbn", "qzbin\\qzv.qbn", "qzbin\\qzl.qbn",
                                            "qzbin\\qzt00000.qbn"};
    EXPECT_EQ(asked, order);
    EXPECT_EQ(init_keys, (std::vector<int>{-1, 0}));  // globals, then script 0's variables

    // A second call to sample_set gives the expected values, so the sample must come out the same
    // on each call.
    const CompiledSetModel m = sample_set();
    const ScriptSet& s = script_set();
    ASSERT_EQ(s.messages.size(), 3u);
    EXPECT_EQ(s.messages[1].first, 900030);
    EXPECT_EQ(s.messages[1].second, "bad operation %d");
    EXPECT_EQ(s.commands, m.commands.commands);
    EXPECT_EQ(s.errno_texts[36], "errno 36");
    EXPECT_EQ(s.key_table[0], 255);
    EXPECT_EQ(s.highest_variable, 1010);
    EXPECT_EQ(s.qzt_count, 77);
    ASSERT_EQ(s.scripts.size(), 2u);
    EXPECT_EQ(s.scripts[1].name, "sub\\sub.qzs");
    EXPECT_EQ(s.scripts[1].value, 22u);
    // The variable definitions are kept as the unparsed bytes of the whole file.
    EXPECT_EQ(s.variable_defs, files["qzbin\\qzv.qbn"]);
    EXPECT_EQ(s.labels, m.labels.labels);

    EXPECT_EQ(pointed_label, "SYSTEM_START");
    EXPECT_EQ(pointed_body, loaded_script_body(0));
    EXPECT_NE(pointed_body, nullptr);
    EXPECT_EQ(loaded_script_body(1), nullptr);  // bodies load on first use
}

TEST_F(LoaderTest, BodyTablesHandlersAndResolvedTargets) {
    ASSERT_EQ(load_script_set(), 0);
    ScriptBody* b = loaded_script_body(0);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->instruction_count, 4u);
    EXPECT_EQ(b->opcodes, (std::vector<uint8_t>{test::kOpJump, test::kOpJump, test::kOpCall, test::kOpShow}));
    EXPECT_EQ(b->arg_counts, (std::vector<uint8_t>{1, 1, 2, 2}));
    EXPECT_EQ(b->param_counts[2], 2);
    EXPECT_EQ(b->lines, (std::vector<int32_t>{10, 11, 12, 13}));
    // A body holds two handlers per instruction. Table 0 has pause_wrapper in every slot, and
    // table 1 has the handler that belongs to the opcode.
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(b->handler_tables[0][k], &pause_wrapper);
        EXPECT_EQ(b->handler_tables[1][k], command_handler(b->opcodes[k]));
    }
    // The constant jump target "sub_" + "entry" is resolved at load time.
    const int sub = find_label("sub_entry");
    ASSERT_GE(sub, 0);
    // A resolved jump reuses the length field: the flag plus the label index replaces the byte
    // count. Real lengths stay below the flag, which is how the two are told apart.
    EXPECT_EQ(b->args_of(0)[0].length, kResolvedJumpFlag + uint32_t(sub));
    // A target built from a variable is left for run time.
    const ArgumentRecord& v = b->args_of(1)[0];
    EXPECT_LT(v.length, kResolvedJumpFlag);
    // The same expression is built again and its size compared with the stored length. A match
    // shows that the record still describes its bytecode and was not turned into a label index.
    const std::string want = ExprBuilder().push_text("L_").push_var(1002).op('+').take().size() == v.length ? "ok" : "";
    EXPECT_EQ(want, "ok");
    // The call's label index is stored in the 16-bit field at offset 2,
    // 0 meaning "look it up when the call runs"; other records keep theirs.
    const int far = find_label("far");
    ASSERT_GE(far, 0);
    const ArgumentRecord& c = b->args_of(2)[0];
    // The index is split over two byte-wide members, low byte first: label 300 would be stored as
    // eval_type 44 and op 1, since 44 + 1 * 256 = 300.
    EXPECT_EQ(c.eval_type | c.op << 8, far);
    EXPECT_EQ(b->args_of(2)[1].eval_type, 1);
    // Variable access is switched back on afterwards.
    EXPECT_EQ(evaluator().variables_blocked, 0);
}

// Index 0 shares its value with the "look it up" mark, so a call to the first label cannot be
// stored as resolved and is looked up at run time.
TEST_F(LoaderTest, CallToLabelIndexZeroStaysUnresolved) {
    CompiledSetModel m = sample_set();
    const std::string first = m.labels.labels[0].name;  // index 0 after sorting
    auto& call = m.bodies[0].instructions[2];
    // The old arguments go first so that the new one becomes record 0, which is where the loader
    // puts the label index.
    call.args.clear();
    m.bodies[0].add_argument(call, 0, 3, ExprBuilder().push_text(first).take());
    files = set_files(m);
    ASSERT_EQ(load_script_set(), 0);
    // Shows that the label does exist, so the 0 in the record below does not come from a failed
    // lookup.
    EXPECT_EQ(find_label(first), 0);
    const ArgumentRecord& c = loaded_script_body(0)->args_of(2)[0];
    EXPECT_EQ(c.eval_type | c.op << 8, 0);
}

// A bucket start is a place to begin scanning, not an exact answer. With the starts all 0, the
// lookup has to walk forward past labels of other buckets until the name itself matches.
TEST_F(LoaderTest, LabelLookupScansPastAWrongBucketStart) {
    CompiledSetModel m = sample_set();
    for (auto& b : m.labels.bucket_starts) b = 0;  // every bucket points at the first label
    files = set_files(m);
    ASSERT_EQ(load_script_set(), 0);
    for (size_t i = 0; i < m.labels.labels.size(); ++i)
        EXPECT_EQ(find_label(m.labels.labels[i].name), int(i)) << m.labels.labels[i].name;
    EXPECT_EQ(find_label("system_start"), -1);  // names are case-sensitive
    EXPECT_EQ(find_label(""), -1);
    // A start beyond the table finds nothing and reads nothing.
    for (auto& b : script_set().bucket_starts) b = 0xFFFFFFFF;
    // The top eight bits of the hash select the bucket. A name that falls in bucket 0 is exempt
    // from the -1 expected of the others.
    const uint32_t top = label_hash("far") >> 24;
    EXPECT_EQ(find_label("far"), top == 0 ? find_label("far") : -1);
}

TEST_F(LoaderTest, LazyBodyAndMissingBody) {
    ASSERT_EQ(load_script_set(), 0);
    EXPECT_EQ(load_script_body(1), 1);
    // Loading a body also sets up that script's own variables, so the last key is the script
    // number.
    EXPECT_EQ(init_keys.back(), 1);
    ASSERT_NE(loaded_script_body(1), nullptr);
    asked.clear();
    EXPECT_EQ(load_script_body(1), 1);  // already loaded: no file read
    EXPECT_TRUE(asked.empty());

    // A body whose file is missing is reported once and never run.
    reset_script_set();
    // load_script_set does not read body 1, so the load below still succeeds and the gap shows up
    // at first use.
    files.erase("qzbin\\qzt00001.qbn");
    ASSERT_EQ(load_script_set(), 0);
    ReportCapture cap;
    EXPECT_LT(load_script_body(1), 0);
    ASSERT_EQ(cap.reports.size(), 1u);
    EXPECT_EQ(cap.reports[0].number, 104060);
    // A missing body is fatal during the load but not here, where the game is already running.
    EXPECT_FALSE(cap.reports[0].fatal);
    EXPECT_EQ(cap.reports[0].args[0].s, "qzbin\\qzt00001.qbn");
    // The failure is remembered in the body entry. The second call below is refused because of it,
    // without adding another report.
    EXPECT_TRUE(script_set().bodies[1]->missing);
    EXPECT_EQ(loaded_script_body(1), nullptr);
    EXPECT_LT(load_script_body(1), 0);
    EXPECT_EQ(cap.reports.size(), 1u);
    // A number outside the script table.
    EXPECT_LT(load_script_body(40000), 0);
    EXPECT_EQ(cap.reports.back().number, 104060);
}

TEST_F(LoaderTest, EachFileFailureStopsTheLoad) {
    const std::vector<std::string> names = {"qzbin\\qze.qbn", "qzbin\\qzc.qbn", "qzbin\\qzt.qbn",
                                            "qzbin\\qzt_list.qbn", "qzbin\\qzv.qbn", "qzbin\\qzl.qbn",
                                            "qzbin\\qzt00000.qbn"};
    for (size_t i = 0; i < names.size(); ++i) {
        // Brings back the file erased in the previous round and empties asked, which the count at
        // the end of the loop depends on.
        SetUp();
        files.erase(names[i]);
        ReportCapture cap;
        EXPECT_LT(load_script_set(), 0) << names[i];
        ASSERT_EQ(cap.reports.size(), 1u) << names[i];
        EXPECT_EQ(cap.reports[0].number, 104060);
        EXPECT_TRUE(cap.reports[0].fatal);
        EXPECT_EQ(cap.reports[0].args[0].s, names[i]);
        // With qzv.qbn erased, i is 4 and five names have been asked for, the failing one
        // included.
        EXPECT_EQ(asked.size(), i + 1) << "nothing after the failing file is read";
    }
    // Errors that the file reader gives are reported with its detail.
    for (int err : {104010, 901040}) {
        SetUp();
        // This reader fails whatever it is asked for, so the load stops at its first file,
        // qze.qbn. That is the name reported when the detail is empty.
        set_script_file_reader([err](std::string_view, std::vector<uint8_t>&) -> FileReadResult {
            return {err, err == 901040 ? "data.qpf" : ""};
        });
        ReportCapture cap;
        EXPECT_LT(load_script_set(), 0);
        ASSERT_EQ(cap.reports.size(), 1u);
        EXPECT_EQ(cap.reports[0].number, err);
        EXPECT_EQ(cap.reports[0].args[0].s, err == 901040 ? "data.qpf" : "qzbin\\qze.qbn");
    }
}

TEST_F(LoaderTest, ValueErrorsAndMissingStart) {
    struct Case {
        const char* what;
        // Patches the model before it is written out, so the files stay well formed apart from the
        // one thing under test.
        void (*patch)(CompiledSetModel&);
        int error;
    } cases[] = {
        {"version", [](CompiledSetModel& m) { m.var_table.version = 482; }, 105000},
        {"script number", [](CompiledSetModel& m) { m.scripts.scripts[1].number = 3; }, 901030},
        {"variable number", [](CompiledSetModel& m) { m.var_table.highest_variable = 1001; }, 900070},
        {"start label", [](CompiledSetModel& m) {
             m.labels.labels.erase(m.labels.labels.begin() + 0);
             for (auto& l : m.labels.labels) l.name = l.name == "SYSTEM_START" ? "other" : l.name;
             // The label table is sorted and bucketed by name, so it has to be finalised again
             // after a label is removed and another renamed.
             finalize_labels(m.labels);
         }, 108180},
        {"damaged body", [](CompiledSetModel& m) { m.bodies[0].lines.clear(); }, 104010},
    };
    for (const auto& c : cases) {
        SetUp();
        CompiledSetModel m = sample_set();
        c.patch(m);
        files = set_files(m);
        ReportCapture cap;
        EXPECT_LT(load_script_set(), 0) << c.what;
        ASSERT_FALSE(cap.reports.empty()) << c.what;
        // Only the first report is compared, so further reports after it do not fail the case.
        EXPECT_EQ(cap.reports[0].number, c.error) << c.what;
    }
    // The SYSTEM task node cannot be found.
    SetUp();
    // Must follow SetUp, which installs a hook that returns true.
    set_system_task_pointer([](const LabelRecord&, ScriptBody*) { return false; });
    ReportCapture cap;
    EXPECT_LT(load_script_set(), 0);
}

// An empty title becomes a single space and one of 129 characters is refused. A width of 0 is
// accepted although 100 is not.
TEST_F(LoaderTest, CompiledConfiguration) {
    struct Case {
        int32_t w, h;
        std::string title;
        int error;
        std::string want_title;
        // A texture side is the screen side rounded up to a power of two and kept within 256 to
        // 4096: 600 gives 1024, 1280 gives 2048, 0 gives 256 and 4097 gives 4096.
        int32_t tex_w, tex_h;
    } cases[] = {
        {800, 600, "", 0, " ", 1024, 1024},
        {1280, 720, "Game", 0, "Game", 2048, 1024},
        {0, 0, "x", 0, "x", 256, 256},
        {4097, 256, "x", 0, "x", 4096, 256},
        {100, 600, "x", 901020, "", 0, 0},
        {800, 600, std::string(129, 't'), 901000, "", 0, 0},
    };
    for (const auto& c : cases) {
        // Needed for each case, because a texture size that is already set is kept and would carry
        // over into the next one.
        compiled_config() = CompiledConfig{};
        CompiledSetModel m = sample_set();
        m.config.screen_width = c.w;
        m.config.screen_height = c.h;
        m.config.title = c.title;
        m.config.window_option_1 = 0x1FF;  // stored as its low byte
        // Eight entries are written and the first five are kept, in their order and with their
        // values unchanged.
        m.config.image_ext_order = {3, 1, 9, 2, 5, 7, 7, 7};
        files = set_files(m);
        ReportCapture cap;
        const int r = load_compiled_config();
        if (c.error) {
            EXPECT_LT(r, 0);
            ASSERT_EQ(cap.reports.size(), 1u);
            EXPECT_EQ(cap.reports[0].number, c.error);
            EXPECT_TRUE(cap.reports[0].fatal);
            continue;
        }
        ASSERT_EQ(r, 0) << c.w << 'x' << c.h;
        const CompiledConfig& k = compiled_config();
        EXPECT_EQ(k.title, c.want_title);
        // The screen size itself is not rounded or limited: 4097 stays 4097 while its texture is
        // 4096 wide.
        EXPECT_EQ(k.screen_width, c.w);
        EXPECT_EQ(k.texture_width, c.tex_w);
        EXPECT_EQ(k.texture_height, c.tex_h);
        EXPECT_EQ(k.window_option_1, 0xFF);
        EXPECT_EQ(k.image_ext_order, (std::array<uint8_t, 5>{3, 1, 9, 2, 5}));
    }
    // A texture size already set is kept.
    compiled_config() = CompiledConfig{};
    compiled_config().texture_width = 512;
    files = set_files(sample_set());
    ASSERT_EQ(load_compiled_config(), 0);
    EXPECT_EQ(compiled_config().texture_width, 512);
}

TEST_F(LoaderTest, DefaultReaderFindsLooseFilesIgnoringCase) {
    set_script_file_reader(nullptr);
    const auto dir = std::filesystem::temp_directory_path() / "qz_qbn_loose";
    // Clears what an interrupted earlier run may have left, so that the renames below do not meet
    // old files.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(write_compiled_set(sample_set(), dir));
    // The file is renamed before its folder, since this path no longer exists on a case-sensitive
    // file system once the folder is renamed.
    std::filesystem::rename(dir / "qzbin" / "qzl.qbn", dir / "qzbin" / "QZL.QBN");
    std::filesystem::rename(dir / "qzbin", dir / "QzBin");
    set_script_file_folder(dir.string());
    ReportCapture cap;
    EXPECT_EQ(load_compiled_config(), 0);
    EXPECT_EQ(load_script_set(), 0);
    EXPECT_TRUE(cap.reports.empty());
    EXPECT_EQ(find_label("sub_entry") >= 0, true);
    // The folder is a global setting that TearDown does not restore, so it is put back here.
    set_script_file_folder("");
    std::filesystem::remove_all(dir);
}

TEST_F(LoaderTest, DefaultReaderGoesThroughTheFileSourceChain) {
    set_script_file_reader(nullptr);
    set_script_file_folder("");
    const auto dir = std::filesystem::temp_directory_path() / "qz_qbn_chain";
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(write_compiled_set(sample_set(), dir));
    // Body 1 is not needed by load_script_set, so the same folder serves both the successful load
    // and the failure at run time below.
    std::filesystem::remove(dir / "qzbin" / "qzt00001.qbn");
    // The game folder is global and TearDown leaves it alone, so the old value is saved here and
    // restored at the end.
    const std::string saved = game_folder();
    set_game_folder(dir.string());
    ReportCapture cap;
    EXPECT_EQ(load_compiled_config(), 0);
    EXPECT_EQ(load_script_set(), 0);
    EXPECT_TRUE(cap.reports.empty());
    EXPECT_NE(loaded_script_body(0), nullptr);
    // A body missing at run time is reported with its name, not fatally.
    EXPECT_LT(load_script_body(1), 0);
    ASSERT_EQ(cap.reports.size(), 1u);
    EXPECT_EQ(cap.reports[0].number, 104060);
    EXPECT_FALSE(cap.reports[0].fatal);
    EXPECT_EQ(cap.reports[0].args[0].s, "qzbin\\qzt00001.qbn");
    set_game_folder(saved);
    std::filesystem::remove_all(dir);
}

// Random damage to any file of the set: the load either succeeds or fails
// with a numbered, fatal error; it never crashes or reads out of bounds
// (run under the sanitizers to see the latter).
TEST_F(LoaderTest, RandomDamageGivesNumberedErrors) {
    const auto clean = set_files(sample_set());
    // The fixed seed makes each run produce the same damage, so a failing round can be repeated.
    uint32_t seed = 12345;
    // A linear congruential generator that relies on unsigned wrap-around. Its low bits repeat
    // quickly, which is why the damage bytes below are taken from bit 16 upwards.
    auto next = [&seed]() { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 400; ++round) {
        SetUp();
        files = clean;
        auto it = files.begin();
        std::advance(it, next() % files.size());
        auto& bytes = it->second;
        const int flips = 1 + int(next() % 4);
        // One to four bytes are overwritten. A new byte may equal the old one or land where it
        // does no harm, so a successful load is a valid outcome.
        for (int f = 0; f < flips && !bytes.empty(); ++f) bytes[next() % bytes.size()] = uint8_t(next() >> 16);
        // About one round in three also shortens the file. The remainder is below the current
        // size, so the file always loses at least one byte and may end up empty.
        if (next() % 3 == 0 && !bytes.empty()) bytes.resize(next() % bytes.size());
        ReportCapture cap;
        const int r = load_script_set();
        if (r != 0) {
            ASSERT_FALSE(cap.reports.empty());
        }
        for (const auto& rep : cap.reports) {
            EXPECT_TRUE(rep.fatal);
            EXPECT_GT(rep.number, 0);
        }
        if (r == 0) {
            // Empties the capture so that a report found below comes from load_script_body and not
            // from the load before it.
            cap.reports.clear();
            // A damaged body met at run time is reported and refused.
            for (uint32_t n = 0; n < 2; ++n) {
                // Body 0 is already loaded by now. Body 1 is read here for the first time, so
                // damage to its file shows up at this point.
                if (load_script_body(n) < 0) {
                    EXPECT_FALSE(cap.reports.empty());
                }
            }
        }
    }
}

}  // namespace
}  // namespace qz
