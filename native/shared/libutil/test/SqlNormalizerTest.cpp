/*
 * Feeds SQL statements to the normalizer and compares the text it writes, in which literals and
 * secrets become [L], and the command keyword it reports. Most tests are tables run by expectAll,
 * which sends the rows in order through one Normalizer and checks both outputs after each row. The
 * remaining normalizer tests call it directly to pin down the length bound, null input and reuse
 * of the output buffer. The tokenizer tests go one level lower and look at the token types, before
 * and after qualified names are merged.
 */
#include <util/normalizer/sql/Normalizer.h>
#include <util/normalizer/sql/TokenPasses.h>
#include <util/normalizer/sql/Tokenizer.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using util::normalizer::sql::Normalizer;
using util::normalizer::sql::Token;
using util::normalizer::sql::TokenType;

namespace {

// Longer than any output expected in the tables, so truncation plays no part there;
// OutputIsCutAtMaxLength passes its own small bounds.
constexpr std::size_t kLarge = 4096;
// Stands for "command not written". The normalizer leaves the command string alone when it finds
// no command keyword, so this value has to survive the call.
const std::string kNoCommand = "<none>";

struct Result {
    std::string text;
    std::string command;
};

Result normalize(Normalizer& n, const std::string& sql, std::size_t maxLength = kLarge,
                 bool jsonLiterals = false)
{
    // Both outputs start with marker text. A normalizer that appended to the text, or returned
    // early without clearing it, would leave "stale output" behind and fail the comparison.
    Result r{"stale output", kNoCommand};
    n.normalize(sql.c_str(), maxLength, jsonLiterals, r.text, &r.command);
    return r;
}

struct Case {
    std::string sql;
    std::string normalized;
    // A row that omits the third field expects the command string to stay untouched, which is not
    // the same as expecting an empty one.
    std::string command = kNoCommand;
};

void expectAll(const std::vector<Case>& cases, bool jsonLiterals = false)
{
    Normalizer n; // one instance for all: nothing may leak from one statement to the next
    for (const Case& c : cases) {
        const Result r = normalize(n, c.sql, kLarge, jsonLiterals);
        EXPECT_EQ(r.text, c.normalized) << c.sql;
        EXPECT_EQ(r.command, c.command) << c.sql;
    }
}

// Stops after tokenize, without mergeQualifiedNames, so a dotted name still shows up as separate
// tokens. The JSON tokens are required by the call but dropped here.
std::vector<TokenType> types(const std::string& sql, bool jsonLiterals = false)
{
    std::vector<Token> tokens;
    util::JsonNormalizer::TokenVector jsonTokens;
    util::normalizer::sql::tokenize(sql, jsonLiterals, tokens, jsonTokens);
    std::vector<TokenType> result;
    for (const Token& t : tokens) {
        result.push_back(t.type);
    }
    return result;
}

} // namespace

TEST(SqlNormalizerTest, LiteralsInValuePositions)
{
    // Position decides, not the literal itself: 42 after "=" becomes [L], while 10 after LIMIT
    // stays. Parentheses alone do not settle it either: MOD(x, 2) loses its number, VARCHAR(20)
    // and TOP(10) keep theirs. A sign belongs to the literal, so -3 gives [L] and not -[L]. In
    // @p__linq__0 the digits go with the name, so parameters that differ just in their number
    // produce the same text.
    expectAll({
        {"SELECT * FROM users WHERE id = 42 AND name = 'bob'",
         "SELECT * FROM users WHERE id = [L] AND name = [L]", "SELECT"},
        {"INSERT INTO t (a, b) VALUES (1, 'x')", "INSERT INTO t (a, b) VALUES ([L], [L])",
         "INSERT"},
        {"INSERT INTO t SELECT 'x', 1 FROM s WHERE a = 'y'",
         "INSERT INTO t SELECT [L], [L] FROM s WHERE a = [L]", "INSERT"},
        {"UPDATE t SET a = 5, b = 'x' WHERE id = 3", "UPDATE t SET a = [L], b = [L] WHERE id = [L]",
         "UPDATE"},
        {"SELECT name FROM t ORDER BY 2 LIMIT 10", "SELECT name FROM t ORDER BY 2 LIMIT 10",
         "SELECT"},
        {"SELECT 1", "SELECT 1", "SELECT"},
        {"SELECT 'a' FROM t", "SELECT 'a' FROM t", "SELECT"},
        {"SELECT CAST(x AS VARCHAR(20)) FROM t WHERE y = 1",
         "SELECT CAST(x AS VARCHAR(20)) FROM t WHERE y = [L]", "SELECT"},
        {"SELECT MOD(x, 2) FROM t", "SELECT MOD(x, [L]) FROM t", "SELECT"},
        {"SELECT TOP(10) a FROM t WHERE b = 2", "SELECT TOP(10) a FROM t WHERE b = [L]", "SELECT"},
        {"EXEC proc 1, 'a'", "EXEC proc [L], [L]", "EXEC"},
        {"execute proc 1", "execute proc [L]", "execute"}, // the command as written
        {"select * from t where a = -3 and b = .5 and c = 1.5e-3 and d = 0x1F and e = +7",
         "select * from t where a = [L] and b = [L] and c = [L] and d = [L] and e = [L]", "select"},
        // "1ex" is no number: the digit stays a byte of its own, "ex" a word.
        {"SELECT * FROM t WHERE a = 1ex", "SELECT * FROM t WHERE a = 1ex", "SELECT"},
        {"SELECT * FROM t WHERE x = @p__linq__0", "SELECT * FROM t WHERE x = @[P_LINQ]", "SELECT"},
        {"SELECT * FROM t WHERE a LIKE '%'", "SELECT * FROM t WHERE a LIKE '%'", "SELECT"},
        {"SELECT * FROM t WHERE a LIKE '_' OR b LIKE 'x'",
         "SELECT * FROM t WHERE a LIKE '_' OR b LIKE [L]", "SELECT"},
        {R"(SELECT "s"."t".a FROM "s"."t" WHERE a = "v")",
         R"(SELECT "s"."t".a FROM "s"."t" WHERE a = [L])", "SELECT"},
        // BY and LIMIT end the value positions of a WHERE clause.
        {"SELECT * FROM t WHERE a = 1 ORDER BY 2", "SELECT * FROM t WHERE a = [L] ORDER BY 2",
         "SELECT"},
        {"SELECT * FROM t WHERE a = 1 LIMIT 10", "SELECT * FROM t WHERE a = [L] LIMIT 10",
         "SELECT"},
        // Values after KEYS are literals, quoted or numbers.
        {"SELECT * FROM b USE KEYS 'k1'", "SELECT * FROM b USE KEYS [L]", "SELECT"},
        {"SELECT * FROM b USE KEYS [1, 2]", "SELECT * FROM b USE KEYS [[L], [L]]", "SELECT"},
        // INSERT ... SELECT hides single-quoted texts only: double-quoted ones are names.
        {R"(INSERT INTO t SELECT 'x', "b" FROM s)", R"(INSERT INTO t SELECT [L], "b" FROM s)",
         "INSERT"},
        // A SELECT inside parentheses is no INSERT ... SELECT: what follows them keeps its
        // numbers.
        {"INSERT INTO t (SELECT a, 'x' FROM s) RETURNING 2",
         "INSERT INTO t (SELECT a, [L] FROM s) RETURNING 2", "INSERT"},
        {"WHERE a = 'x'", "WHERE a = [L]"}, // no command keyword: command untouched
        {"BATCH 5", "BATCH 5"},
    });
}

TEST(SqlNormalizerTest, QuotesAndEscapes)
{
    // The trailing "b = 1" is the probe in these rows. It turns into "b = [L]" if the scanner left
    // the first literal at the right quote. Were the backslash in ESCAPE '\' taken as escaping the
    // quote, the literal would run on and swallow " AND b = 1". A doubled quote gives one [L], not
    // two.
    expectAll({
        // A backslash escapes the quote: the rest of the text is not inside the literal.
        {R"(SELECT * FROM t WHERE a = 'it\'s' AND b = 1)",
         "SELECT * FROM t WHERE a = [L] AND b = [L]", "SELECT"},
        {"SELECT * FROM t WHERE a = 'it''s' AND b = 1", "SELECT * FROM t WHERE a = [L] AND b = [L]",
         "SELECT"},
        // ... except after ESCAPE, where the backslash is the escape character itself.
        {R"(SELECT * FROM t WHERE a LIKE 'x!%' ESCAPE '\' AND b = 1)",
         "SELECT * FROM t WHERE a LIKE [L] ESCAPE [L] AND b = [L]", "SELECT"},
        {R"(SELECT * FROM t WHERE a LIKE 'x' ESCAPE'\' AND b = 1)",
         "SELECT * FROM t WHERE a LIKE [L] ESCAPE[L] AND b = [L]", "SELECT"},
        // An unterminated literal runs to the end.
        {"SELECT * FROM t WHERE a = 'open AND b = 1", "SELECT * FROM t WHERE a = [L]", "SELECT"},
        {"SELECT * FROM t WHERE a = '", "SELECT * FROM t WHERE a = [L]", "SELECT"},
    });
}

TEST(SqlNormalizerTest, InListsFold)
{
    // Folding starts at three placeholders, so lists of three and four end up with identical text
    // while a list of two is kept. The first two entries keep their own spacing and the inserted
    // "..., ?" has a fixed blank, hence "(?,?,..., ?)". In "((?), ?, ?, ?)" the inner parenthesis
    // already ended the list, so the three placeholders after it do not fold.
    expectAll({
        {"SELECT * FROM t WHERE id IN (?, ?, ?, ?)", "SELECT * FROM t WHERE id IN (?, ?, ..., ?)",
         "SELECT"},
        {"SELECT * FROM t WHERE id IN (?, ?, ?)", "SELECT * FROM t WHERE id IN (?, ?, ..., ?)",
         "SELECT"},
        {"SELECT * FROM t WHERE id IN (?, ?)", "SELECT * FROM t WHERE id IN (?, ?)", "SELECT"},
        {"SELECT * FROM t WHERE id in (?,?,?,?,?,?) AND x = ?",
         "SELECT * FROM t WHERE id in (?,?,..., ?) AND x = ?", "SELECT"},
        // Every closing parenthesis ends a list: later parentheses are no IN list.
        {"SELECT * FROM t WHERE a IN (?, ?) AND f(?, ?, ?) = 1",
         "SELECT * FROM t WHERE a IN (?, ?) AND f(?, ?, ?) = [L]", "SELECT"},
        {"SELECT * FROM t WHERE a IN ((?), ?, ?, ?)", "SELECT * FROM t WHERE a IN ((?), ?, ?, ?)",
         "SELECT"},
    });
}

TEST(SqlNormalizerTest, AccountStatementsKeepTheirFirstWords)
{
    // Whatever follows the kept words collapses into a single [L], including names and the "=" of
    // SET PASSWORD. The [L] is written even if nothing follows, as in "CREATE USER". CONNECT keeps
    // its second word when that is TO; in "CONNECT db" the name is hidden. The XA rows differ: the
    // rest is dropped without an [L] and no command is reported. ALTER TABLE shows that the first
    // word alone does not make an account statement.
    expectAll({
        {"GRANT SELECT ON t TO bob", "GRANT [L]", "GRANT"},
        {"ALTER USER bob IDENTIFIED BY 'secret'", "ALTER USER [L]", "ALTER"},
        {"CREATE ROLE admin", "CREATE ROLE [L]", "CREATE"},
        {"create\tlogin sa WITH PASSWORD = 'pw'", "create login [L]", "create"},
        {"SET PASSWORD = 'secret'", "SET PASSWORD [L]", "SET"},
        {"SET ROLE admin", "SET ROLE [L]", "SET"},
        {"CONNECT TO db USER u USING 'pw'", "CONNECT TO [L]", "CONNECT"},
        {"CONNECT db", "CONNECT [L]", "CONNECT"},
        // Three tokens are enough for the first-and-third form.
        {"CONNECT TO", "CONNECT TO [L]", "CONNECT"},
        {"CREATE USER", "CREATE USER [L]", "CREATE"},
        {"XA START 'abc'", "XA START"},
        {"XA COMMIT", "XA COMMIT"},
        {"ALTER TABLE t ADD c INT", "ALTER TABLE t ADD c INT", "ALTER"},
    });
}

// Outside the account statements a text right after PASSWORD is a secret too, whatever
// stands between them and however the statement ends.
TEST(SqlNormalizerTest, TextsAfterPasswordAreHidden)
{
    // Double quotes do not protect the text here, although elsewhere they can mark a name that is
    // kept. In "IDENTIFIED BY password" the word itself stays and the text behind it is hidden.
    expectAll({
        {"OPEN MASTER KEY DECRYPTION BY PASSWORD 'secret'",
         "OPEN MASTER KEY DECRYPTION BY PASSWORD [L]"},
        {R"(CREATE DATABASE LINK l CONNECT TO u IDENTIFIED BY password "secret")",
         "CREATE DATABASE LINK l CONNECT TO u IDENTIFIED BY password [L]", "CREATE"},
        {"OPEN MASTER KEY DECRYPTION BY PASSWORD /* pw */ 'secret'",
         "OPEN MASTER KEY DECRYPTION BY PASSWORD [L]"},
        {"OPEN MASTER KEY DECRYPTION BY PASSWORD 'secr",
         "OPEN MASTER KEY DECRYPTION BY PASSWORD [L]"},
        {"ALTER TABLE t ENCRYPTION PASSWORD 'it''s' , c = 'x'",
         "ALTER TABLE t ENCRYPTION PASSWORD [L] , c = [L]", "ALTER"},
        // A number is a password too.
        {"OPEN MASTER KEY DECRYPTION BY PASSWORD 1234",
         "OPEN MASTER KEY DECRYPTION BY PASSWORD [L]"},
    });
}

// "IDENTIFIED BY" outside the account statements: what follows is a password, bare, quoted or
// a number; statements without it keep their words.
TEST(SqlNormalizerTest, PasswordsAfterIdentifiedByAreHidden)
{
    // One token is hidden, not the rest of the statement: USING 'db' stays readable after the
    // password. VALUES is kept and the hash behind it is hidden instead. Other words may stand
    // between IDENTIFIED and BY, as in "WITH plugin". The last row checks that the first BY uses
    // up the effect of IDENTIFIED, because otherwise the "a" of the later ORDER BY would be
    // replaced.
    expectAll({
        {"CREATE DATABASE LINK l CONNECT TO u IDENTIFIED BY tiger USING 'db'",
         "CREATE DATABASE LINK l CONNECT TO u IDENTIFIED BY [L] USING 'db'", "CREATE"},
        {R"(CREATE DATABASE LINK l CONNECT TO u IDENTIFIED BY "tiger" USING 'db')",
         "CREATE DATABASE LINK l CONNECT TO u IDENTIFIED BY [L] USING 'db'", "CREATE"},
        {"create database link l connect to u identified   by /* c */ 1234",
         "create database link l connect to u identified by [L]", "create"},
        {"CREATE DATABASE LINK l CONNECT TO u IDENTIFIED BY VALUES 'hash'",
         "CREATE DATABASE LINK l CONNECT TO u IDENTIFIED BY VALUES [L]", "CREATE"},
        {"CREATE SERVER s IDENTIFIED WITH plugin BY 'pw'",
         "CREATE SERVER s IDENTIFIED WITH plugin BY [L]", "CREATE"},
        // BY without IDENTIFIED, and a later BY after the password, keep their words.
        {"SELECT a FROM t ORDER BY a", "SELECT a FROM t ORDER BY a", "SELECT"},
        {"CREATE DATABASE LINK l CONNECT TO u IDENTIFIED BY tiger; SELECT a FROM t ORDER BY a",
         "CREATE DATABASE LINK l CONNECT TO u IDENTIFIED BY [L]; SELECT a FROM t ORDER BY a",
         "CREATE"},
    });
}

TEST(SqlNormalizerTest, CommentsAndBlanks)
{
    expectAll({
        {"/* c */ SELECT 1 -- x", "SELECT 1", "SELECT"},
        {"SELECT a /* one */ /* two */\n\tFROM t", "SELECT a FROM t", "SELECT"},
        {"SELECT a -- to the line end\nFROM t", "SELECT a FROM t", "SELECT"},
        {"  -- only a comment", "  -- only a comment"},
        {"/* open", "/* open"},
        {"/*/ SELECT 1", "/*/ SELECT 1"}, // the star of "/*" does not close it
        {"   \t\n ", ""},
        {"", ""},
    });
}

TEST(SqlNormalizerTest, JsonLiterals)
{
    // With the flag on, the keys of the outermost object stay and each value becomes one [L]
    // however deep it is: {"c": 2} under "b" is not descended into. Blanks inside the object are
    // dropped. An object cut off by the end of the text gets its closing brace, so {"a": 1 is
    // written as {"a":[L]}.
    expectAll(
        {
            {R"(SELECT * FROM t WHERE c = {"a": 1, "b": [1, 2]})",
             R"(SELECT * FROM t WHERE c = {"a":[L],"b":[L]})", "SELECT"},
            {R"(SELECT JSON '{"a": 1, "b": {"c": 2}}')", R"(SELECT JSON '{"a":[L],"b":[L]}')",
             "SELECT"},
            {R"(SELECT JSON '[1, 2]')", R"(SELECT JSON '[L]')", "SELECT"},
            {R"(SELECT JSON '{{')", R"(SELECT JSON '[L]')", "SELECT"}, // invalid JSON
            {R"(SELECT * FROM t WHERE c = {"a": 1)", R"(SELECT * FROM t WHERE c = {"a":[L]})",
             "SELECT"},
            // "{{" is no object; the second brace opens one that the text leaves open.
            {"SELECT * FROM t WHERE c = {{", "SELECT * FROM t WHERE c = {{}", "SELECT"},
        },
        true);
    // With the flag off, braces and brackets are plain characters. In a value position the keys
    // are double-quoted texts and get replaced like the numbers, while a quoted text after JSON
    // stays whole.
    expectAll({
        {R"(SELECT * FROM t WHERE c = {"a": 1, "b": [1, 2]})",
         R"(SELECT * FROM t WHERE c = {[L]: [L], [L]: [[L], [L]]})", "SELECT"},
        {R"(SELECT JSON '{"a": 1}')", R"(SELECT JSON '{"a": 1}')", "SELECT"},
    });
}

TEST(SqlNormalizerTest, OutputIsCutAtMaxLength)
{
    Normalizer n;
    EXPECT_EQ(normalize(n, "SELECT * FROM t", 10).text, "SELECT * F");
    EXPECT_EQ(normalize(n, "SELECT * FROM t", 0).text, "");
    // The bound applies to the output, not the input: the statement has 11 bytes and would fit
    // into 12, but its normalized form "WHERE a = [L]" has 13 and loses the last one. A marker can
    // thus be cut in the middle.
    EXPECT_EQ(normalize(n, "WHERE a = 1", 12).text, "WHERE a = [L");
    // The comment-only text that is passed through unchanged obeys the bound as well.
    EXPECT_EQ(normalize(n, "  -- comment", 5).text, "  -- ");
    EXPECT_EQ(normalize(n, "GRANT ALL ON t TO u", 7).text, "GRANT [");
    // A JSON literal is written through the same bound.
    EXPECT_EQ(normalize(n, R"(WHERE c = {"abc": 1, "d": 2})", 18, true).text,
              R"(WHERE c = {"abc":[)");
    // The command is reported even when the output has no room for it.
    EXPECT_EQ(normalize(n, "SELECT 1", 0).command, "SELECT");
}

TEST(SqlNormalizerTest, NullTextAndOptionalCommand)
{
    Normalizer n;
    std::string out = "stale";
    // A null statement has to clear the output rather than leave "stale" in it. The command
    // argument is omitted, and the call after this one shows that the same Normalizer still works.
    n.normalize(nullptr, 100, false, out);
    EXPECT_EQ(out, "");
    n.normalize("SELECT * FROM t WHERE a = 1", 100, false, out);
    EXPECT_EQ(out, "SELECT * FROM t WHERE a = [L]");
}

TEST(SqlNormalizerTest, ReusesItsStorage)
{
    Normalizer n;
    std::string out;
    std::string longStatement = "SELECT * FROM t WHERE a IN (";
    // Puts a comma after each of the 500 numbers, so the closing "1)" completes a list of 501
    // values with no dangling comma.
    for (int i = 0; i < 500; ++i) {
        longStatement += std::to_string(i) + ", ";
    }
    longStatement += "1)";
    n.normalize(longStatement.c_str(), 8192, false, out);
    // Taken after the first long statement has grown the string. The short statement in between
    // must not make it give up that memory, and building the result in a fresh string and moving
    // it in would change the address.
    const char* buffer = out.data();
    n.normalize("SELECT 1", 8192, false, out);
    n.normalize(longStatement.c_str(), 8192, false, out);
    EXPECT_EQ(out.data(), buffer); // the output keeps its allocation
}

TEST(SqlNormalizerTokenizerTest, TokenKinds)
{
    using T = TokenType;
    // ":=" and "=>" are single operators, while a colon on its own has its own type, as the next
    // line shows.
    EXPECT_EQ(types("a:=1"), (std::vector<T>{T::Word, T::Operator, T::Number}));
    EXPECT_EQ(types("x=>y:z"), (std::vector<T>{T::Word, T::Operator, T::Word, T::Colon, T::Word}));
    // An exponent without digits spoils the number, so "1e" splits into a stray digit and the word
    // "e"; a trailing dot, as in "2.", still belongs to the number.
    EXPECT_EQ(types("1e 2."), (std::vector<T>{T::Other, T::Word, T::Whitespace, T::Number}));
    // The line comment takes its newline with it: no whitespace token appears between the comment
    // and the dot.
    EXPECT_EQ(types("- -- c\n."), (std::vector<T>{T::Other, T::Whitespace, T::Comment, T::Dot}));
    // "0x" counts as a number even without digits behind it.
    EXPECT_EQ(types("0x 0XfF"), (std::vector<T>{T::Number, T::Whitespace, T::Number}));
    // '%' has a type of its own, apart from other single-quoted texts; the LIKE '%' rows above
    // expect it to stay visible.
    EXPECT_EQ(types("`a` \"b\" '%'"),
              (std::vector<T>{T::BacktickQuoted, T::Whitespace, T::DoubleQuoted, T::Whitespace,
                              T::WildcardLiteral}));
    // An underscore may continue a word but not start one: "select_1" is one word, "_x" is two
    // tokens.
    EXPECT_EQ(types("Execute EXEC select_1 _x"),
              (std::vector<T>{T::Exec, T::Whitespace, T::Exec, T::Whitespace, T::Word,
                              T::Whitespace, T::Other, T::Word}));
    // The parameter ends with its digits, and its name matches in either case.
    EXPECT_EQ(types("p__LINQ__12a"), (std::vector<T>{T::LinqParameter, T::Word}));
    // Bytes outside ASCII become one token each, so the two-byte character gives two. The brace is
    // an ordinary byte because the JSON flag is off.
    EXPECT_EQ(types("\xc3\xa9{"), (std::vector<T>{T::Other, T::Other, T::Other}));
    EXPECT_EQ(types("{\"a\":1} x", true), (std::vector<T>{T::JsonObject, T::Whitespace, T::Word}));
}

TEST(SqlNormalizerTokenizerTest, QualifiedNamesMerge)
{
    std::vector<Token> tokens;
    util::JsonNormalizer::TokenVector jsonTokens;
    const std::string sql = R"(a.`b`."c" . d select.x)";
    util::normalizer::sql::tokenize(sql, false, tokens, jsonTokens);
    // Works in place on the finished token list, so it has to run after tokenize.
    util::normalizer::sql::mergeQualifiedNames(tokens);
    ASSERT_GE(tokens.size(), 1U);
    // Five tokens, three names and two dots, are now one, and its text keeps the quotes as
    // written.
    EXPECT_EQ(tokens[0].type, TokenType::QualifiedName);
    EXPECT_EQ(tokens[0].text, R"(a.`b`."c")");
    // A blank breaks the chain, and a keyword is no name.
    EXPECT_EQ(tokens[2].type, TokenType::Dot);
    // "select.x" stays unmerged, which leaves the keyword, the dot and "x" as the last three
    // tokens.
    EXPECT_EQ(tokens.back().type, TokenType::Word);
    EXPECT_EQ(tokens[tokens.size() - 2].type, TokenType::Dot);
}
