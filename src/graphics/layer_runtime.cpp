/*
 * Connects the layer tree to the runtime through two callbacks, one pair of handlers for a system
 * variable and one state dump writer, both of which look up the live layer state when called and
 * keep no copy.
 */
#include "graphics/layer_runtime.h"

#include "base/state_dump.h"
#include "graphics/layer.h"
#include "script/system_variables.h"

namespace qz {

namespace {

constexpr int kCurrentLayerFolderVariable = 121;

void write_node(JsonWriter& w, const NamedNode* n) {
    const Layer* l = layer_of(n);
    w.begin_object();
    w.key("path");
    w.value_sjis(node_path(n));
    w.member("set", n->is_folder != 0);
    w.member("draw_number", static_cast<long long>(n->order_key));
    // A node without a layer record still gets an entry, but it ends after the draw number.
    if (l) {
        w.member("x", static_cast<long long>(l->x));
        w.member("y", static_cast<long long>(l->y));
        w.member("width", l->width);
        w.member("height", l->height);
        w.member("visible", int(l->visible));
        w.member("opacity", int(l->opacity));
        w.member("has_alpha", int(l->has_alpha));
        w.member("blend_mode", int(l->blend_mode));
        w.member("shared", l->ref_count > 1);
        w.key("source_file");
        w.value_sjis(l->source_file);
    }
    w.end_object();
}

}  // namespace

void install_layer_system_variables() {
    SystemVariableEntry& e = system_variable_entry(kCurrentLayerFolderVariable);
    // The element index is ignored, so every index reads the same folder.
    e.read_text = [](int64_t, std::string& out) {
        out = current_layer_folder();
        return true;
    };
    e.assign_text = [](std::string_view text) { set_current_layer_folder(text); };
}

void write_layer_tree_json(JsonWriter& w) {
    w.begin_array();
    if (NamedNode* root = layer_root()) {
        // Parents before children, siblings in draw order.
        NamedNode* n = root->first_child;
        // Walks by links instead of recursion: for A holding A1, followed by B, it writes A, A1,
        // climbs back to A, then writes B.
        while (n) {
            write_node(w, n);
            if (n->first_child) {
                n = n->first_child;
                continue;
            }
            while (n && n != root && !n->next_sibling) n = n->parent;
            // Reaching the root ends the walk; the root itself is never written.
            if (!n || n == root) break;
            n = n->next_sibling;
        }
    }
    w.end_array();
}

void register_layer_state_section() { register_state_section("layers", write_layer_tree_json); }

}  // namespace qz
