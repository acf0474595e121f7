#pragma once

#include <util/OutOfRangeException.h>

#include <cstddef>
#include <utility>

namespace util {

/// A doubly linked list between a head and a tail sentinel, with its element count. Elements
/// are appended at the tail or put at the head; an Iterator walks from the head and can take
/// out the element it returned last. Not synchronised: the owner guards it.
template <class T>
class TypedLinkedList {
    struct Link {
        Link* previous = nullptr;
        Link* next = nullptr;
    };
    struct Node : Link {
        explicit Node(T element) : value(std::move(element)) {}
        T value;
    };

public:
    /// Walks the list from the head. next() past the last element and remove() without a
    /// current element (none returned yet, or it was removed already) throw
    /// util::OutOfRangeException "Out of range".
    class Iterator {
    public:
        bool hasNext() const noexcept { return m_position->next != &m_list->m_tail; }

        T& next()
        {
            if (!hasNext()) {
                UTIL_THROW(OutOfRangeException("Out of range"));
            }
            m_position = m_position->next;
            m_current = true;
            return static_cast<Node*>(m_position)->value;
        }

        /// Takes the element last returned by next() out of the list; the walk goes on with
        /// the element after it.
        void remove()
        {
            if (!m_current) {
                UTIL_THROW(OutOfRangeException("Out of range"));
            }
            Link* previous = m_position->previous;
            m_list->unlink(static_cast<Node*>(m_position));
            m_position = previous;
            m_current = false;
        }

    private:
        friend class TypedLinkedList;
        explicit Iterator(TypedLinkedList& list) : m_list(&list), m_position(&list.m_head) {}

        TypedLinkedList* m_list;
        Link* m_position;
        bool m_current = false;
    };

    TypedLinkedList() noexcept
    {
        m_head.next = &m_tail;
        m_tail.previous = &m_head;
    }
    ~TypedLinkedList() { clear(); }
    TypedLinkedList(const TypedLinkedList&) = delete;
    TypedLinkedList& operator=(const TypedLinkedList&) = delete;

    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }

    void pushBack(T element) { insertBefore(&m_tail, std::move(element)); }
    void pushFront(T element) { insertBefore(m_head.next, std::move(element)); }

    /// Takes out the first element equal to the given one; false when there is none.
    bool remove(const T& element)
    {
        for (Link* link = m_head.next; link != &m_tail; link = link->next) {
            if (static_cast<Node*>(link)->value == element) {
                unlink(static_cast<Node*>(link));
                return true;
            }
        }
        return false;
    }

    void clear() noexcept
    {
        Link* link = m_head.next;
        while (link != &m_tail) {
            Link* next = link->next;
            delete static_cast<Node*>(link);
            link = next;
        }
        m_head.next = &m_tail;
        m_tail.previous = &m_head;
        m_size = 0;
    }

    Iterator iterator() noexcept { return Iterator(*this); }

    /// Calls the function with every element, head first.
    template <class F>
    void forEach(F&& function) const
    {
        for (const Link* link = m_head.next; link != &m_tail; link = link->next) {
            function(static_cast<const Node*>(link)->value);
        }
    }

private:
    void insertBefore(Link* position, T element)
    {
        auto* node = new Node(std::move(element));
        node->previous = position->previous;
        node->next = position;
        position->previous->next = node;
        position->previous = node;
        ++m_size;
    }

    void unlink(Node* node) noexcept
    {
        node->previous->next = node->next;
        node->next->previous = node->previous;
        delete node;
        --m_size;
    }

    Link m_head;
    Link m_tail;
    std::size_t m_size = 0;
};

} // namespace util
