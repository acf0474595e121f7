#pragma once

// Splitting URLs into their parts without copying. Every text in the records below is a view
// into the caller's URL, which must outlive them. Nothing is decoded or validated: a part that
// is absent is an empty view positioned where it would have started.

#include <string_view>

namespace util {

/// The user information of an authority ("user:password").
struct UrlUserInfo {
    std::string_view text;
    std::string_view user;
    std::string_view password;
    /// Whether a ':' separated user and password.
    bool hasPassword = false;
};

/// The host and port of an authority ("host:port", "[v6]:port").
struct UrlHostAndPort {
    std::string_view text;
    /// A bracketed IPv6 host keeps its brackets.
    std::string_view host;
    std::string_view port;
    bool hasPort = false;
};

/// The authority of a URL: the text between "//" and the first '/', '?' or '#'.
struct UrlAuthority {
    std::string_view text;
    UrlUserInfo userInfo;
    /// Whether an '@' separated user information and host.
    bool hasUserInfo = false;
    UrlHostAndPort hostAndPort;
};

struct UrlParts {
    std::string_view url;
    /// Without its ':'; empty when the URL has none.
    std::string_view scheme;
    UrlAuthority authority;
    bool hasAuthority = false;
    std::string_view path;
    /// Without the '?'.
    std::string_view query;
    bool hasQuery = false;
    /// Without the '#'.
    std::string_view fragment;
    bool hasFragment = false;
};

/// Splits an authority text. The user information ends at the last '@': an '@' cannot stand
/// unencoded in a host, but users do write it unencoded in passwords, and cutting at the first
/// one would move the rest of such a password into the host, which is reported unmasked.
UrlAuthority splitUrlAuthority(std::string_view authority) noexcept;

/// Splits a URL (absolute or relative) into scheme, authority, path, query and fragment.
UrlParts splitUrl(std::string_view url) noexcept;

} // namespace util
