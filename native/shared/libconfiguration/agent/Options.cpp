#include <agent/Options.h>

#include <util/CaseFolding.h>

namespace agent {

Option& Options::add0(std::unique_ptr<Option> added)
{
    UTIL_REQUIRE_ARGUMENT(added != nullptr);
    const Option& option = *added;
    UTIL_ASSERT_MSG(m_targetIndex.count(option.m_target) == 0, "option targets must be unique");
    std::vector<std::string_view> entered;
    try {
        for (const std::string_view name : option.m_names) {
            UTIL_ASSERT_MSG(m_nameIndex.count(name) == 0, "option names must be unique");
            m_nameIndex.emplace(name, added.get());
            entered.push_back(name);
        }
        m_targetIndex.insert(option.m_target);
        m_options.push_back(std::move(added));
    } catch (...) {
        // A refused option leaves the table as it was.
        for (const std::string_view name : entered) {
            m_nameIndex.erase(name);
        }
        m_targetIndex.erase(option.m_target);
        throw;
    }
    return *m_options.back();
}

Option* Options::find(std::string_view name) const
{
    const auto it = m_nameIndex.find(util::toLowerAscii(name.data(), name.size()));
    return it == m_nameIndex.end() ? nullptr : it->second;
}

} // namespace agent
