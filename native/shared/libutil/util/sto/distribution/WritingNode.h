#pragma once

#include <util/SpinLock.h>
#include <util/sto/distribution/Node.h>

#include <memory>

namespace util::sto {
class Writer;
} // namespace util::sto

namespace util::sto::distribution {

/// The end of a route: writes each event it is handed into its writer, one at a time under its
/// spin lock (writers are not thread-safe). Events that are not util::sto::RecordedEvent are
/// ignored. A std::exception from the writer loses that event only; anything else passes on.
/// The node shares the writer, so a writer lives as long as any route can still reach it.
class WritingNode final : public Node {
public:
    /// Null throws util::IllegalArgumentException.
    explicit WritingNode(std::shared_ptr<Writer> writer);
    ~WritingNode() override;

    WritingNode(const WritingNode&) = delete;
    WritingNode& operator=(const WritingNode&) = delete;

    int handle(const Entry& entry) override;

    Writer& getWriter() const noexcept { return *m_writer; }

private:
    SpinLock m_lock;
    std::shared_ptr<Writer> m_writer;
};

} // namespace util::sto::distribution
