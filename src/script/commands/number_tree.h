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

struct IntTreeNode;
using IntTreeFn = int64_t (*)(const IntTreeNode&);

struct IntTreeNode {
    IntTreeFn fn = nullptr;
    // Each side: its storage (a constant points at ka or kb), or the node
    // giving it.
    const int64_t* a = nullptr;
    const int64_t* b = nullptr;
    const IntTreeNode* na = nullptr;
    const IntTreeNode* nb = nullptr;
    int64_t ka = 0, kb = 0;
};

namespace int_tree_detail {

template <bool Node>
inline __attribute__((always_inline)) int64_t side(const int64_t* p, const IntTreeNode* n) {
    if constexpr (Node) return n->fn(*n);
    else return *p;
}

template <uint8_t Code, bool LeftNode, bool RightNode>
int64_t node(const IntTreeNode& n) {
    if constexpr (Code == cached::kLAndI) {
        if (side<LeftNode>(n.a, n.na) == 0) return 0;
        return side<RightNode>(n.b, n.nb) != 0;
    } else if constexpr (Code == cached::kLOrI) {
        if (side<LeftNode>(n.a, n.na) != 0) return 1;
        return side<RightNode>(n.b, n.nb) != 0;
    } else {
        const int64_t x = side<LeftNode>(n.a, n.na);
        return cached::int_binary(Code, x, side<RightNode>(n.b, n.nb));
    }
}

constexpr size_t kOps = size_t(cached::kLOrI - cached::kAddI) + 1;

template <size_t... I>
constexpr std::array<IntTreeFn, sizeof...(I)> node_fns(std::index_sequence<I...>) {
    return {&node<uint8_t(cached::kAddI + I / 4), (I & 2) != 0, (I & 1) != 0>...};
}

}  // namespace int_tree_detail

// The function of a node for integer operation `code` (cached::kAddI ..
// kLOrI), each side from storage or from a node.
inline IntTreeFn int_tree_fn(uint8_t code, bool left_node, bool right_node) {
    static constexpr auto fns = int_tree_detail::node_fns(std::make_index_sequence<int_tree_detail::kOps * 4>{});
    return fns[size_t(code - cached::kAddI) * 4 + (left_node ? 2 : 0) + (right_node ? 1 : 0)];
}

inline int64_t int_tree_value(const IntTreeNode& root) { return root.fn(root); }

struct FloatTreeNode;
using FloatTreeFn = double (*)(const FloatTreeNode&);

// A node in float arithmetic: as IntTreeNode. A negation has its operand
// on the left side.
struct FloatTreeNode {
    FloatTreeFn fn = nullptr;
    const double* a = nullptr;
    const double* b = nullptr;
    const FloatTreeNode* na = nullptr;
    const FloatTreeNode* nb = nullptr;
    double ka = 0.0, kb = 0.0;
};

namespace float_tree_detail {

template <bool Node>
inline __attribute__((always_inline)) double side(const double* p, const FloatTreeNode* n) {
    if constexpr (Node) return n->fn(*n);
    else return *p;
}

template <uint8_t Code, bool LeftNode, bool RightNode>
double node(const FloatTreeNode& n) {
    if constexpr (Code == cached::kLAndF) {
        if (side<LeftNode>(n.a, n.na) == 0.0) return 0.0;
        return side<RightNode>(n.b, n.nb) != 0.0;
    } else if constexpr (Code == cached::kLOrF) {
        if (side<LeftNode>(n.a, n.na) != 0.0) return 1.0;
        return side<RightNode>(n.b, n.nb) != 0.0;
    } else {
        const double x = side<LeftNode>(n.a, n.na);
        return cached::float_binary(Code, x, side<RightNode>(n.b, n.nb));
    }
}

template <bool Node>
double negation(const FloatTreeNode& n) {
    return -side<Node>(n.a, n.na);
}

constexpr size_t kOps = size_t(cached::kLOrF - cached::kAddF) + 1;

template <size_t... I>
constexpr std::array<FloatTreeFn, sizeof...(I)> node_fns(std::index_sequence<I...>) {
    return {&node<uint8_t(cached::kAddF + I / 4), (I & 2) != 0, (I & 1) != 0>...};
}

}  // namespace float_tree_detail

// The function of a float node for operation `code` (cached::kAddF ..
// kLOrF), each side from storage or from a node.
inline FloatTreeFn float_tree_fn(uint8_t code, bool left_node, bool right_node) {
    static constexpr auto fns = float_tree_detail::node_fns(std::make_index_sequence<float_tree_detail::kOps * 4>{});
    return fns[size_t(code - cached::kAddF) * 4 + (left_node ? 2 : 0) + (right_node ? 1 : 0)];
}

// The function of a negation whose operand is on the left side.
inline FloatTreeFn float_negation_fn(bool node) {
    return node ? &float_tree_detail::negation<true> : &float_tree_detail::negation<false>;
}

inline double float_tree_value(const FloatTreeNode& root) { return root.fn(root); }

}  // namespace qz
