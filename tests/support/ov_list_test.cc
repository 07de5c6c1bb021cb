// Typed intrusive rings: the operations one by one, an element on two lists
// at once, a sentinel kept in a record of another type, and a seeded random
// sequence of operations checked step by step against std::list.
#include "ov_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <vector>

namespace {

// The two links are independent, so one item can sit on a ListA and a ListB together. Because a
// starts past before, getting from the link back to its Item takes a real offset.
struct Item {
    int before;  // the link is deliberately not the first member
    ov_link a;
    int id;
    ov_link b;
};

using ListA = ov_list<Item, &Item::a>;
using ListB = ov_list<Item, &Item::b>;

// The list is a template parameter, so this reads an ov_list and an ov_list_ref alike. It follows
// the next links and backward() the prev links, so a ring broken in one direction shows up in just
// one of the two.
template <class L>
std::vector<int> forward(L &l)
{
    std::vector<int> v;
    for (Item &i : l)
        v.push_back(i.id);
    return v;
}

template <class L>
std::vector<int> backward(L &l)
{
    std::vector<int> v;
    // back() gives null on an empty list and prev() gives null past the first element, so the loop
    // needs no test against the sentinel.
    for (Item *i = l.back(); i; i = l.prev(i))
        v.push_back(i->id);
    return v;
}

// The id equals the index, which lets a test turn an id back into its element with it[id]. Null
// links mean unlinked. The lists keep pointers into the vector's storage, so it must not grow once
// an item has been pushed.
std::vector<Item> make_items(int n)
{
    std::vector<Item> v(n);
    for (int i = 0; i < n; i++)
        v[i] = Item{-1, {nullptr, nullptr}, i, {nullptr, nullptr}};
    return v;
}

TEST(OvList, EmptyListHasNoElements)
{
    ListA l;
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(l.size(), 0u);
    EXPECT_EQ(l.front(), nullptr);
    EXPECT_EQ(l.back(), nullptr);
    EXPECT_EQ(l.pop_front(), nullptr);
    EXPECT_EQ(l.pop_back(), nullptr);
    EXPECT_TRUE(l.begin() == l.end());
    EXPECT_EQ(l.head()->next, l.head());
}

TEST(OvList, PushPopAndRemoveKeepOrderAndClearLinks)
{
    auto it = make_items(4);
    ListA l;
    l.push_back(&it[1]);
    l.push_back(&it[2]);
    l.push_front(&it[0]);
    // A static call that needs the position and not the list: 3 goes ahead of 2, turning 0, 1, 2
    // into 0, 1, 3, 2.
    ListA::insert_before(&it[2], &it[3]);
    EXPECT_EQ(forward(l), (std::vector<int>{0, 1, 3, 2}));
    EXPECT_EQ(backward(l), (std::vector<int>{2, 3, 1, 0}));
    EXPECT_EQ(l.size(), 4u);
    EXPECT_TRUE(ListA::linked(&it[3]));

    ListA::remove(&it[3]);
    EXPECT_FALSE(ListA::linked(&it[3]));
    EXPECT_EQ(it[3].a.next, nullptr);
    EXPECT_EQ(it[3].a.prev, nullptr);
    EXPECT_EQ(l.pop_front(), &it[0]);
    EXPECT_EQ(l.pop_back(), &it[2]);
    EXPECT_EQ(forward(l), (std::vector<int>{1}));
    EXPECT_EQ(it[1].before, -1);  // the owner computation touched nothing else
}

TEST(OvList, OneElementOnTwoListsThroughTwoLinks)
{
    auto it = make_items(3);
    ListA la;
    ListB lb;
    // Filling the lists from opposite ends gives them different orders, so a mix-up of the two
    // links can't go unnoticed.
    for (Item &i : it) {
        la.push_back(&i);
        lb.push_front(&i);
    }
    EXPECT_EQ(forward(la), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(forward(lb), (std::vector<int>{2, 1, 0}));
    ListA::remove(&it[1]);
    EXPECT_EQ(forward(la), (std::vector<int>{0, 2}));
    EXPECT_EQ(forward(lb), (std::vector<int>{2, 1, 0}));
}

TEST(OvList, SpliceMovesWholeListsInOrder)
{
    auto it = make_items(6);
    ListA dst, src, none;
    dst.push_back(&it[0]);
    dst.push_back(&it[1]);
    for (int i = 2; i < 5; i++)
        src.push_back(&it[i]);
    // An empty source must add nothing: it has no elements to hand over, and its sentinel must not
    // end up in dst's ring.
    dst.splice_back(none);
    EXPECT_EQ(forward(dst), (std::vector<int>{0, 1}));
    dst.splice_back(src);
    EXPECT_EQ(forward(dst), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(src.empty());
    src.push_back(&it[5]);  // the emptied list is usable again
    dst.splice_front(src);
    EXPECT_EQ(forward(dst), (std::vector<int>{5, 0, 1, 2, 3, 4}));
    EXPECT_EQ(backward(dst), (std::vector<int>{4, 3, 2, 1, 0, 5}));
}

TEST(OvList, SplitThroughAnElementTable)
{
    // The cut points are a sole element, the first of several, one inside and the last. With {1,
    // 0} and {4, 3} the cut takes the whole list, so l must come out empty.
    struct Case {
        int n, through;
    } cases[] = {{1, 0}, {4, 0}, {4, 2}, {4, 3}};
    for (const Case &c : cases) {
        auto it = make_items(c.n);
        ListA l, cut;
        for (Item &i : it)
            l.push_back(&i);
        // The named element goes with the cut: {4, 2} leaves 0, 1, 2 in cut and 3 in l.
        l.split_through(&it[c.through], cut);
        std::vector<int> want_cut, want_rest;
        for (int i = 0; i < c.n; i++)
            (i <= c.through ? want_cut : want_rest).push_back(i);
        EXPECT_EQ(forward(cut), want_cut) << c.n << "/" << c.through;
        EXPECT_EQ(backward(cut), std::vector<int>(want_cut.rbegin(), want_cut.rend()));
        EXPECT_EQ(forward(l), want_rest);
        EXPECT_EQ(backward(l), std::vector<int>(want_rest.rbegin(), want_rest.rend()));
    }
}

// A head that is a record of another type, as a registry anchor is.
struct Anchor {
    int lock_stand_in;
    ov_link ring;
};

TEST(OvList, RefOverASentinelInAnotherRecord)
{
    auto it = make_items(2);
    Anchor anchor{};
    ov_list_ref<Item, &Item::a> reg(&anchor.ring);
    reg.init();
    EXPECT_TRUE(reg.empty());
    reg.push_back(&it[0]);
    reg.push_back(&it[1]);
    EXPECT_EQ(anchor.ring.next, &it[0].a);
    EXPECT_EQ(it[1].a.next, &anchor.ring);
    // A second ref finds the same elements without init(), since the list state lives in the
    // sentinel and the items, not in the ref.
    ov_list_ref<Item, &Item::a> again(&anchor.ring);
    EXPECT_EQ(forward(again), (std::vector<int>{0, 1}));
}

TEST(OvListDeathTest, InsertingALinkedElementAborts)
{
    auto it = make_items(1);
    ListA l, other;
    l.push_back(&it[0]);
    // Both lists use link a, so a second push would overwrite the neighbours that l depends on.
    // The statement runs in a child process, so the lists in this one stay as they were.
    EXPECT_DEATH(other.push_back(&it[0]), "");
}

TEST(OvListDeathTest, ASentinelThatMissedItsInitAborts)
{
    auto it = make_items(1);
    ov_link zeroed{nullptr, nullptr};  // as in a zero-filled record
    ov_list_ref<Item, &Item::a> l(&zeroed);
    EXPECT_DEATH(l.empty(), "");
    EXPECT_DEATH(l.push_back(&it[0]), "");
}

// Random operations on an ov_list and on a std::list of the same ids; after
// every step both must hold the same sequence, read both ways.
TEST(OvList, RandomOperationsMatchStdList)
{
    for (unsigned seed : {1u, 7u, 20261216u}) {
        // The standard fixes the output of mt19937, and pick() reduces it with a plain modulo, so
        // a seed and step from a failure message replay the same sequence.
        std::mt19937 rng(seed);
        constexpr int kItems = 64;
        auto it = make_items(kItems);
        ListA l, aux;
        std::list<int> model, aux_model;
        auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
        // Draws among the items on neither l nor aux, as both use link a. Gives null once the 64
        // are in use, and the step then does nothing.
        auto free_item = [&]() -> Item * {
            std::vector<Item *> f;
            for (Item &i : it)
                if (!ListA::linked(&i))
                    f.push_back(&i);
            return f.empty() ? nullptr : f[pick((int)f.size())];
        };
        for (int step = 0; step < 4000; step++) {
            int op = pick(9);
            Item *t = nullptr;
            switch (op) {
            case 0:
                if ((t = free_item())) {
                    l.push_back(t);
                    model.push_back(t->id);
                }
                break;
            case 1:
                if ((t = free_item())) {
                    l.push_front(t);
                    model.push_front(t->id);
                }
                break;
            case 2:
                if (!model.empty()) {
                    EXPECT_EQ(l.pop_front()->id, model.front());
                    model.pop_front();
                }
                break;
            case 3:
                if (!model.empty()) {
                    // The position is drawn on the model, and the id found there is the index of
                    // the matching item. The id has to be read before erase() invalidates m.
                    int k = pick((int)model.size());
                    auto m = std::next(model.begin(), k);
                    ListA::remove(&it[*m]);
                    model.erase(m);
                }
                break;
            case 4:
                if (!model.empty() && (t = free_item())) {
                    int k = pick((int)model.size());
                    auto m = std::next(model.begin(), k);
                    ListA::insert_before(&it[*m], t);
                    model.insert(m, t->id);
                }
                break;
            case 5:
                if ((t = free_item())) {
                    aux.push_back(t);
                    aux_model.push_back(t->id);
                }
                break;
            case 6:
                if (pick(2)) {
                    l.splice_back(aux);
                    model.splice(model.end(), aux_model);
                } else {
                    l.splice_front(aux);
                    model.splice(model.begin(), aux_model);
                }
                break;
            case 7:
                // Runs only while aux is empty, so the cut alone makes up aux afterwards. With
                // model 5, 9, 2 and k = 1, aux becomes 5, 9 and the model keeps 2. The range ends
                // at std::next(m) because its end is exclusive while the split includes the named
                // element.
                if (!model.empty() && aux_model.empty()) {
                    int k = pick((int)model.size());
                    auto m = std::next(model.begin(), k);
                    l.split_through(&it[*m], aux);
                    aux_model.splice(aux_model.end(), model, model.begin(), std::next(m));
                }
                break;
            case 8:
                if (!aux_model.empty()) {
                    EXPECT_EQ(aux.pop_back()->id, aux_model.back());
                    aux_model.pop_back();
                }
                break;
            }
            ASSERT_EQ(forward(l), std::vector<int>(model.begin(), model.end()))
                << "seed " << seed << " step " << step << " op " << op;
            ASSERT_EQ(backward(l), std::vector<int>(model.rbegin(), model.rend()));
            ASSERT_EQ(forward(aux), std::vector<int>(aux_model.begin(), aux_model.end()));
            ASSERT_EQ(l.size(), model.size());
            ASSERT_EQ(l.empty(), model.empty());
        }
    }
}

}  // namespace
