#pragma once

#include <exception>
#include <string>

namespace agent::config {

/// A failure of the structured configuration: a missing path, node, value or child, a bad
/// handle. Thrown through boost::throw_exception, so that the throwing function, file and line
/// travel with it; catch it as ConfigException or std::exception.
class ConfigException : public std::exception {
public:
    explicit ConfigException(std::string message) : m_message(std::move(message)) {}
    ~ConfigException() override;

    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

} // namespace agent::config

#include <boost/throw_exception.hpp>

/// Throws agent::config::ConfigException with the text and the location of the macro's use.
#define AGENT_CONFIG_THROW(text) BOOST_THROW_EXCEPTION(::agent::config::ConfigException(text))
