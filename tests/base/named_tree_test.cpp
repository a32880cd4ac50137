/*
 * Exercises a tree of named nodes, from turning a script-style path into a full path to creating,
 * finding, reordering and freeing nodes. Each test starts with an empty root and an empty list of
 * error reports, then checks both the resulting links and the error numbers left behind. Siblings
 * are kept in ascending key order, and a leaf and a folder may share a name, so lookups say which
 * kind they want. Nodes still linked under the root are freed with it, while unlinked ones belong
 * to the test.
 */
#include "base/named_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash.h"
#include "base/report.h"

namespace qz {
namespace {

class TreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The report list outlives a single test, so it is emptied here; otherwise the exact
        // comparisons of error numbers would see entries from an earlier test.
        set_error_reporter(nullptr);
        clear_default_reports();
        root = new_root_node();
    }
    void TearDown() override { free_subtree(root); }

    std::vector<int> error_numbers() const {
        std::vector<int> out;
        for (const auto& r : default_reports()) out.push_back(r.number);
        return out;
    }
    std::vector<std::string> child_names(const NamedNode* folder) const {
        std::vector<std::string> out;
        for (NamedNode* c = folder->first_child; c; c = c->next_sibling) out.push_back(c->name);
        return out;
    }

    NamedNode* root = nullptr;
};

// The result is 1 when a trailing '/' was stripped, as for "bg/", and 0 otherwise; refusals are
// negative and tested separately.
struct PathCase {
    const char* name;
    const char* current;
    const char* expected;
    int result;
};

// A leading ':' drops the current folder, while a leading '/' does not. Surplus ".." stops at the
// root: "../../x" from "W0" uses up W0 with the first ".." and still gives "x".
TEST_F(TreeTest, ResolvePathRules) {
    const PathCase cases[] = {
        {"bg", "W0", "W0/bg", 0},
        {"bg/", "W0", "W0/bg", 1},
        {":bg", "W0", "bg", 0},
        {":/bg", "W0", "bg", 0},
        {"/bg", "W0", "W0/bg", 0},
        {"a/./b", "W0", "W0/a/b", 0},
        {"a/../b", "W0", "W0/b", 0},
        {"../x", "W0", "x", 0},
        {"../../x", "W0", "x", 0},
        {"a/..", "W0", "W0/a/..", 0},   // '..' at the end is an ordinary name
        {".x", "W0", "W0/.x", 0},
        {"bg.3", "W0", "W0/bg.3", 0},
        {"a//b", "", "a//b", 0},        // empty component kept
        {"bg", "", "bg", 0},
        {"a/b/", "", "a/b", 1},
        {"a b", "W0", "W0/a b", 0},     // plain name: spaces allowed
        {":", "W0", "", 0},             // empty work string
        {":/", "W0", "", 0},
        // Shift-JIS: 0x83 0x2F is one character whose trail byte is '/'.
        {"\x83/", "", "\x83/", 0},
        {"\x83//x", "", "\x83//x", 0},
        {"a/\x83/", "", "a/\x83/", 0},
    };
    for (const auto& c : cases) {
        // Starting from a non-empty string proves that the output is replaced even where the
        // expected path is empty, as for ":".
        std::string out = "garbage";
        int r = resolve_path(out, c.name, c.current);
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
    }
    EXPECT_TRUE(default_reports().empty());
}

// A space is accepted in a bare name such as "a b", but refused once the name also holds a '.' or
// '/'. The report carries the joined path, and passing true as the last argument lifts the
// refusal.
TEST_F(TreeTest, SpacesInPathNamesAreRefused) {
    std::string out;
    EXPECT_LT(resolve_path(out, "a b.1", "W0"), 0);
    EXPECT_LT(resolve_path(out, "x/a b", "W0"), 0);
    EXPECT_EQ(error_numbers(), (std::vector<int>{kErrSpaceInName, kErrSpaceInName}));
    ASSERT_FALSE(default_reports()[0].args.empty());
    EXPECT_EQ(default_reports()[0].args[0].s, "W0/a b.1");
    clear_default_reports();
    EXPECT_EQ(resolve_path(out, "x/a b", "W0", true), 0);
    EXPECT_EQ(out, "W0/x/a b");
    // A double-byte character whose trail byte is 0x20 is not a space.
    EXPECT_EQ(resolve_path(out, "x/\x81\x20", "W0"), 0);
    EXPECT_TRUE(default_reports().empty());
}

TEST_F(TreeTest, NameHashIsMurmurWithFolderBit) {
    // Bit 31 is masked off the name hash, leaving it free to tell a folder from a leaf of the same
    // name.
    EXPECT_EQ(murmur_name_hash("SYSTEM"), murmur_hash2("SYSTEM") & 0x7fffffffu);
    EXPECT_EQ(node_hash("bg", true), murmur_name_hash("bg") | 0x80000000u);
    EXPECT_EQ(node_hash("bg", false), murmur_name_hash("bg"));
}

TEST_F(TreeTest, SortedInsertionPutsLaterEqualKeysAfter) {
    const int64_t keys[] = {5, 3, 5, 1};
    const char* names[] = {"a", "b", "c", "d"};
    // Keys 5, 3, 5, 1 build up as a; b a; b a c; d b a c. The second 5 goes behind the first.
    for (int i = 0; i < 4; ++i) ASSERT_NE(create_leaf_node(root, names[i], false, keys[i]), nullptr);
    EXPECT_EQ(child_names(root), (std::vector<std::string>{"d", "b", "a", "c"}));
    EXPECT_EQ(root->child_count, 4);
    // Back links agree with the forward list.
    std::vector<std::string> backwards;
    for (NamedNode* c = root->last_child; c; c = c->prev_sibling) backwards.push_back(c->name);
    EXPECT_EQ(backwards, (std::vector<std::string>{"c", "a", "b", "d"}));
    // Positions count from 1, so 0 is as much out of range as 5 is with four children.
    EXPECT_EQ(nth_child(root, 2)->name, "b");
    EXPECT_EQ(nth_child(root, 5), nullptr);
    EXPECT_EQ(nth_child(root, 0), nullptr);
}

TEST_F(TreeTest, ReorderAndUnlinkKeepTheListConsistent) {
    NamedNode* a = create_leaf_node(root, "a", false, 1);
    NamedNode* b = create_leaf_node(root, "b", false, 2);
    NamedNode* c = create_leaf_node(root, "c", false, 3);
    ASSERT_TRUE(reorder_node(a, 3));  // after c: equal keys keep insertion order
    EXPECT_EQ(child_names(root), (std::vector<std::string>{"b", "c", "a"}));
    ASSERT_TRUE(reorder_node(c, 0));
    EXPECT_EQ(child_names(root), (std::vector<std::string>{"c", "b", "a"}));
    unlink_node(b);
    EXPECT_EQ(child_names(root), (std::vector<std::string>{"c", "a"}));
    // A non-null parent therefore doesn't prove that a node is still linked.
    EXPECT_EQ(b->parent, root);  // keeps its parent pointer
    unlink_node(b);              // a second unlink changes nothing
    EXPECT_EQ(root->child_count, 2);
    unlink_node(a);
    unlink_node(c);
    EXPECT_EQ(root->first_child, nullptr);
    EXPECT_EQ(root->last_child, nullptr);
    EXPECT_EQ(root->child_count, 0);
    NamedNode orphan;
    EXPECT_FALSE(reorder_node(&orphan, 1));
    // Unlinked nodes can't be reached from the root, so TearDown won't free them.
    delete a;
    delete b;
    delete c;
}

TEST_F(TreeTest, LeafAndFolderOfTheSameNameCoexist) {
    NamedNode* w0 = create_leaf_node(root, "W0", true, 1);
    ASSERT_NE(w0, nullptr);
    NamedNode* leaf = create_leaf_node(root, "W0/x", false, 1);
    NamedNode* folder = create_leaf_node(root, "W0/x", true, 1);
    ASSERT_NE(leaf, nullptr);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(find_node(root, "W0/x", kFindLeaf), leaf);
    EXPECT_EQ(find_node(root, "W0/x", kFindFolder), folder);
    // Both have key 1, so the leaf, created earlier, stands ahead of the folder.
    EXPECT_EQ(find_node(root, "W0/x", kFindEither), leaf);  // first in the list
    NamedNode* inner = create_leaf_node(root, "W0/x/y", false, 1);
    // Intermediate components match folders only, so the leaf "x" ahead in the list doesn't block
    // the descent.
    EXPECT_EQ(inner->parent, folder);
    EXPECT_EQ(find_node(root, "W0/x/y", kFindLeaf), inner);
    EXPECT_EQ(node_path(inner), "W0/x/y");
    EXPECT_EQ(find_node(root, "W0/nothing", kFindLeaf), nullptr);
    EXPECT_TRUE(default_reports().empty());  // a missing last component is no error
}

TEST_F(TreeTest, MissingIntermediateFolderIsReported) {
    EXPECT_EQ(find_node(root, "no/such", kFindLeaf), nullptr);
    EXPECT_EQ(find_parent_folder("no/such", root), nullptr);
    EXPECT_EQ(create_leaf_node(root, "no/such", false, 1), nullptr);
    EXPECT_EQ(error_numbers(), (std::vector<int>{kErrMissingFolder, kErrMissingFolder, kErrMissingFolder}));
    // Only the component that could not be found is named, not the whole path.
    EXPECT_EQ(default_reports()[0].args[0].s, "no");
    EXPECT_EQ(root->child_count, 0);
    clear_default_reports();
    EXPECT_EQ(create_leaf_node(root, static_cast<const char*>(nullptr), false, 1), nullptr);
    EXPECT_EQ(error_numbers(), std::vector<int>{kErrNullPath});
}

TEST_F(TreeTest, FolderPathCreationReusesExistingFolders) {
    NamedNode* ab = create_folder_path(root, "a/b", 7);
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(node_path(ab), "a/b");
    EXPECT_EQ(ab->is_folder, 1);
    // An existing folder is returned as it is, even though the key differs from the 7 it was
    // created with.
    EXPECT_EQ(create_folder_path(root, "a/b", 1), ab);
    NamedNode* abc = create_folder_path(root, "a/b/c", 1);
    EXPECT_EQ(abc->parent, ab);
    EXPECT_EQ(root->child_count, 1);
    EXPECT_EQ(find_node(root, "a/b/c", kFindFolder), abc);
}

TEST_F(TreeTest, FreeSubtreeVisitsEveryPayloadChildrenFirst) {
    create_folder_path(root, "a/b", 1);
    create_leaf_node(root, "a/b/c", false, 1);
    create_leaf_node(root, "a/d", false, 1);
    NamedNode* a = find_node(root, "a", kFindFolder);
    std::vector<std::string> freed;
    // The callback runs while the node is still alive, so its name can be read. Freeing "a" also
    // detaches it from the root, whose count drops to 0.
    free_subtree(a, [&](NamedNode* n) { freed.push_back(n->name); });
    ASSERT_EQ(freed.size(), 4u);
    EXPECT_EQ(freed.back(), "a");
    EXPECT_EQ(root->child_count, 0);
}

}  // namespace
}  // namespace qz
