#pragma once

#include <util/sto/distribution/Entry.h>

namespace util::sto::distribution {

/// A stage between producers and outputs: a queue, a writer, a fan-out to several nodes.
class Node {
public:
    virtual ~Node();

    /// Takes one entry; the node copies what it keeps. Returns 0.
    virtual int handle(const Entry& entry) = 0;

protected:
    Node() = default;
    Node(const Node&) = default;
    Node& operator=(const Node&) = default;
};

} // namespace util::sto::distribution
