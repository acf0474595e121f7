#pragma once

#include <ostream>
#include <string>

namespace agent::supportalert {

/// Writes one summary block of a support alert.
class ArtifactSummaryWriter {
public:
    virtual ~ArtifactSummaryWriter() = default;
    virtual void write(std::ostream& out) = 0;

protected:
    ArtifactSummaryWriter() = default;
    ArtifactSummaryWriter(const ArtifactSummaryWriter&) = default;
    ArtifactSummaryWriter& operator=(const ArtifactSummaryWriter&) = default;
};

/// A block that is one text, written unchanged.
class TrivialSummaryWriter : public ArtifactSummaryWriter {
public:
    explicit TrivialSummaryWriter(std::string text) : m_text(std::move(text)) {}
    void write(std::ostream& out) override { out << m_text; }

private:
    std::string m_text;
};

} // namespace agent::supportalert
