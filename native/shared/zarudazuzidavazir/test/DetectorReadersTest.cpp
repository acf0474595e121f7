#include "CLogCapture.h"
#include "CalculationFixture.h"
#include "PathTestSupport.h"

#include <zarudazuzidavazir/pg/DetectorReaders.h>

#include <gtest/gtest.h>
#include <unzip.h>
#include <zip.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace readerstest {

std::string take(char* text)
{
    std::string result = text != nullptr ? text : "(null)";
    std::free(text);
    return result;
}

using calctest::writeZip;

// The files of a process in a fake root; names are given as the process sees them.
class DetectorReaders : public ::testing::Test {
protected:
    DetectorReaders()
    {
        std::filesystem::create_directories(m_root.path() / "srv");
        pg_initFileAccess(&m_access, m_root.path().c_str(), "/srv");
    }
    std::string inRoot(const std::string& name) const { return m_root.path().string() + name; }
    void write(const std::string& name, const std::string& content)
    {
        pathtest::writeFile(inRoot(name), content);
    }

    pathtest::ScratchDirectory m_root;
    PgIdFileAccess m_access{};
};

TEST_F(DetectorReaders, PropertiesAndManifestLines)
{
    write("/srv/bw.properties", "# comment\n"
                                "other=1\n"
                                "  bw.domain =  sales \n"
                                "bw.domain=second\n"
                                "empty=\n");
    write("/srv/MANIFEST.MF", "Manifest-Version: 1.0\r\nMain-Class: acme.Main\r\n");
    EXPECT_EQ(take(pg_readPropertyFile(&m_access, "bw.domain", "bw.properties")), "sales");
    EXPECT_EQ(take(pg_readPropertyFile(&m_access, "bw.dom", "bw.properties")), "(null)");
    EXPECT_EQ(take(pg_readPropertyFile(&m_access, "empty", "/srv/bw.properties")), "");
    EXPECT_EQ(take(pg_readManifestFile(&m_access, "Main-Class", "MANIFEST.MF")), "acme.Main");
    EXPECT_EQ(take(pg_readManifestFile(&m_access, "main-class", "MANIFEST.MF")), "(null)");

    // Lines are read in pieces of 1023 characters: a key behind a long line's first piece is
    // read from the next piece as a line of its own.
    write("/srv/long.properties", std::string(1023, 'x') + "key=value\n");
    EXPECT_EQ(take(pg_readPropertyFile(&m_access, "key", "long.properties")), "value");

    EXPECT_EQ(take(pg_readPropertyFile(&m_access, "key", "missing.properties")), "(null)");
    ASSERT_EQ(::mkfifo(inRoot("/srv/fifo").c_str(), 0600), 0);
    EXPECT_EQ(take(pg_readPropertyFile(&m_access, "key", "fifo")), "(null)") << "a FIFO is no file";
}

TEST_F(DetectorReaders, FilesOutsideTheRootAreNotRead)
{
    pathtest::ScratchDirectory outside;
    pathtest::writeFile(outside / "secret.properties", "key=secret\n");
    ASSERT_EQ(
        ::symlink((outside / "secret.properties").c_str(), inRoot("/srv/link.properties").c_str()),
        0);
    EXPECT_EQ(take(pg_readPropertyFile(&m_access, "key", "link.properties")), "(null)");
    EXPECT_EQ(take(pg_readPropertyFile(
                  &m_access, "key",
                  ("../../../../../../../.." + (outside / "secret.properties")).c_str())),
              "(null)");
}

TEST_F(DetectorReaders, ArchiveEntriesByNamePrefix)
{
    writeZip(inRoot("/srv/app.jar"),
             {{"META-INF/", ""},
              {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\nMain-Class: acme.Shop\n"},
              {"META-INF/MANIFEST.MF.bak", "Main-Class: old\n"},
              {"config/app.properties", "spring.application.name = shop\n"}});
    void* jar = pg_openArchive(&m_access, "app.jar");
    ASSERT_NE(jar, nullptr);
    EXPECT_EQ(take(pg_readArchiveManifestValue("Main-Class", "META-INF/MANIFEST.MF", jar)),
              "acme.Shop");
    EXPECT_EQ(take(pg_readArchiveProperty("spring.application.name", "config/", jar)), "shop")
        << "the first entry whose name begins with the text";
    size_t length = 0;
    char* entry = pg_readArchiveEntry(jar, "config/app.properties", &length);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(length, std::strlen("spring.application.name = shop\n"));
    std::free(entry);
    EXPECT_EQ(pg_readArchiveEntry(jar, "missing", &length), nullptr);
    unzClose(jar);

    clogtest::CLogCapture log;
    EXPECT_EQ(pg_openArchive(&m_access, "missing.jar"), nullptr);
    EXPECT_TRUE(log.contains("Could not open jar file missing.jar"));
    EXPECT_EQ(pg_openArchive(&m_access, nullptr), nullptr);
    EXPECT_TRUE(log.contains("Could not open jar file (null)"));
}

struct XmlRecord {
    std::vector<std::string> events;
};

TEST_F(DetectorReaders, XmlElementsAttributesAndText)
{
    write("/srv/config.xml",
          "<domain name=\"base\"><server><name>AdminServer</name></server></domain>");
    XmlRecord record;
    pg_parseXmlFile(
        &m_access, "config.xml",
        [](void* user, const char* name, const char** attributes) {
            std::string event = std::string("<") + name;
            for (; *attributes != nullptr; attributes += 2) {
                event += std::string(" ") + attributes[0] + "=" + attributes[1];
            }
            static_cast<XmlRecord*>(user)->events.push_back(event);
        },
        [](void* user, const char* name) {
            static_cast<XmlRecord*>(user)->events.push_back(std::string("/") + name);
        },
        [](void* user, const char* text, int length) {
            static_cast<XmlRecord*>(user)->events.emplace_back(text, static_cast<size_t>(length));
        },
        &record);
    EXPECT_EQ(record.events,
              (std::vector<std::string>{"<domain name=base", "<server", "<name", "AdminServer",
                                        "/name", "/server", "/domain"}));

    XmlRecord none;
    pg_parseXmlFile(&m_access, "missing.xml", nullptr, nullptr, nullptr, &none);
    write("/srv/broken.xml", "<a><b></a>");
    pg_parseXmlFile(
        &m_access, "broken.xml",
        [](void* user, const char* name, const char**) {
            static_cast<XmlRecord*>(user)->events.emplace_back(name);
        },
        nullptr, nullptr, &none);
    EXPECT_EQ(none.events, (std::vector<std::string>{"a", "b"})) << "elements up to the fault";
}

// Key paths as "depth:key0/key1/key2=value" for each value the scan reports.
struct YamlRecord {
    std::vector<std::string> values;
    std::string stopAt;
};

bool recordValue(void* user, const PgYamlKeyPath* path, int depth, const char* value)
{
    auto* record = static_cast<YamlRecord*>(user);
    std::string entry = std::to_string(depth) + ":";
    for (int i = 0; i <= depth; ++i) {
        entry += (i > 0 ? "/" : "") + std::string(path->keys[i]);
    }
    record->values.push_back(entry + "=" + value);
    return !record->stopAt.empty() && entry == record->stopAt;
}

TEST_F(DetectorReaders, YamlKeyPathsToTheThirdLevel)
{
    const std::string yaml = "cluster_name: 'Test Cluster'\n"
                             "node:\n"
                             "  name: n1\n"
                             "  deep:\n"
                             "    level: 2\n"
                             "    deeper:\n"
                             "      hidden: 3\n"
                             "  after: a\n"
                             "list:\n"
                             "  - item\n"
                             "last: z\n";
    YamlRecord record;
    EXPECT_EQ(
        take(pg_parseYamlKeys(yaml.data(), yaml.size(), recordValue, nullptr, nullptr, &record)),
        "(null)");
    EXPECT_EQ(record.values,
              (std::vector<std::string>{"0:cluster_name=Test Cluster", "1:node/name=n1",
                                        "2:node/deep/level=2", "1:node/after=a", "0:last=z"}))
        << "a key at depth 3 is never reported";

    write("/srv/cassandra.yaml", yaml);
    YamlRecord stop;
    stop.stopAt = "1:node/name";
    EXPECT_EQ(
        take(pg_readYamlFile(&m_access, "cassandra.yaml", recordValue, nullptr, nullptr, &stop)),
        "n1");

    const std::string endsAfterKey = "node:\n  name:";
    YamlRecord empty;
    clogtest::CLogCapture log;
    EXPECT_EQ(take(pg_parseYamlKeys(endsAfterKey.data(), endsAfterKey.size(), recordValue, nullptr,
                                    nullptr, &empty)),
              "(null)");
    EXPECT_TRUE(empty.values.empty());
    EXPECT_FALSE(log.contains("Unexpected token")) << "no error";

    const std::string broken = "a: @reserved\n";
    EXPECT_EQ(
        take(pg_parseYamlKeys(broken.data(), broken.size(), recordValue, nullptr, nullptr, &empty)),
        "(null)");
    EXPECT_TRUE(log.contains("Unexpected token in config file: 0"));

    const std::string twoDocuments = "---\na: 1\n---\nb: 2\n";
    int documents = 0;
    EXPECT_EQ(take(pg_parseYamlKeys(
                  twoDocuments.data(), twoDocuments.size(), nullptr, nullptr,
                  [](void* user) { return ++*static_cast<int*>(user) == 2; }, &documents)),
              "(null)");
    EXPECT_EQ(documents, 2) << "a true answer for a document ends the scan";

    EXPECT_EQ(
        take(pg_readYamlFile(&m_access, "missing.yaml", recordValue, nullptr, nullptr, &empty)),
        "(null)");
    EXPECT_TRUE(log.contains("Failed to get size of config file missing.yaml"));
}

TEST_F(DetectorReaders, TextInsideExecutables)
{
    std::string binary("\x7f"
                       "ELF",
                       4);
    binary += std::string(100, '\0') + "version=\"1.2.3\"" + std::string(3, '\0') + "go1.21.4\n";
    binary += "tail-without-end=abc";
    const std::string path = inRoot("/srv/program");
    pathtest::writeFile(path, binary);
    char out[16];
    EXPECT_TRUE(pg_findTextInFile(path.c_str(), "version=\"", out, sizeof out, pg_extractToQuote));
    EXPECT_STREQ(out, "1.2.3");
    EXPECT_TRUE(pg_findTextInFile(path.c_str(), "go1.", out, sizeof out, pg_extractToLineEnd));
    EXPECT_STREQ(out, "21.4");
    EXPECT_TRUE(
        pg_findTextInFile(path.c_str(), "tail-without-end=", out, sizeof out, pg_extractToLineEnd));
    EXPECT_STREQ(out, "abc") << "the value may run to the end of the file";
    char tiny[4];
    EXPECT_FALSE(
        pg_findTextInFile(path.c_str(), "version=\"", tiny, sizeof tiny, pg_extractToQuote))
        << "a value that does not fit is not copied";
    EXPECT_FALSE(pg_findTextInFile(path.c_str(), "absent", out, sizeof out, pg_extractToQuote));

    EXPECT_TRUE(pg_fileContainsText(path.c_str(), "go1.21", 6, 0));
    EXPECT_FALSE(pg_fileContainsText(path.c_str(), "go1.21", 6, 100)) << "beyond the limit";
    pathtest::writeFile(inRoot("/srv/empty"), "");
    EXPECT_FALSE(pg_fileContainsText(inRoot("/srv/empty").c_str(), "a", 1, 0));
    EXPECT_FALSE(pg_fileContainsText(m_root.path().c_str(), "a", 1, 0)) << "a directory";
}

TEST(DetectorReaderTexts, UnquoteAndPathPieces)
{
    EXPECT_EQ(take(pg_unquote("\"shop\"")), "shop");
    EXPECT_EQ(take(pg_unquote("'shop'")), "shop");
    EXPECT_EQ(take(pg_unquote("\"\"")), "\"\"") << "only texts longer than 2";
    EXPECT_EQ(take(pg_unquote("\"shop'")), "\"shop'");
    EXPECT_EQ(take(pg_copyToSlash("lib/app.jar")), "lib");
    EXPECT_EQ(take(pg_copyToSlash("app.jar")), "(null)");
    EXPECT_EQ(take(pg_copyComponent("app.jar")), "app.jar");
    EXPECT_EQ(take(pg_copyComponent("a/b")), "a");
    EXPECT_EQ(take(pg_copyComponent("")), "(null)");
}

} // namespace readerstest
