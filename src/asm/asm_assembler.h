// The script assembler: turns a project (a project file plus script source
// files in the text language of docs/script-language.md) into the model of
// a whole compiled script set, ready for the writer library.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "format/qbn_model.h"

namespace qz {

// One error or warning, pointing at the author's file, line and column.
struct AsmDiagnostic {
    std::string file;
    int line = 0;
    int column = 0;
    std::string message;
    bool warning = false;

    // "file:line:column: error: message"
    std::string text() const;
};

struct AsmInput {
    std::string project_name;  // shown in messages, e.g. "game.qzp"
    std::string project_text;  // UTF-8
    // Reads a script named in the project (the path as written there,
    // relative to the project folder). False when it cannot be read.
    std::function<bool(const std::string& path, std::string& text)> read_script;
};

// Input from a project file on disk; scripts are read relative to its folder.
AsmInput asm_input_from_file(const std::filesystem::path& project_file, bool* ok = nullptr);
// Input held in memory (tests): `scripts` maps the names the project uses to
// their source text.
AsmInput asm_input_from_memory(std::string project_text, std::map<std::string, std::string> scripts,
                               std::string project_name = "project.qzp");

// Assembles the project. Returns true and fills `out` when there was no
// error; warnings may be present either way.
bool assemble_project(const AsmInput& input, CompiledSetModel& out, std::vector<AsmDiagnostic>& diagnostics);

// The message texts a project gets unless it says "default_messages off".
std::vector<MessageRecord> default_message_records();

// The short names of the system variables the assembler knows (written
// @name in scripts), number by number. Families such as @key(k) are not
// listed here.
struct SystemVariableName {
    const char* name;
    int number;
};
const std::vector<SystemVariableName>& system_variable_names();
// The name of a system variable number, or an empty text.
std::string system_variable_name(int number);

}  // namespace qz
