/*
 * Keeps an ordered list of named section writers and runs them to build one JSON object, with one
 * key per section. Registration goes through add, which keeps names unique and lets a real section
 * take the place of a placeholder. A dump works on a copy of the list, so the registry mutex is
 * not held while writers run. The text and file forms build on write_state_dump.
 */
#include "base/state_dump.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace qz {

namespace {

struct Section {
    std::string name;
    StateSectionWriter writer;
    bool placeholder = false;
};

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

std::vector<Section>& registry() {
    static std::vector<Section> sections;
    return sections;
}

// The caller holds registry_mutex; the pointer is good only until the list changes.
Section* find_section(std::string_view name) {
    for (Section& s : registry())
        if (s.name == name) return &s;
    return nullptr;
}

void add(std::string_view name, StateSectionWriter writer, bool placeholder) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    if (Section* s = find_section(name)) {
        // A late placeholder never displaces a real section; other repeats replace the writer in
        // place, so the key keeps its position in the dump.
        if (placeholder && !s->placeholder) return;
        s->writer = std::move(writer);
        s->placeholder = placeholder;
        return;
    }
    registry().push_back(Section{std::string(name), std::move(writer), placeholder});
}

}  // namespace

void register_state_section(std::string_view name, StateSectionWriter writer) {
    add(name, std::move(writer), false);
}

void register_state_placeholder(std::string_view name, StateSectionWriter writer) {
    add(name, std::move(writer), true);
}

void unregister_state_section(std::string_view name) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    auto& r = registry();
    for (auto it = r.begin(); it != r.end(); ++it) {
        if (it->name == name) {
            r.erase(it);
            return;
        }
    }
}

bool has_state_section(std::string_view name) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    return find_section(name) != nullptr;
}

void write_state_dump(JsonWriter& out) {
    // Copy the list so that a section may itself look at the registry.
    std::vector<Section> sections;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        sections = registry();
    }
    out.begin_object();
    for (const Section& s : sections) {
        out.key(s.name);
        size_t before = out.str().size();
        if (s.writer) s.writer(out);
        // A section that wrote nothing would leave a dangling key.
        if (out.str().size() == before) out.null();
    }
    out.end_object();
}

std::string state_dump_text() {
    JsonWriter w;
    write_state_dump(w);
    std::string text = w.str();
    text.push_back('\n');
    return text;
}

bool write_state_dump_file(const std::string& path) {
    std::string text = state_dump_text();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose runs even after a short write, and its result counts because buffered bytes may fail
    // only when flushed.
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

}  // namespace qz
