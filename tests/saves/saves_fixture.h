// A game in a temporary folder run in this process: a project assembled
// from text, loaded by the real loader and run by the scheduler with the
// real command table, a layer tree, the save folder and the user folders
// inside the temporary folder, and a headless platform that records its
// message boxes.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "asm/asm_assembler.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "base/sjis.h"
#include "format/qbn_writer.h"
#include "graphics/layer.h"
#include "platform/game_fs.h"
#include "platform/headless/headless_platform.h"
#include "saves/file_commands.h"
#include "saves/save_commands.h"
#include "saves/user_config.h"
#include "script/errors.h"
#include "script/loader.h"
#include "script/scheduler.h"
#include "script/variables.h"
#include "shell/opcode_table.h"
#include "storage/file_source.h"

namespace qz::test {

namespace fs = std::filesystem;

// Turns a native UTF-8 path into the form the runtime state holds: CP932, backslashes and a
// closing backslash. "/tmp/g" becomes "\tmp\g\", and an empty path becomes a single backslash.
inline std::string sjis_folder(const std::string& native) {
    std::string s = utf8_to_cp932(native);
    slash_to_backslash(s);
    if (s.empty() || s.back() != '\\') s.push_back('\\');
    return s;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<uint8_t> read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& p, const std::vector<uint8_t>& b) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

inline void write_text(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

// The runtime state, script set, layer tree and hooks are global to the process, so whatever SetUp
// installs TearDown has to take back, or the next test would inherit it.
class SavesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart, and the counter
        // separates the tests within one process.
        static std::atomic<int> counter{0};
        root = fs::temp_directory_path() /
               ("qz_saves_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)));
        // A process id can be reused, so a folder kept from an earlier run may have this name.
        fs::remove_all(root);
        game = root / "game";
        fs::create_directories(game);
        fs::create_directories(root / "data");
        set_platform(&headless);
        headless.set_echo_message_boxes(false);
        RuntimeState& s = runtime_state();
        s.quit_requested = false;
        s.running = true;
        s.exit_code = 0;
        s.frame_thread_mode = false;
        s.module_folder_native = s.project_folder_native = game.string();
        s.module_folder = s.project_folder = sjis_folder(game.string());
        s.appdata_folder_native = (root / "data").string();
        s.appdata_folder = sjis_folder(s.appdata_folder_native);
        // sjis_folder closes the path with a backslash, but this field is kept without one, as its
        // native twin is.
        s.appdata_folder.pop_back();
        s.save_folder_selection = 0;
        // Null stands for no location file; with selection 0 the saves go to the game's own save
        // folder, which save_folder() returns.
        apply_save_location(nullptr, s);
        set_game_folder(game.string());
        reset_script_set();
        install_variable_store();
        install_error_reporter();
        reset_error_reporter_state();
        // Answers at once with the exit button, so an error never waits for a user. The lambda
        // holds `this`, which is why TearDown removes it before the fixture goes away.
        set_error_dialog_hook([this](const ErrorDialog&) {
            ++dialogs;
            return kDialogExitButton;
        });
        fill_command_table();
        install_configuration_system_variables();
        free_save_blocks();
        preload_cache_clear();
        create_layer_tree(64, 48);
    }
    void TearDown() override {
        set_error_dialog_hook(nullptr);
        set_error_reporter(nullptr);
        destroy_task_tree();
        destroy_layer_tree();
        reset_script_set();
        free_save_blocks();
        preload_cache_clear();
        file_command_hooks() = FileCommandHooks{};
        RuntimeState& s = runtime_state();
        s.quit_requested = false;
        s.exit_code = 0;
        s.save_folder_selection = 0;
        s.save_folder = "save\\";
        s.save_folder_native.clear();
        set_game_folder(".");
        // The platform pointer refers to the member `headless`, so it must be cleared before the
        // fixture is destroyed.
        set_platform(nullptr);
        // Setting the environment variable to any value, even an empty one, keeps the folder for
        // inspection.
        if (!std::getenv("QZ_KEEP_TEST_FILES")) fs::remove_all(root);
    }

    // Assembles `decls` (project lines after the script line) and `main`
    // (main.qzs), loads the set and starts SYSTEM. Script variables are
    // numbered from 1000 in the order declared.
    bool build(const std::string& decls, const std::string& main) {
        CompiledSetModel model;
        std::vector<AsmDiagnostic> diags;
        const std::string project = "script \"main.qzs\"\n" + decls;
        // The added WAIT keeps SYSTEM from running off its end while the test steps through
        // frames.
        bool ok = assemble_project(asm_input_from_memory(project, {{"main.qzs", main + "\n    WAIT frames=100000\n"}}),
                                   model, diags);
        // Any diagnostic fails the test, even when the assembly as a whole succeeds.
        for (const AsmDiagnostic& d : diags) ADD_FAILURE() << d.text();
        if (!ok) return false;
        std::string error;
        const fs::path compiled = root / "compiled";
        // A test may build more than once; clearing the folder keeps files of the previous set
        // from being loaded with the new one.
        fs::remove_all(compiled);
        if (!write_compiled_set(model, compiled, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        reset_script_set();
        set_script_file_folder(compiled.string());
        // The task tree has to exist before the set is loaded, because loading starts SYSTEM in
        // it.
        create_task_tree();
        return load_script_set() == 0;
    }

    void frames(int n) {
        // Stops as soon as a quit is requested, so fewer than n frames may run.
        for (int i = 0; i < n && !runtime_state().quit_requested; ++i) {
            ++runtime_state().frame_counter;
            run_frame_passes();
        }
    }

    std::vector<int> errors() const {
        std::vector<int> out;
        for (const ReportedError& e : reported_errors()) out.push_back(e.number);
        return out;
    }
    // An index past the last error gives an empty string, so this can be streamed into a failure
    // message when nothing was reported.
    std::string error_text(size_t i = 0) const {
        auto e = reported_errors();
        return i < e.size() ? cp932_to_utf8(e[i].text) : std::string();
    }
    std::vector<std::string> boxes() const {
        std::vector<std::string> out;
        for (const RecordedMessageBox& b : headless.message_boxes()) out.push_back(cp932_to_utf8(b.text));
        return out;
    }

    VariableStore& vars() { return variable_store(); }
    fs::path save_folder() const { return game / "save"; }

    fs::path root, game;
    HeadlessPlatform headless;
    // Counts how often the error dialog hook was called.
    int dialogs = 0;
};

}  // namespace qz::test
