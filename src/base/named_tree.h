// The named tree: one hierarchical registry used by the layer, task, sound
// and menu trees. Children of a folder are kept in a doubly linked list
// sorted ascending by a 64-bit key; among equal keys a later insertion comes
// after the earlier ones. Names are Shift-JIS byte strings; lookups compare a
// 31-bit MurmurHash2 of the name (with the folder flag in bit 31) before the
// bytes, so a folder may hold a leaf and a subfolder of the same name.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qz {

struct NamedNode {
    NamedNode* first_child = nullptr;   // smallest key
    NamedNode* last_child = nullptr;    // largest key
    NamedNode* prev_sibling = nullptr;
    NamedNode* next_sibling = nullptr;
    NamedNode* parent = nullptr;        // null only for a tree's root
    std::string name;                   // last path component, no '/'
    int32_t name_length = 0;
    uint32_t name_hash = 0;             // bit 31 = folder flag
    int32_t child_count = 0;
    int64_t order_key = 0;
    uint8_t is_folder = 0;
    uint8_t kind = 0;                   // the task tree: 1 = group
    void* payload = nullptr;
    // Counts every change of this folder's child list, so that a walk by
    // position can tell whether the list changed under it.
    uint64_t list_version = 0;
};

inline constexpr uint32_t kFolderHashBit = 0x80000000u;

// Lookup kinds of find_node.
inline constexpr int kFindLeaf = 0;
inline constexpr int kFindFolder = 1;
inline constexpr int kFindEither = 2;

// Error numbers of the tree operations.
inline constexpr int kErrOutOfMemory = 100010;
inline constexpr int kErrMissingFolder = 100230;
inline constexpr int kErrSpaceInName = 100242;
inline constexpr int kErrNullPath = 900020;

// MurmurHash2 (seed 0) of the name with bit 31 cleared.
uint32_t murmur_name_hash(std::string_view name);
// The full hash stored in a node: the name hash with the folder flag.
inline uint32_t node_hash(std::string_view name, bool folder) {
    return murmur_name_hash(name) | (folder ? kFolderHashBit : 0u);
}

// Resolves a script name against the current folder of its tree. Writes the
// absolute path (no leading ':' or '/') to `out`; returns 1 when the name
// designates a folder (its trailing '/' is removed), 0 for a leaf, and a
// negative value after error 100242 was reported for a space.
int resolve_path(std::string& out, std::string_view name, std::string_view current_folder,
                 bool allow_space = false);

// Walks an absolute path from `root`. Every component but the last must be
// an existing folder (error 100230 with the component otherwise). The last
// component is matched by `kind` (0 leaf, 1 folder, 2 either); a missing
// last component returns null without an error.
NamedNode* find_node(NamedNode* root, std::string_view path, int kind);

// The folder that holds the last component of `path`, or null after error
// 100230.
NamedNode* find_parent_folder(std::string_view path, NamedNode* root);

// Links `node` under `parent` after every child whose key is less than or
// equal to `key`.
void insert_sorted(NamedNode* parent, NamedNode* node, int64_t key);

// Removes the node from its parent's list; the node keeps its parent
// pointer. Does nothing for a node that is not linked.
void unlink_node(NamedNode* node);

// Moves the node among its siblings to the place of a new key (after equal
// keys). False if the node has no parent.
bool reorder_node(NamedNode* node, int64_t key);

// Allocates a node named by the last component of `path` under its parent
// folder and inserts it with `key`. Null path: error 900020. Returns null
// after a reported error; nothing is linked then.
NamedNode* create_leaf_node(NamedNode* root, const char* path, bool is_folder, int64_t key);
NamedNode* create_leaf_node(NamedNode* root, std::string_view path, bool is_folder, int64_t key);

// Creates the folder `path` and every missing folder above it (each new
// folder gets `key`); returns the existing folder when there is one. Null
// after a reported error.
NamedNode* create_folder_path(NamedNode* root, std::string_view path, int64_t key);

// A new unnamed root folder.
NamedNode* new_root_node();

// The i-th child (1-based, from the first child), or null.
NamedNode* nth_child(const NamedNode* folder, int32_t index);

// The absolute path of a node from its tree's root ("" for the root).
std::string node_path(const NamedNode* node);

// Frees a node and its whole subtree after unlinking it; `free_payload`
// (optional) is called once for each node's payload, children first.
void free_subtree(NamedNode* node, const std::function<void(NamedNode*)>& free_payload = {});

}  // namespace qz
