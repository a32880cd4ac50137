#pragma once

// Expressions of several operations read straight from their operands'
// storage: each operation is a node holding a function made for its
// operation and for where its operands come from (storage, or another
// node), so evaluating it is one call per operation with no list to
// decode. Loop and routine programs build them for conditions such as
// `i < n && s >= 0` and values such as `x * 0.99 + y * 0.01` when they take
// their operands' storage; integer and float arithmetic each have their
// own nodes.
//
// The operands are plain reads that cannot fail, so `&&` and `||` stop at
// their left side when it decides the value: the result is the same as
// evaluating both sides.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "script/evaluator_cached.h"

namespace qz {

template <class T>
struct TreeNode;
template <class T>
using TreeFn = T (*)(const TreeNode<T>&);

// A node of either arithmetic (int64_t, double). A negation has its
// operand on the left side.
template <class T>
struct TreeNode {
    TreeFn<T> fn = nullptr;
    // Each side: its storage (a constant points at ka or kb), or the node
    // giving it.
    const T* a = nullptr;
    const T* b = nullptr;
    const TreeNode* na = nullptr;
    const TreeNode* nb = nullptr;
    T ka = 0, kb = 0;
};
using IntTreeNode = TreeNode<int64_t>;
using FloatTreeNode = TreeNode<double>;
using IntTreeFn = TreeFn<int64_t>;
using FloatTreeFn = TreeFn<double>;

namespace tree_detail {

// The operation codes of an arithmetic: the first, and the two logical
// ones.
template <class T>
struct Codes;
template <>
struct Codes<int64_t> {
    static constexpr uint8_t kFirst = cached::kAddI, kLAnd = cached::kLAndI, kLOr = cached::kLOrI;
    static int64_t apply(uint8_t code, int64_t a, int64_t b) { return cached::int_binary(code, a, b); }
};
template <>
struct Codes<double> {
    static constexpr uint8_t kFirst = cached::kAddF, kLAnd = cached::kLAndF, kLOr = cached::kLOrF;
    static double apply(uint8_t code, double a, double b) { return cached::float_binary(code, a, b); }
};

template <class T, bool Node>
inline __attribute__((always_inline)) T side(const T* p, const TreeNode<T>* n) {
    if constexpr (Node) return n->fn(*n);
    else return *p;
}

template <class T, uint8_t Code, bool LeftNode, bool RightNode>
T node(const TreeNode<T>& n) {
    if constexpr (Code == Codes<T>::kLAnd) {
        if (side<T, LeftNode>(n.a, n.na) == 0) return 0;
        return side<T, RightNode>(n.b, n.nb) != 0;
    } else if constexpr (Code == Codes<T>::kLOr) {
        if (side<T, LeftNode>(n.a, n.na) != 0) return 1;
        return side<T, RightNode>(n.b, n.nb) != 0;
    } else {
        const T x = side<T, LeftNode>(n.a, n.na);
        return Codes<T>::apply(Code, x, side<T, RightNode>(n.b, n.nb));
    }
}

template <class T, bool Node>
T negation(const TreeNode<T>& n) {
    return -side<T, Node>(n.a, n.na);
}

template <class T, size_t... I>
constexpr std::array<TreeFn<T>, sizeof...(I)> node_fns(std::index_sequence<I...>) {
    return {&node<T, uint8_t(Codes<T>::kFirst + I / 4), (I & 2) != 0, (I & 1) != 0>...};
}

// The function of a node for operation `code` (kFirst .. kLOr of T's
// arithmetic), each side from storage or from a node.
template <class T>
TreeFn<T> tree_fn(uint8_t code, bool left_node, bool right_node) {
    constexpr size_t kOps = size_t(Codes<T>::kLOr - Codes<T>::kFirst) + 1;
    static constexpr auto fns = node_fns<T>(std::make_index_sequence<kOps * 4>{});
    return fns[size_t(code - Codes<T>::kFirst) * 4 + (left_node ? 2 : 0) + (right_node ? 1 : 0)];
}

}  // namespace tree_detail

// The function of a node for integer operation `code` (cached::kAddI ..
// kLOrI), each side from storage or from a node.
inline IntTreeFn int_tree_fn(uint8_t code, bool left_node, bool right_node) {
    return tree_detail::tree_fn<int64_t>(code, left_node, right_node);
}
// The same for float operation `code` (cached::kAddF .. kLOrF).
inline FloatTreeFn float_tree_fn(uint8_t code, bool left_node, bool right_node) {
    return tree_detail::tree_fn<double>(code, left_node, right_node);
}

// The function of a float negation whose operand is on the left side
// (`-x`, so that a zero keeps its sign).
inline FloatTreeFn float_negation_fn(bool node) {
    return node ? &tree_detail::negation<double, true> : &tree_detail::negation<double, false>;
}

inline int64_t int_tree_value(const IntTreeNode& root) { return root.fn(root); }
inline double float_tree_value(const FloatTreeNode& root) { return root.fn(root); }

}  // namespace qz
