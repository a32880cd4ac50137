// The registry behind `qzrun --dump-state`. Each subsystem registers a named
// section once (the task scheduler "tasks", the variable store "variables",
// the error reporter "errors", ...); at exit the shell writes one JSON object
// with a member per section, in the order the names were first registered.
//
// A placeholder section stands in for a subsystem that has not registered
// yet: registering the real section replaces it, whatever the order, and a
// placeholder never replaces a real section.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "base/json_writer.h"

namespace qz {

// A section writes exactly one JSON value (object, array, number, ...).
using StateSectionWriter = std::function<void(JsonWriter&)>;

// Registers or replaces the section `name`.
void register_state_section(std::string_view name, StateSectionWriter writer);
// Registers `name` only when no real section of that name exists.
void register_state_placeholder(std::string_view name, StateSectionWriter writer);
// Removes a section (tests, or a subsystem shutting down early).
void unregister_state_section(std::string_view name);
bool has_state_section(std::string_view name);

// Writes the whole dump as one JSON object.
void write_state_dump(JsonWriter& out);
std::string state_dump_text();
// Writes the dump to a file; false when the file cannot be written.
bool write_state_dump_file(const std::string& path);

}  // namespace qz
