/*
 * Keeps a tree of named nodes, each folder holding its children in a doubly linked list sorted by
 * order_key. resolve_path turns a name and the current folder into a path from the root; the find
 * and create functions then walk such a path one component at a time, comparing hashes first and
 * bytes second. All list changes go through insert_sorted and unlink_node, which keep the links,
 * child_count and list_version in step. Text is scanned as Shift-JIS, so separators are not looked
 * for inside double-byte characters.
 */
#include "base/named_tree.h"

#include <new>
#include <vector>

#include "base/hash.h"
#include "base/report.h"
#include "base/sjis.h"

namespace qz {

// The folder bit is cleared so that it stays free to tell a folder from a leaf of the same name.
uint32_t murmur_name_hash(std::string_view name) {
    return murmur_hash2(name.data(), name.size(), 0) & ~kFolderHashBit;
}

namespace {

// True when the name holds '.', '/' or ':' outside double-byte characters.
bool has_path_syntax(std::string_view name) {
    for (size_t i = 0; i < name.size(); ++i) {
        if (is_sjis_lead(name[i])) {
            ++i;
            continue;
        }
        char c = name[i];
        if (c == '.' || c == '/' || c == ':') return true;
    }
    return false;
}

// End of the component starting at `i`: just after its '/' separator when
// one ends it (then `*separated` is true), else the end of the text.
// Double-byte characters are stepped over whole, so a trail byte equal to
// '/' never ends a component.
size_t component_end(std::string_view s, size_t i, bool* separated = nullptr) {
    if (separated) *separated = false;
    while (i < s.size()) {
        if (is_sjis_lead(s[i])) {
            i += (i + 1 < s.size()) ? 2 : 1;
            continue;
        }
        if (s[i] == '/') {
            if (separated) *separated = true;
            return i + 1;
        }
        ++i;
    }
    return i;
}

bool has_single_byte(std::string_view s, char c) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (is_sjis_lead(s[i])) {
            ++i;
            continue;
        }
        if (s[i] == c) return true;
    }
    return false;
}

// Removes the last component written to `out` (with its '/').
void drop_last_component(std::string& out) {
    if (out.empty()) return;
    // The output is a sequence of components, each ending in '/' except
    // possibly the last; find where the last complete one starts.
    size_t start = 0;
    // For "a/b/" the passes set last_start to 0 and then 2, so erasing from 2 leaves "a/". A
    // single component is erased whole. As an empty output stays empty, "../" at the root remains
    // at the root.
    size_t i = 0;
    size_t last_start = 0;
    while (i < out.size()) {
        size_t end = component_end(out, i);
        last_start = start;
        start = end;
        i = end;
    }
    out.erase(last_start);
}

// Finds a child of `folder` with the given full hash and bytes.
NamedNode* find_child(const NamedNode* folder, std::string_view name, uint32_t hash, int kind) {
    // The hash may come with or without the folder bit; kind decides which form is compared, and
    // the default case accepts leaves and folders alike.
    const uint32_t bare = hash & ~kFolderHashBit;
    for (NamedNode* c = folder->first_child; c; c = c->next_sibling) {
        bool match_hash;
        switch (kind) {
            case kFindLeaf: match_hash = c->name_hash == bare; break;
            case kFindFolder: match_hash = c->name_hash == (bare | kFolderHashBit); break;
            default: match_hash = (c->name_hash & ~kFolderHashBit) == bare; break;
        }
        if (!match_hash) continue;
        // Different names can share a hash, so length and bytes decide. Among children with equal
        // names the first in sibling order is returned.
        if (c->name_length == static_cast<int32_t>(name.size()) && c->name == name) return c;
    }
    return nullptr;
}

// Walks every component but the last; returns the folder reached and the
// last component in `last`. Null after error 100230.
NamedNode* walk_to_parent(NamedNode* root, std::string_view path, std::string_view& last) {
    NamedNode* folder = root;
    size_t i = 0;
    while (true) {
        bool separated = false;
        size_t end = component_end(path, i, &separated);
        if (!separated) {
            // last is a view into path and may be empty, as for "a/b/". For "a/b/c" the walk
            // passes through a and b and leaves "c".
            last = path.substr(i);
            return folder;
        }
        std::string_view comp = path.substr(i, end - 1 - i);
        NamedNode* next = find_child(folder, comp, node_hash(comp, true), kFindFolder);
        if (!next) {
            report_error_at(kErrMissingFolder, true, {std::string(comp)});
            return nullptr;
        }
        folder = next;
        i = end;
    }
}

}  // namespace

// Builds the path from the root in out and returns 0, 1 when a trailing '/' was removed, or -1
// after an error, with out empty. Name "../c/" in folder "a/b" becomes the work text "a/b/../c/";
// out grows to "a/b/", drops back to "a/", ends as "a/c/" and is returned as "a/c" with 1. A name
// without path syntax is simply joined to the current folder.
int resolve_path(std::string& out, std::string_view name, std::string_view current_folder,
                 bool allow_space) {
    out.clear();
    if (!has_path_syntax(name)) {
        if (!current_folder.empty()) {
            out.append(current_folder);
            out.push_back('/');
        }
        out.append(name);
        return 0;
    }
    std::string work;
    if (!name.empty() && name[0] == ':') {
        name.remove_prefix(1);
        if (!name.empty() && name[0] == '/') name.remove_prefix(1);
        work.assign(name);
    } else {
        work.assign(current_folder);
        if (!current_folder.empty()) work.push_back('/');
        // A leading '/' without ':' is still relative to the current folder: "/x" in folder "a"
        // gives "a/x", while ":/x" gives "x".
        if (!name.empty() && name[0] == '/') name.remove_prefix(1);
        work.append(name);
    }
    if (work.empty()) return 0;

    size_t i = 0;
    while (i < work.size()) {
        if (work[i] == '/') {
            // A '/' that begins a component is copied as it stands, so an
            // empty component in 'a//b' is kept.
            out.push_back('/');
            ++i;
            continue;
        }
        size_t end = component_end(work, i);
        std::string_view comp(work.data() + i, end - i);
        if (!allow_space && has_single_byte(comp, ' ')) {
            report_error_at(kErrSpaceInName, true, {work});
            out.clear();
            return -1;
        }
        if (comp == "./") {
            // dropped
        } else if (comp == "../") {
            drop_last_component(out);
        } else {
            out.append(comp);
        }
        i = end;
    }
    // The output ends in a separator exactly when its last component does
    // (a trail byte equal to '/' is not one).
    size_t j = 0;
    // component_end sets this anew on each call, so after the loop it describes the last
    // component. An empty output leaves it false and returns 0.
    bool separated = false;
    while (j < out.size()) j = component_end(out, j, &separated);
    if (separated) {
        out.pop_back();
        return 1;
    }
    return 0;
}

// A missing folder on the way is reported as an error, while a missing last component just gives
// null.
NamedNode* find_node(NamedNode* root, std::string_view path, int kind) {
    if (!root) return nullptr;
    std::string_view last;
    NamedNode* folder = walk_to_parent(root, path, last);
    if (!folder) return nullptr;
    return find_child(folder, last, node_hash(last, kind == kFindFolder), kind);
}

NamedNode* find_parent_folder(std::string_view path, NamedNode* root) {
    if (!root) return nullptr;
    std::string_view last;
    return walk_to_parent(root, path, last);
}

// Places the node before the first sibling with a greater key, so equal keys keep their order of
// insertion: a new 3 among 1, 3, 5 goes between 3 and 5. The node must not be in a list already,
// since its links are overwritten.
void insert_sorted(NamedNode* parent, NamedNode* node, int64_t key) {
    node->parent = parent;
    node->order_key = key;
    NamedNode* before = parent->first_child;
    while (before && before->order_key <= key) before = before->next_sibling;
    if (before) {
        node->next_sibling = before;
        node->prev_sibling = before->prev_sibling;
        if (before->prev_sibling)
            before->prev_sibling->next_sibling = node;
        else
            parent->first_child = node;
        before->prev_sibling = node;
    } else {
        node->prev_sibling = parent->last_child;
        node->next_sibling = nullptr;
        if (parent->last_child)
            parent->last_child->next_sibling = node;
        else
            parent->first_child = node;
        parent->last_child = node;
    }
    ++parent->child_count;
    ++parent->list_version;
}

// A second call changes nothing, so child_count is not lowered twice. The parent pointer stays
// set, which lets reorder_node put an unlinked node back.
void unlink_node(NamedNode* node) {
    NamedNode* parent = node->parent;
    if (!parent) return;
    // A node that is not in its parent's list (already unlinked) has no
    // siblings and is not the first child.
    bool linked = node->prev_sibling || node->next_sibling || parent->first_child == node;
    if (!linked) return;
    if (node->prev_sibling)
        node->prev_sibling->next_sibling = node->next_sibling;
    else
        parent->first_child = node->next_sibling;
    if (node->next_sibling)
        node->next_sibling->prev_sibling = node->prev_sibling;
    else
        parent->last_child = node->prev_sibling;
    node->prev_sibling = nullptr;
    node->next_sibling = nullptr;
    --parent->child_count;
    ++parent->list_version;
}

// The node leaves the list before insert_sorted overwrites its links. Even with an unchanged key
// it moves behind the siblings that share that key.
bool reorder_node(NamedNode* node, int64_t key) {
    NamedNode* parent = node->parent;
    if (!parent) return false;
    unlink_node(node);
    insert_sorted(parent, node, key);
    return true;
}

NamedNode* create_leaf_node(NamedNode* root, const char* path, bool is_folder, int64_t key) {
    // A string_view cannot be built from a null pointer, so null is caught before the conversion.
    if (!path) {
        report_error_at(kErrNullPath, true);
        return nullptr;
    }
    return create_leaf_node(root, std::string_view(path), is_folder, key);
}

// The folders leading to the last component must exist already; create_folder_path can make them.
// Existing names are not looked up: a second node with the same name is added beside the first,
// and find_child returns the one that sorts first.
NamedNode* create_leaf_node(NamedNode* root, std::string_view path, bool is_folder, int64_t key) {
    if (!root) {
        report_error_at(kErrNullPath, true);
        return nullptr;
    }
    std::string_view last;
    NamedNode* parent = walk_to_parent(root, path, last);
    if (!parent) return nullptr;
    NamedNode* node = new (std::nothrow) NamedNode;
    if (!node) {
        report_error_at(kErrOutOfMemory, true);
        return nullptr;
    }
    try {
        // Copying the name can throw. The node is not linked yet, so deleting it leaves the tree
        // as it was.
        node->name.assign(last);
    } catch (const std::bad_alloc&) {
        delete node;
        report_error_at(kErrOutOfMemory, true);
        return nullptr;
    }
    node->name_length = static_cast<int32_t>(last.size());
    node->is_folder = is_folder ? 1 : 0;
    node->name_hash = node_hash(last, is_folder);
    insert_sorted(parent, node, key);
    return node;
}

// Walks the path and adds the folders that are missing, each with the given key; existing folders
// keep theirs. "a/b" and "a/b/" lead to the same folder, and an empty path returns the root.
NamedNode* create_folder_path(NamedNode* root, std::string_view path, int64_t key) {
    if (!root) return nullptr;
    NamedNode* folder = root;
    size_t i = 0;
    while (i < path.size()) {
        bool separated = false;
        size_t end = component_end(path, i, &separated);
        std::string_view comp = path.substr(i, end - i - (separated ? 1 : 0));
        NamedNode* next = find_child(folder, comp, node_hash(comp, true), kFindFolder);
        if (!next) {
            next = new (std::nothrow) NamedNode;
            if (!next) {
                report_error_at(kErrOutOfMemory, true);
                return nullptr;
            }
            next->name.assign(comp);
            next->name_length = static_cast<int32_t>(comp.size());
            next->is_folder = 1;
            next->name_hash = node_hash(comp, true);
            insert_sorted(folder, next, key);
        }
        folder = next;
        i = end;
    }
    return folder;
}

NamedNode* new_root_node() {
    NamedNode* root = new NamedNode;
    root->is_folder = 1;
    root->name_hash = node_hash("", true);
    return root;
}

NamedNode* nth_child(const NamedNode* folder, int32_t index) {
    // Positions count from 1 in sibling order; one past the last child gives null.
    if (!folder || index < 1) return nullptr;
    NamedNode* c = folder->first_child;
    for (int32_t i = 1; c && i < index; ++i) c = c->next_sibling;
    return c;
}

std::string node_path(const NamedNode* node) {
    std::vector<const NamedNode*> chain;
    // The walk stops at the node without a parent, so the root adds nothing to the path and itself
    // gives an empty text.
    for (const NamedNode* n = node; n && n->parent; n = n->parent) chain.push_back(n);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!out.empty()) out.push_back('/');
        out.append((*it)->name);
    }
    return out;
}

void free_subtree(NamedNode* node, const std::function<void(NamedNode*)>& free_payload) {
    if (!node) return;
    // Done first so that the parent's list does not keep a pointer to freed memory.
    unlink_node(node);
    // Iterative post-order walk so that a deep tree cannot exhaust the stack.
    std::vector<NamedNode*> stack{node};
    // A node enters this list before its descendants, so the reverse order frees children first: A
    // with children B and C is collected as A, C, B and freed as B, C, A. free_payload must
    // therefore not follow first_child, whose node is already gone.
    std::vector<NamedNode*> order;
    while (!stack.empty()) {
        NamedNode* n = stack.back();
        stack.pop_back();
        order.push_back(n);
        for (NamedNode* c = n->first_child; c; c = c->next_sibling) stack.push_back(c);
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (free_payload) free_payload(*it);
        delete *it;
    }
}

}  // namespace qz
