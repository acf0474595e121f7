#pragma once

#include <util/sto/serialization/WriteTarget.h>

#include <fstream>
#include <string>

namespace util::sto::serialization {

/// A local file, truncated when opened. A file that cannot be opened leaves the target closed.
class FileTarget final : public WriteTarget {
public:
    explicit FileTarget(std::string path);

    void open(int mode) override;
    void close() override;
    bool isOpen() const override;
    std::ostream& stream() override;

    const std::string& getPath() const noexcept { return m_path; }

private:
    std::string m_path;
    std::ofstream m_stream;
};

} // namespace util::sto::serialization
