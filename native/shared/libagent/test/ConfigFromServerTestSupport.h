#pragma once

// Doubles for the tests of the server configuration store.

#include <agent/supportalert/ISupportAlertBuilderFactory.h>

#include <memory>
#include <string>
#include <vector>

namespace configfromserversupport {

/// Counts the support alerts asked for (by name) and builds none: the sender then only logs.
class CountingAlertFactory : public agent::supportalert::ISupportAlertBuilderFactory {
public:
    std::unique_ptr<agent::supportalert::SupportAlertBuilder>
    create(const std::string& name) override
    {
        names.push_back(name);
        return nullptr;
    }
    std::vector<std::string> names;
};

} // namespace configfromserversupport
