// Runs a small assembled game headless and reads back its state dump.
//
// Every case is a project file body plus the text of main.qzs (and, when
// needed, more script files). The game is assembled with qzasm into a fresh
// temporary folder and played with `qzrun --headless --frames N
// --dump-state`; the parsed dump, qzrun's exit status and its standard
// error come back to the test.
#pragma once
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace qz::e2e {

inline const std::string kQzasm = std::string(QZ_BIN_DIR) + "/qzasm";
inline const std::string kQzrun = std::string(QZ_BIN_DIR) + "/qzrun";

struct RunResult {
    bool assembled = false;
    std::string assembler_errors;
    int status = -1;  // qzrun's exit status; -1 when it died by a signal
    std::string err;  // qzrun's standard error
    nlohmann::json dump;
};

inline std::string read_text_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs `argv` (a fixed program path and our own arguments) with standard
// output and error sent to files; returns the exit status or -1. With
// `runtime_dir`, the program gets it as XDG_RUNTIME_DIR: qzrun keeps its
// instance locks there, and the start-up lock that all instances share
// would otherwise make runs started at the same moment by parallel tests
// turn each other away.
inline int spawn_and_wait(const std::vector<std::string>& argv, const std::string& out_file,
                          const std::string& err_file, const std::string& runtime_dir = "") {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (runtime_dir.empty() || std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env_text.emplace_back(*e);
    if (!runtime_dir.empty()) env_text.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Game {
public:
    Game() {
        char pattern[] = "/tmp/qz-e2e-XXXXXX";
        const char* made = mkdtemp(pattern);
        dir_ = made ? made : "";
    }
    ~Game() {
        if (!dir_.empty() && !std::getenv("QZ_E2E_KEEP")) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;

    const std::string& dir() const { return dir_; }

    void write(const std::string& name, const std::string& text) const {
        std::filesystem::path p = std::filesystem::path(dir_) / "src" / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }

    // Assembles src/project.qzp into game/ and plays it for `frames` frames.
    RunResult run(int frames) const { return run_with(frames, {}); }

    // The same with more arguments for qzrun (an input file, screenshots).
    RunResult run_with(int frames, const std::vector<std::string>& extra) const {
        RunResult r;
        const std::string game = dir_ + "/game";
        int rc = spawn_and_wait({kQzasm, dir_ + "/src/project.qzp", "-o", game}, dir_ + "/asm.out",
                                dir_ + "/asm.err");
        r.assembler_errors = read_text_file(dir_ + "/asm.err");
        if (rc != 0) return r;
        r.assembled = true;
        const std::string dump = dir_ + "/state.json";
        std::vector<std::string> argv{kQzrun, game, "--headless", "--frames", std::to_string(frames),
                                      "--dump-state", dump};
        argv.insert(argv.end(), extra.begin(), extra.end());
        r.status = spawn_and_wait(argv, dir_ + "/run.out", dir_ + "/run.err", dir_);
        r.err = read_text_file(dir_ + "/run.err");
        std::string text = read_text_file(dump);
        if (!text.empty()) r.dump = nlohmann::json::parse(text, nullptr, false);
        return r;
    }

private:
    std::string dir_;
};

// The dumped values of variable `number`, or null when it is not there.
inline nlohmann::json values_of(const nlohmann::json& dump, int number) {
    if (!dump.is_object() || !dump.contains("variables")) return nullptr;
    for (const auto& v : dump["variables"])
        if (v.value("number", 0) == number) return v["values"];
    return nullptr;
}

inline nlohmann::json variable_of(const nlohmann::json& dump, int number) {
    if (!dump.is_object() || !dump.contains("variables")) return nullptr;
    for (const auto& v : dump["variables"])
        if (v.value("number", 0) == number) return v;
    return nullptr;
}

}  // namespace qz::e2e
