// Typed intrusive doubly linked rings.
//
// An element embeds an ov_link; a list is a sentinel ov_link of its own, of
// a type that need not be the element's. The list names the element type and
// the member that links it, so elements come back typed and one element can
// sit on several lists through several links.
//
// Invariants:
//   1. A sentinel's next and prev are the first and the last element, or the
//      sentinel itself when the list is empty; following next from the
//      sentinel visits every element once and returns to it, and prev is the
//      reverse.
//   2. An element on no list has both links null (a zero-filled element is on
//      no list); an element is on at most one list per link member.
//   3. Insertion, removal, splice and split are O(1) and allocate nothing;
//      size() walks the ring. Owners that need the count at once keep it.
//   4. Nothing here locks: the owner of the list serialises every change.
//
// ov_list owns its sentinel. ov_list_ref uses a sentinel that lives
// elsewhere, for a list whose head is part of a record of its own (a
// registry anchor).
#pragma once

#include <cstddef>
#include <iterator>

#include "ov_logging_common.h"

struct ov_link {
    ov_link *next;
    ov_link *prev;
};

namespace ov_list_detail {

inline void init(ov_link *h) { h->next = h->prev = h; }
// A sentinel with null links was never initialised (a zero-filled owner that
// missed its init()).
inline bool empty(const ov_link *h)
{
    OV_ASSERT(h->next != nullptr);
    return h->next == h;
}

inline void insert_between(ov_link *l, ov_link *prev, ov_link *next)
{
    OV_ASSERT(l->next == nullptr && l->prev == nullptr);
    OV_ASSERT(prev != nullptr && next != nullptr);
    l->prev = prev;
    l->next = next;
    prev->next = l;
    next->prev = l;
}

inline void unlink(ov_link *l)
{
    OV_ASSERT(l->next != nullptr && l->prev != nullptr);
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = nullptr;
}

// Moves every element of `src`, in order, between `prev` and `next` (adjacent
// links of another list); `src` is left empty.
inline void splice_between(ov_link *src, ov_link *prev, ov_link *next)
{
    if (empty(src))
        return;
    ov_link *first = src->next, *last = src->prev;
    prev->next = first;
    first->prev = prev;
    last->next = next;
    next->prev = last;
    init(src);
}

// Moves the elements from the first up to and including `last`, in order, to
// the empty list `dst`.
inline void split_through(ov_link *h, ov_link *last, ov_link *dst)
{
    OV_ASSERT(empty(dst) && last != h);
    ov_link *first = h->next, *rest = last->next;
    dst->next = first;
    first->prev = dst;
    dst->prev = last;
    last->next = dst;
    h->next = rest;
    rest->prev = h;
}

inline std::size_t count(const ov_link *h)
{
    std::size_t n = 0;
    for (const ov_link *l = h->next; l != h; l = l->next)
        n++;
    return n;
}

}  // namespace ov_list_detail

// The list operations over a sentinel at `head()`; the two list types below
// differ only in where the sentinel lives.
template <class T, ov_link T::*Link, class Self>
class ov_list_ops {
public:
    static ov_link *link_of(T *t) { return &(t->*Link); }
    static const ov_link *link_of(const T *t) { return &(t->*Link); }
    // The element that holds `l`; `l` must not be a sentinel.
    static T *owner(ov_link *l)
    {
        return reinterpret_cast<T *>(reinterpret_cast<char *>(l) - link_offset());
    }
    static bool linked(const T *t) { return link_of(t)->next != nullptr; }

    class iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = T *;
        using reference = T &;
        iterator() = default;
        explicit iterator(ov_link *l) : l_(l) {}
        T &operator*() const { return *owner(l_); }
        T *operator->() const { return owner(l_); }
        iterator &operator++()
        {
            l_ = l_->next;
            return *this;
        }
        iterator operator++(int)
        {
            iterator o = *this;
            l_ = l_->next;
            return o;
        }
        iterator &operator--()
        {
            l_ = l_->prev;
            return *this;
        }
        iterator operator--(int)
        {
            iterator o = *this;
            l_ = l_->prev;
            return o;
        }
        bool operator==(const iterator &o) const { return l_ == o.l_; }

    private:
        ov_link *l_ = nullptr;
    };

    iterator begin() { return iterator(head()->next); }
    iterator end() { return iterator(head()); }

    bool empty() const { return ov_list_detail::empty(head()); }
    std::size_t size() const { return ov_list_detail::count(head()); }
    T *front() { return empty() ? nullptr : owner(head()->next); }
    T *back() { return empty() ? nullptr : owner(head()->prev); }
    // The element after (before) `t` on this list, or null at the end.
    T *next(T *t) { return link_of(t)->next == head() ? nullptr : owner(link_of(t)->next); }
    T *prev(T *t) { return link_of(t)->prev == head() ? nullptr : owner(link_of(t)->prev); }

    // `t` must be on no list through this link.
    void push_back(T *t) { ov_list_detail::insert_between(link_of(t), head()->prev, head()); }
    void push_front(T *t) { ov_list_detail::insert_between(link_of(t), head(), head()->next); }
    // Inserts `t` before `pos`, an element of this list.
    static void insert_before(T *pos, T *t)
    {
        ov_list_detail::insert_between(link_of(t), link_of(pos)->prev, link_of(pos));
    }
    // Unlinks `t`, which must be on this list, and clears its links.
    static void remove(T *t) { ov_list_detail::unlink(link_of(t)); }
    T *pop_front()
    {
        T *t = front();
        if (t)
            remove(t);
        return t;
    }
    T *pop_back()
    {
        T *t = back();
        if (t)
            remove(t);
        return t;
    }

    // Moves every element of `src`, in order, behind the last (before the
    // first) of this list; `src` is left empty.
    template <class Other>
    void splice_back(Other &src)
    {
        ov_list_detail::splice_between(src.head(), head()->prev, head());
    }
    template <class Other>
    void splice_front(Other &src)
    {
        ov_list_detail::splice_between(src.head(), head(), head()->next);
    }
    // Moves the elements from the first through `last` (an element of this
    // list), in order, to the empty list `dst`.
    template <class Other>
    void split_through(T *last, Other &dst)
    {
        ov_list_detail::split_through(head(), link_of(last), dst.head());
    }

    ov_link *head() { return static_cast<Self *>(this)->sentinel(); }
    const ov_link *head() const { return static_cast<const Self *>(this)->sentinel(); }

private:
    // The link member's place in T, from the member pointer. Only addresses
    // are formed in storage of T's size and alignment; no T is read.
    static std::ptrdiff_t link_offset()
    {
        alignas(T) static unsigned char probe[sizeof(T)];
        T *t = reinterpret_cast<T *>(probe);
        return reinterpret_cast<char *>(&(t->*Link)) - reinterpret_cast<char *>(t);
    }
};

// A list with its own sentinel. Zero-filled owners (records made with calloc)
// call init() before use; a constructed list is ready.
template <class T, ov_link T::*Link>
class ov_list : public ov_list_ops<T, Link, ov_list<T, Link>> {
public:
    ov_list() { init(); }
    ov_list(const ov_list &) = delete;
    ov_list &operator=(const ov_list &) = delete;
    void init() { ov_list_detail::init(&head_); }
    ov_link *sentinel() { return &head_; }
    const ov_link *sentinel() const { return &head_; }

private:
    ov_link head_;
};

// A list over a sentinel link kept elsewhere, which must outlive the ref.
template <class T, ov_link T::*Link>
class ov_list_ref : public ov_list_ops<T, Link, ov_list_ref<T, Link>> {
public:
    explicit ov_list_ref(ov_link *sentinel) : head_(sentinel) {}
    void init() { ov_list_detail::init(head_); }
    ov_link *sentinel() { return head_; }
    const ov_link *sentinel() const { return head_; }

private:
    ov_link *head_;
};
