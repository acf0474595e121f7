#pragma once

#include <agent/supportalert/ISupportAlertManager.h>

#include <boost/noncopyable.hpp>

#include <string>

namespace agent::supportalert {

/// The names already reported, as the memory-dump scan sees them.
class SupportAlertSetInterface {
public:
    virtual void insert(const std::string& name) = 0;
    virtual bool contains(const std::string& name) = 0;
    virtual ~SupportAlertSetInterface() = default;

protected:
    SupportAlertSetInterface() = default;
    SupportAlertSetInterface(const SupportAlertSetInterface&) = default;
    SupportAlertSetInterface& operator=(const SupportAlertSetInterface&) = default;
};

/// The names of a support alert manager.
class SupportAlertSet : public SupportAlertSetInterface, private boost::noncopyable {
public:
    explicit SupportAlertSet(ISupportAlertManager& manager) noexcept : m_manager(&manager) {}

    void insert(const std::string& name) override { m_manager->addArtifact(name); }
    bool contains(const std::string& name) override { return m_manager->containsArtifact(name); }

private:
    ISupportAlertManager* m_manager;
};

} // namespace agent::supportalert
