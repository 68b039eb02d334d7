// PATRICIA tree with shared masks and backtracking annotations (see
// radix.h). A lookup descends by the key's bits to a leaf; when that leaf
// is not a match it backs up through the parents, trying the masks
// annotated there, most specific first.
#include "radix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int quarn_max_keylen = 0;

static quarn_rn_head *mask_head;   // the shared mask tree
static unsigned char *rn_zeros;    // quarn_max_keylen zero bytes
static unsigned char *rn_ones;     // quarn_max_keylen 0xff bytes
static unsigned char *addmask_key; // scratch for normalising masks

// Contiguous masks end in one of these bytes.
static const unsigned char normal_chars[] = {0, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe, 0xff};

static inline int rnMin(int a, int b)
{
    return a < b ? a : b;
}

quarn_radix_node *quarn_rn_descend(const unsigned char *v, quarn_radix_node *x)
{
    while (x->bit >= 0)
        x = (x->bmask & v[x->off]) ? x->right : x->left;
    return x;
}

quarn_radix_node *quarn_rn_descend_masked(const unsigned char *v, quarn_radix_node *x, const unsigned char *m)
{
    while (x->bit >= 0)
        x = ((x->bmask & m[x->off]) && (x->bmask & v[x->off])) ? x->right : x->left;
    return x;
}

// Whether mask m is strictly more specific than mask n.
int quarn_rn_mask_refines(const unsigned char *m, const unsigned char *n)
{
    const unsigned char *lim2 = n + *n, *lim = lim2;
    int longer = (int)(*n++) - (int)(*m++);
    int masks_are_equal = 1;
    if (longer > 0)
        lim -= longer;
    while (n < lim) {
        if (*n & ~*m)
            return 0;
        if (*n++ != *m++)
            masks_are_equal = 0;
    }
    while (n < lim2)
        if (*n++)
            return 0;
    if (masks_are_equal && longer < 0)
        for (lim2 = m - longer; m < lim2;)
            if (*m++)
                return 1;
    return !masks_are_equal;
}

// Order of non-contiguous masks: m first when longer, or as long and
// greater in some byte.
int quarn_rn_mask_better(const unsigned char *m, const unsigned char *n)
{
    if (*m > *n)
        return 1;
    if (*m == *n)
        for (const unsigned char *lim = m + *m; m < lim;)
            if (*m++ > *n++)
                return 1;
    return 0;
}

// Whether trial matches leaf under the leaf's mask, from byte skip on.
static int quarn_rn_leaf_matches(const unsigned char *trial, quarn_radix_node *leaf, int skip)
{
    const unsigned char *cp = trial, *cp2 = leaf->key, *cp3 = leaf->mask;
    int length = rnMin(*cp, *cp2);
    if (cp3 == nullptr)
        cp3 = rn_ones;
    else
        length = rnMin(length, *cp3);
    const unsigned char *cplim = cp + length;
    cp3 += skip;
    cp2 += skip;
    for (cp += skip; cp < cplim; ++cp, ++cp2, ++cp3)
        if ((*cp ^ *cp2) & *cp3)
            return 0;
    return 1;
}

// Makes the pair a leaf for v under a new internal node testing bit b;
// returns the internal node.
static quarn_radix_node *quarn_rn_new_pair(const unsigned char *v, int b, quarn_radix_node nodes[2])
{
    quarn_radix_node *tt = nodes, *t = tt + 1;
    t->bit = (short)b;
    t->bmask = (unsigned char)(0x80 >> (b & 7));
    t->left = tt;
    t->off = b >> 3;
    tt->bit = -1;
    tt->key = v;
    tt->parent = t;
    tt->flags = t->flags = QUARN_RNF_ACTIVE;
    return t;
}

// Inserts a leaf for v, or reports (*dupentry = 1) the leaf already holding
// an equal key.
static quarn_radix_node *quarn_rn_insert_key(const unsigned char *v, quarn_rn_head *head, int *dupentry,
                                             quarn_radix_node nodes[2])
{
    quarn_radix_node *top = head->treetop;
    int head_off = top->off, vlen = *v;
    quarn_radix_node *t = quarn_rn_descend(v, top);
    const unsigned char *cp = v + head_off, *cp2 = t->key + head_off, *cplim = v + vlen;
    int b;
    while (cp < cplim)
        if (*cp2++ != *cp++)
            goto differs;
    *dupentry = 1;
    return t;
differs:
    *dupentry = 0;
    {
        // Bit index of the first difference, counted from the length byte.
        int cmp_res = (cp[-1] ^ cp2[-1]) & 0xff;
        for (b = (int)(cp - v) << 3; cmp_res; --b)
            cmp_res >>= 1;
    }
    quarn_radix_node *p, *x = top;
    do {
        p = x;
        x = (v[x->off] & x->bmask) ? x->right : x->left;
    } while (x->bit >= 0 && x->bit < b);
    t = quarn_rn_new_pair(v, b, nodes);
    quarn_radix_node *tt = t->left;
    if ((v[p->off] & p->bmask) == 0)
        p->left = t;
    else
        p->right = t;
    x->parent = t;
    t->parent = p;
    if ((v[t->off] & t->bmask) == 0) {
        t->right = x;
    } else {
        t->right = tt;
        t->left = x;
    }
    return tt;
}

quarn_radix_node *quarn_rn_addmask(const unsigned char *netmask, int search, int skip)
{
    int mlen = *netmask;
    if (mlen > quarn_max_keylen)
        mlen = quarn_max_keylen;
    if (skip == 0)
        skip = 1;
    if (mlen <= skip)
        return mask_head->nodes; // the all-zero mask
    memset(addmask_key, 0, (size_t)quarn_max_keylen);
    if (skip > 1)
        memcpy(addmask_key + 1, rn_ones + 1, (size_t)(skip - 1));
    memcpy(addmask_key + skip, netmask + skip, (size_t)(mlen - skip));
    // Trailing zero bytes are dropped so that equal masks share one copy.
    unsigned char *cp = addmask_key + mlen;
    while (cp > addmask_key && cp[-1] == 0)
        --cp;
    mlen = (int)(cp - addmask_key);
    if (mlen <= skip)
        return mask_head->nodes;
    *addmask_key = (unsigned char)mlen;
    quarn_radix_node *x = quarn_rn_descend(addmask_key, mask_head->treetop);
    if (memcmp(addmask_key, x->key, (size_t)mlen) != 0)
        x = nullptr;
    if (x || search)
        return x;

    // A node pair followed by the mask's own copy.
    size_t size = 2 * sizeof(quarn_radix_node) + (size_t)quarn_max_keylen;
    quarn_radix_node *saved_x = (quarn_radix_node *)calloc(1, size);
    if (!saved_x)
        return nullptr;
    unsigned char *mask = (unsigned char *)(saved_x + 2);
    memcpy(mask, addmask_key, (size_t)mlen);
    int maskduplicated;
    x = quarn_rn_insert_key(mask, mask_head, &maskduplicated, saved_x);
    if (maskduplicated) {
        fprintf(stderr, "quarn_rn_addmask: mask impossibly already in tree");
        free(saved_x);
        return x;
    }
    // Bit index of the mask's end, and whether it is contiguous.
    const unsigned char *cplim = mask + mlen;
    const unsigned char *mp = mask + skip;
    int b = 0, isnormal = 1;
    while (mp < cplim && *mp == 0xff)
        ++mp;
    if (mp != cplim) {
        for (int j = 0x80; (j & *mp) != 0; j >>= 1)
            ++b;
        if (*mp != normal_chars[b] || mp != cplim - 1)
            isnormal = 0;
    }
    b += (int)(mp - mask) << 3;
    x->bit = (short)(-1 - b);
    if (isnormal)
        x->flags |= QUARN_RNF_NORMAL;
    return x;
}

// An annotation for leaf tt in front of next.
static quarn_radix_mask *quarn_rn_new_mask(quarn_radix_node *tt, quarn_radix_mask *next)
{
    quarn_radix_mask *m = (quarn_radix_mask *)calloc(1, sizeof(quarn_radix_mask));
    if (!m) {
        fprintf(stderr, "Mask for route not entered\n");
        return nullptr;
    }
    m->bit = tt->bit;
    m->flags = tt->flags;
    if (tt->flags & QUARN_RNF_NORMAL)
        m->leaf = tt;
    else
        m->mask = tt->mask;
    m->next = next;
    tt->mklist = m;
    return m;
}

quarn_radix_node *quarn_rn_find_best(const unsigned char *v, quarn_rn_head *head)
{
    quarn_radix_node *t = head->treetop, *top = t, *x, *saved_t;
    int off = t->off, vlen = *v, matched_off, test, b, rn_b;
    const unsigned char *cp = v, *cp2, *cplim;

    t = quarn_rn_descend(v, t);
    // Comparing up to the leaf's mask length is enough: a match there is
    // the most specific route, a mismatch would persist over more bytes.
    if (t->mask)
        vlen = *t->mask;
    cp += off;
    cp2 = t->key + off;
    cplim = v + vlen;
    for (; cp < cplim; ++cp, ++cp2)
        if (*cp != *cp2)
            goto differs;
    if (!(t->flags & QUARN_RNF_ROOT))
        return t;
    // An end marker holds no route of its own. A default route hangs behind
    // the left one; otherwise the key equals an end marker's (all zeros or
    // all ones) and the routes annotated above may still contain it.
    if (t->dupedkey)
        return t->dupedkey;
    matched_off = (int)(cp - v);
    rn_b = -1 - (matched_off << 3);
    goto backtrack;
differs:
    test = (*cp ^ *cp2) & 0xff;
    for (b = 7; (test >>= 1) > 0;)
        --b;
    matched_off = (int)(cp - v);
    b += matched_off << 3;
    rn_b = -1 - b;
backtrack:
    // A host route, if any, is first in the duplicate list.
    if ((saved_t = t)->mask == nullptr)
        t = t->dupedkey;
    for (; t; t = t->dupedkey) {
        if (t->flags & QUARN_RNF_NORMAL) {
            if (rn_b <= t->bit)
                return t;
        } else if (quarn_rn_leaf_matches(v, t, matched_off)) {
            return t;
        }
    }
    t = saved_t;
    // Back up the tree, trying the masks annotated at each level.
    do {
        t = t->parent;
        for (quarn_radix_mask *m = t->mklist; m; m = m->next) {
            if (m->flags & QUARN_RNF_NORMAL) {
                if (rn_b <= m->bit)
                    return m->leaf;
            } else {
                off = rnMin(t->off, matched_off);
                x = quarn_rn_descend_masked(v, t, m->mask);
                while (x && x->mask != m->mask)
                    x = x->dupedkey;
                if (x && quarn_rn_leaf_matches(v, x, off))
                    return x;
            }
        }
    } while (t != top);
    return nullptr;
}

quarn_radix_node *quarn_rn_find_exact(const unsigned char *v, const unsigned char *m, quarn_rn_head *head)
{
    quarn_radix_node *top = head->treetop;
    const unsigned char *netmask = nullptr;
    if (m) {
        quarn_radix_node *x = quarn_rn_addmask(m, 1, top->off);
        if (!x)
            return nullptr;
        netmask = x->key;
    }
    quarn_radix_node *t = quarn_rn_descend(v, top);
    int vlen = *v;
    if (memcmp(v + top->off, t->key + top->off, (size_t)(vlen - top->off)) != 0)
        return nullptr;
    for (; t; t = t->dupedkey)
        if (t->mask == netmask && !(t->flags & QUARN_RNF_ROOT))
            return t;
    return nullptr;
}

quarn_radix_node *quarn_rn_add_route(const unsigned char *v, const unsigned char *netmask, quarn_rn_head *head,
                                     quarn_radix_node treenodes[2])
{
    quarn_radix_node *t, *x = nullptr, *tt, *saved_tt, *top = head->treetop;
    short b = 0, b_leaf = 0;
    int keyduplicated;
    const unsigned char *mmask;
    quarn_radix_mask *m, **mp;

    // Masks are shared: identical masks become one pointer, so routes can
    // compare masks by address.
    if (netmask) {
        if ((x = quarn_rn_addmask(netmask, 0, top->off)) == nullptr) {
            fprintf(stderr, "Mask for route not entered\n");
            return nullptr;
        }
        b_leaf = x->bit;
        b = (short)(-1 - x->bit);
        netmask = x->key;
    }
    saved_tt = tt = quarn_rn_insert_key(v, head, &keyduplicated, treenodes);
    if (keyduplicated) {
        // Same key: join its duplicate list, most specific mask first.
        for (t = tt; tt; t = tt, tt = tt->dupedkey) {
            if (tt->mask == netmask) {
                fprintf(stderr, "Non-unique normal route, mask not entered\n");
                return nullptr;
            }
            if (netmask == nullptr || (tt->mask && (b_leaf < tt->bit || quarn_rn_mask_refines(netmask, tt->mask) ||
                                                    quarn_rn_mask_better(netmask, tt->mask))))
                break;
        }
        if (tt == saved_tt) {
            // New head of the list: it takes the old head's place in the tree.
            quarn_radix_node *xx = x;
            (tt = treenodes)->dupedkey = t;
            tt->flags = t->flags;
            tt->parent = x = t->parent;
            if (x->left == t)
                x->left = tt;
            else
                x->right = tt;
            saved_tt = tt;
            x = xx;
        } else {
            (tt = treenodes)->dupedkey = t->dupedkey;
            t->dupedkey = tt;
        }
        tt->key = v;
        tt->bit = -1;
        tt->flags = QUARN_RNF_ACTIVE;
    }
    if (netmask) {
        tt->mask = netmask;
        tt->bit = x->bit;
        tt->flags |= x->flags & QUARN_RNF_NORMAL;
    }
    t = saved_tt->parent;
    if (!keyduplicated) {
        b_leaf = (short)(-1 - t->bit);
        x = t->right == saved_tt ? t->left : t->right;
        // Routes below the new internal node whose masks stop above it are
        // now found by backing up through it.
        if (x->bit < 0) {
            for (mp = &t->mklist; x; x = x->dupedkey)
                if (x->mask && x->bit >= b_leaf && x->mklist == nullptr) {
                    *mp = m = quarn_rn_new_mask(x, nullptr);
                    if (m)
                        mp = &m->next;
                }
        } else if (x->mklist) {
            // Take over the sibling's annotations that belong above it.
            for (mp = &x->mklist; (m = *mp) != nullptr; mp = &m->next)
                if (m->bit >= b_leaf)
                    break;
            t->mklist = m;
            *mp = nullptr;
        }
    }
    // Annotate the highest ancestor whose bit the mask still covers.
    if (netmask == nullptr || b > t->bit)
        return tt;
    b_leaf = tt->bit;
    do {
        x = t;
        t = t->parent;
    } while (b <= t->bit && x != top);
    for (mp = &x->mklist; (m = *mp) != nullptr; mp = &m->next) {
        if (m->bit < b_leaf)
            continue;
        if (m->bit > b_leaf)
            break;
        if (m->flags & QUARN_RNF_NORMAL) {
            mmask = m->leaf->mask;
            if (tt->flags & QUARN_RNF_NORMAL) {
                fprintf(stderr, "Non-unique normal route, mask not entered\n");
                return tt;
            }
        } else {
            mmask = m->mask;
        }
        if (mmask == netmask) {
            ++m->refs;
            tt->mklist = m;
            return tt;
        }
        if (quarn_rn_mask_refines(netmask, mmask) || quarn_rn_mask_better(netmask, mmask))
            break;
    }
    *mp = quarn_rn_new_mask(tt, *mp);
    return tt;
}

quarn_radix_node *quarn_rn_delete(const unsigned char *v, const unsigned char *netmask, quarn_rn_head *head)
{
    quarn_radix_node *t, *p, *x, *tt, *dupedkey, *saved_tt, *top;
    quarn_radix_mask *m, *saved_m, **mp;
    int b, head_off, vlen;

    x = head->treetop;
    tt = quarn_rn_descend(v, x);
    head_off = x->off;
    vlen = *v;
    saved_tt = tt;
    top = x;
    if (tt == nullptr || memcmp(v + head_off, tt->key + head_off, (size_t)(vlen - head_off)) != 0)
        return nullptr;
    if (netmask) {
        if ((x = quarn_rn_addmask(netmask, 1, head_off)) == nullptr)
            return nullptr;
        netmask = x->key;
    }
    // Host routes (no mask) are found the same way: by mask pointer.
    while (tt->mask != netmask)
        if ((tt = tt->dupedkey) == nullptr)
            return nullptr;
    if (tt->flags & QUARN_RNF_ROOT)
        return nullptr;
    // Remove our annotation from the ancestor holding it.
    if (tt->mask == nullptr || (saved_m = m = tt->mklist) == nullptr)
        goto unlink;
    if (tt->flags & QUARN_RNF_NORMAL) {
        if (m->leaf != tt || m->refs > 0) {
            fprintf(stderr, "quarn_rn_delete: inconsistent annotation\n");
            return nullptr; // a dangling reference would be worse
        }
    } else {
        if (m->mask != tt->mask) {
            fprintf(stderr, "quarn_rn_delete: inconsistent annotation\n");
            goto unlink;
        }
        if (--m->refs >= 0)
            goto unlink;
    }
    b = -1 - tt->bit;
    t = saved_tt->parent;
    if (b > t->bit)
        goto unlink; // never lifted
    do {
        x = t;
        t = t->parent;
    } while (b <= t->bit && x != top);
    for (mp = &x->mklist; (m = *mp) != nullptr; mp = &m->next)
        if (m == saved_m) {
            *mp = m->next;
            free(m);
            break;
        }
    if (m == nullptr) {
        fprintf(stderr, "quarn_rn_delete: couldn't find our annotation\n");
        if (tt->flags & QUARN_RNF_NORMAL)
            return nullptr; // a dangling reference to us remains
    }
unlink:
    t = tt->parent;
    if ((dupedkey = saved_tt->dupedkey) != nullptr) {
        if (tt == saved_tt) {
            x = dupedkey;
            x->parent = t;
            if (t->left == tt)
                t->left = x;
            else
                t->right = x;
        } else {
            for (x = p = saved_tt; p && p->dupedkey != tt;)
                p = p->dupedkey;
            if (p) {
                p->dupedkey = tt->dupedkey;
            } else {
                fprintf(stderr, "quarn_rn_delete: couldn't find us\n");
                return nullptr;
            }
        }
        // Only the first leaf entered for a key owns a live internal node;
        // hand it to the leaf that stays (whose own internal node is idle).
        t = tt + 1;
        if (t->flags & QUARN_RNF_ACTIVE) {
            *++x = *t;
            p = t->parent;
            if (p->left == t)
                p->left = x;
            else
                p->right = x;
            x->left->parent = x;
            x->right->parent = x;
        }
        goto out;
    }
    x = t->left == tt ? t->right : t->left;
    p = t->parent;
    if (p->right == t)
        p->right = x;
    else
        p->left = x;
    x->parent = p;
    // Annotations of the vanishing internal node move down to the sibling.
    if (t->mklist) {
        if (x->bit >= 0) {
            for (mp = &x->mklist; (m = *mp) != nullptr;)
                mp = &m->next;
            *mp = t->mklist;
        } else {
            for (m = t->mklist; m && x; x = x->dupedkey)
                if (m == x->mklist) {
                    quarn_radix_mask *mm = m->next;
                    x->mklist = nullptr;
                    if (--m->refs < 0)
                        free(m);
                    m = mm;
                }
            if (m)
                fprintf(stderr, "quarn_rn_delete: Orphaned Mask %p at %p\n", (void *)m, (void *)x);
        }
    }
    // Our internal node may still be in use elsewhere in the tree: move it
    // into the slot of the one being freed.
    x = tt + 1;
    if (t != x) {
        *t = *x;
        t->left->parent = t;
        t->right->parent = t;
        p = x->parent;
        if (p->left == x)
            p->left = t;
        else
            p->right = t;
    }
out:
    tt->flags &= (unsigned char)~QUARN_RNF_ACTIVE;
    tt[1].flags &= (unsigned char)~QUARN_RNF_ACTIVE;
    return tt;
}

int quarn_rn_visit_all(quarn_rn_head *h, QUARN_RN_VISITOR *f, void *w)
{
    quarn_radix_node *base, *next, *rn = h->treetop;
    // The successor is found before f runs, since f may delete its leaf.
    while (rn->bit >= 0)
        rn = rn->left;
    for (;;) {
        base = rn;
        while (rn->parent->right == rn && (rn->flags & QUARN_RNF_ROOT) == 0)
            rn = rn->parent;
        for (rn = rn->parent->right; rn->bit >= 0;)
            rn = rn->left;
        next = rn;
        while ((rn = base) != nullptr) {
            base = rn->dupedkey;
            if (!(rn->flags & QUARN_RNF_ROOT)) {
                int error = f(rn, w);
                if (error)
                    return error;
            }
        }
        rn = next;
        if (rn->flags & QUARN_RNF_ROOT)
            return 0;
    }
}

int quarn_rn_new_head(quarn_rn_head **head, int off)
{
    if (*head)
        return 1;
    quarn_rn_head *rnh = (quarn_rn_head *)calloc(1, sizeof(quarn_rn_head));
    if (!rnh)
        return 0;
    *head = rnh;
    quarn_radix_node *t = quarn_rn_new_pair(rn_zeros, off, rnh->nodes);
    quarn_radix_node *ttt = rnh->nodes + 2;
    t->right = ttt;
    t->parent = t;
    quarn_radix_node *tt = t->left;
    tt->flags = t->flags = QUARN_RNF_ROOT | QUARN_RNF_ACTIVE;
    tt->bit = (short)(-1 - off);
    *ttt = *tt;
    ttt->key = rn_ones;
    rnh->treetop = t;
    return 1;
}

void quarn_rn_init(void)
{
    if (quarn_max_keylen == 0) {
        fprintf(stderr, "quarn_rn_init: radix functions require quarn_max_keylen be set\n");
        return;
    }
    if (rn_zeros)
        return; // already set up
    unsigned char *cp = (unsigned char *)calloc(3, (size_t)quarn_max_keylen);
    if (!cp) {
        fprintf(stderr, "quarn_rn_init failed.\n");
        exit(-1);
    }
    rn_zeros = cp;
    rn_ones = cp + quarn_max_keylen;
    addmask_key = rn_ones + quarn_max_keylen;
    memset(rn_ones, 0xff, (size_t)quarn_max_keylen);
    if (quarn_rn_new_head(&mask_head, 0) == 0) {
        fprintf(stderr, "rn_init2 failed.\n");
        exit(-1);
    }
}
