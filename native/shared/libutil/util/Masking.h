#pragma once

// Hides credentials in texts before they reach a log: every secret part becomes "<hidden>"
// (or, for texts handed on whole, stars of the same length).
// Plain text in, plain text out; nothing here knows the log. All functions may throw
// std::bad_alloc and change nothing but the strings they are given.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace util {

/// The URL with its user information (everything before the last '@') replaced by "<hidden>".
/// With keepScheme, a leading scheme ("http:") and the "//" after it stay. A text without '@',
/// or whose only '@' is its first character, comes back unchanged.
std::string maskUrlCredentials(std::string_view text, bool keepScheme);

/// The text with the value after every "password" key hidden, whatever the key's case.
std::string maskPasswords(std::string text);

/// Hides, in place, the value after every occurrence of the key (compared without regard to
/// ASCII case); this is the one rule behind every key-based mask. After the key may stand the
/// key's own closing quote; then '=' or ':' with or without white space (line breaks too)
/// around it, or white space alone; an unquoted key followed directly by any other character
/// takes that character as its separator. A value in quotes ('"' or '\'', also escaped as in
/// JSON kept inside a JSON string) is one value up to its closing quote, escapes and blanks
/// included: its content is hidden and the quotes stay; an unclosed quote hides the rest of
/// the text. An array or object ('[' or '{') is one value up to its closing bracket, whatever
/// it holds. After a quoted key (JSON) any other value runs up to the next ',', '}' or ']' or
/// the end of its line; after an unquoted key any value but a quoted one runs to the end of its
/// line or the next '&' or ';', blanks and commas included, since they may belong to the
/// secret. Blanks at a value's end stay. Empty values, and a blank right after a key's
/// one-character separator, are left alone.
void maskAfterKey(std::string& text, const char* key, std::size_t keyLength);

/// Stars out, in place, the value after every occurrence of the key, found by the rule of
/// maskAfterKey, except that a key running on into a longer name (letters, digits, '_', '-',
/// '.') separates from its value only after that name. The text keeps its length: a value of
/// up to 5 characters becomes all '*', one of 6 or 7 keeps its first and last character, a
/// longer one its first two and last two. For texts handed on whole, such as the files of a
/// support archive, where the shape of a value helps and its length is no secret.
void starAfterKey(std::string& text, std::string_view key);

/// starAfterKey for every name containing "password", "secret", "token" or "proxy", any case.
void starSecretValues(std::string& text);

/// Turns every item "NAME=value" whose NAME is one of the keys into "NAME=<hidden>". NAME is
/// compared exactly; for a key "ZQ_X" the alternative environment name "ZEMBO_X", which the
/// environment lookup accepts for the same setting, is hidden as well.
void maskSecretArguments(std::vector<std::string>& items, const std::string_view* keys,
                         std::size_t keyCount);

/// The text with the value of every "tenanttoken", "tenant_token" or "tenant-token" key (any
/// case, also inside a longer name such as an environment variable), of "Api-Token" and of an
/// "Authorization" header hidden by the rule of maskAfterKey.
std::string maskTenantToken(std::string_view text);

/// True when a setting's name speaks of a secret: it contains "token", "password", "secret"
/// or "key", whatever the case. Values of such settings are never logged.
bool isSecretSettingName(std::string_view name);

/// True when an environment variable's name speaks of a secret: it contains "token", "secret",
/// "passw", "key", "credential" or "auth", whatever the case.
bool isSecretEnvironmentName(std::string_view name);

/// The text (a command line, a report line) with secrets hidden; the one rule for every text
/// that shows a command line. The value after every "password", "passwd", "pwd", "token",
/// "secret", "key" or "authorization" (any case, also inside a longer word such as
/// "--db-password" or "Proxy-Authorization") by the rule of maskAfterKey; the value after
/// "cookie" by that rule too, except that an unquoted one runs to the end of its line, ';'
/// included ("Cookie: a=1; b=2" becomes "Cookie: <hidden>"); and the user information of every
/// URL ("scheme://user:pass@host" becomes "scheme://<hidden>@host").
std::string maskPasswordValues(std::string_view text);

/// True when a command-line option's name, without its leading dashes, is or ends in a secret
/// key: password, passwd, pwd, passphrase, secret, token, bearer, auth, authorization, api-key,
/// apikey, cookie, credential, private-key (plurals too), or ends in "-key"/"_key"/".key" or
/// "-pass" (also alone as "key" and "pass"). Case, '-', '_' and '.' do not matter between the
/// words: "--aws-secret-access-key", "--DB_PASSWORD", "-Dssl.keyStorePassword" are secret;
/// "--keyboard", "--port", "--bypass", "--monkey" are not.
bool isSecretArgumentName(std::string_view name);

/// Hides the secrets of a command line in place, the program's name first and every argument
/// with its predecessor in view (one argument may name a secret that the next one holds):
/// - after an option whose name is secret (isSecretArgumentName; "--password X", "--token X",
///   "--cookie sid=…") the next argument becomes "<hidden>", unless it is itself a long option
///   ("--password --verbose": no value was given);
/// - after "-u" or "--user" the part of the next argument after its first ':' is hidden (the
///   "user:password" form of HTTP clients); a bare user name stays;
/// - after a lone "-p" the next argument is hidden unless it is a port number (up to five
///   digits) or an option: "-p" is the password flag of database clients and of many scripts'
///   own parsers, but a port elsewhere, and "-p 8080" stays readable;
/// - the attached form "-pX" is hidden as "-p<hidden>" only where the program (the last part of
///   argument 0) takes its password so: the mysql and mariadb clients and sshpass ("-p"),
///   redis-cli and its kin ("-a", which also hides a separate next argument); elsewhere such a
///   word is as likely a group of single-letter flags;
/// - inside one argument: "NAME=VALUE" and "NAME: VALUE" (a header) hide VALUE when NAME is
///   secret, and are masked again in VALUE otherwise ("--header=Cookie: a=1; b=2"); URL user
///   information is hidden everywhere; a text with quotes, braces, '=' or ':' in it also passes
///   through maskPasswordValues (JSON, query strings). Plain words and options stay as they are.
void maskCommandLine(std::vector<std::string>& arguments);

/// One argument masked on its own by the in-argument part of maskCommandLine (for a text that
/// shows one argument of a line already masked as a whole).
std::string maskCommandLineArgument(std::string_view argument);

/// maskCommandLine for a command line joined by blanks, where a blank inside an argument stands
/// escaped as "\ " (the form of the process-group items). A line from another writer may not
/// escape them: a secret header's name alone ("Authorization:") hides the rest of the line, and
/// a text holding quotes (quoted as a shell would) cannot be split back into its arguments, so
/// it also passes through maskPasswordValues as one line.
std::string maskJoinedCommandLine(std::string_view joined);

/// The text (settings as JSON, "key: value" or "key=value") with the value after every key
/// that isSecretSettingName would call secret hidden by the rule of maskAfterKey.
std::string maskSecretSettings(std::string_view text);

/// The URL (or request target) with the value of every query item hidden: in the text between
/// the first '?' and the next '#' (a '?' in the fragment starts none), items are separated by '&'
/// or ';', and "name=value" becomes "name=<hidden>", an item without '=' ("?secret") "<hidden>".
/// Names, empty values, empty items and the fragment stay.
std::string maskQueryValues(std::string_view url);

} // namespace util
