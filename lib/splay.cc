// Top-down splay tree (see splay.h).
#include "splay.h"

#include "util.h"

#include <utility>
#include <vector>

int splayLastResult = 0;

splay_node *splay_lookup(const void *data, splay_node *top, SPLAYCMP *compare)
{
    if (top == nullptr) {
        splayLastResult = -1;
        return nullptr;
    }
    splay_node N = {nullptr, nullptr, nullptr};
    splay_node *l = &N, *r = &N, *y;
    for (;;) {
        splayLastResult = compare(data, top->data);
        if (splayLastResult < 0) {
            if (top->left == nullptr)
                break;
            if ((splayLastResult = compare(data, top->left->data)) < 0) {
                y = top->left; // rotate right
                top->left = y->right;
                y->right = top;
                top = y;
                if (top->left == nullptr)
                    break;
            }
            r->left = top; // link right
            r = top;
            top = top->left;
        } else if (splayLastResult > 0) {
            if (top->right == nullptr)
                break;
            if ((splayLastResult = compare(data, top->right->data)) > 0) {
                y = top->right; // rotate left
                top->right = y->left;
                y->left = top;
                top = y;
                if (top->right == nullptr)
                    break;
            }
            l->right = top; // link left
            l = top;
            top = top->right;
        } else {
            break;
        }
    }
    l->right = top->left; // assemble
    r->left = top->right;
    top->left = N.right;
    top->right = N.left;
    return top;
}

splay_node *splay_add(void *data, splay_node *top, SPLAYCMP *compare)
{
    splay_node *n = (splay_node *)xmalloc(sizeof(splay_node));
    n->data = data;
    if (top == nullptr) {
        n->left = n->right = nullptr;
        return n;
    }
    top = splay_lookup(data, top, compare);
    if (splayLastResult < 0) {
        n->left = top->left;
        n->right = top;
        top->left = nullptr;
        return n;
    }
    if (splayLastResult > 0) {
        n->right = top->right;
        n->left = top;
        top->right = nullptr;
        return n;
    }
    xrelease(n); // already present
    return top;
}

splay_node *splay_delete(const void *data, splay_node *top, SPLAYCMP *compare)
{
    top = splay_lookup(data, top, compare);
    if (top == nullptr || splayLastResult != 0)
        return top;
    splay_node *left = top->left, *right = top->right;
    xrelease(top);
    if (left == nullptr)
        return right;
    // Everything on the left is smaller than data: splaying for data brings
    // the left subtree's largest node up, which has no right child.
    left = splay_lookup(data, left, compare);
    left->right = right;
    return left;
}

// Both walks keep their own stack: sorted insertions leave a spine as long
// as the tree, deep enough to exhaust the process stack by recursion.

void splay_free_tree(splay_node *top, SPLAYFREE *free_func)
{
    // Post-order: left subtree, right subtree, then the node.
    std::vector<std::pair<splay_node *, bool>> stack;
    if (top)
        stack.push_back({top, false});
    while (!stack.empty()) {
        auto [node, childrenDone] = stack.back();
        if (childrenDone) {
            stack.pop_back();
            if (free_func)
                free_func(node->data);
            xrelease(node);
            continue;
        }
        stack.back().second = true;
        if (node->right)
            stack.push_back({node->right, false});
        if (node->left)
            stack.push_back({node->left, false});
    }
}

void splay_visit(splay_node *top, SPLAYWALKEE *visit, void *state)
{
    std::vector<splay_node *> stack;
    splay_node *node = top;
    while (node || !stack.empty()) {
        while (node) {
            stack.push_back(node);
            node = node->left;
        }
        node = stack.back();
        stack.pop_back();
        visit(node->data, state);
        node = node->right;
    }
}
