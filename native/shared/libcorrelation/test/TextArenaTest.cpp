// The storage of the header-like maps: stored texts stay where they are while the storage
// grows, keep every mark of the hashable string they came from, and a map keeps its keys and
// values in call order whatever storage it uses.

#include <correlation/attachments/TextArena.h>
#include <correlation/attachments/WebRequestAttachment.h>

#include <util/HashableString.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace textarenatest {

using correlation::KeyValuesMap;
using correlation::StoredText;
using correlation::TextArena;

/// The map as "key=v1|v2" lines in iteration order.
std::vector<std::string> lines(const KeyValuesMap& map)
{
    std::vector<std::string> out;
    for (const KeyValuesMap::Entry& entry : map) {
        std::string line = std::string(entry.key().bytes()) + "=";
        bool first = true;
        for (const StoredText& value : entry) {
            line += (first ? "" : "|") + std::string(value.bytes());
            first = false;
        }
        out.push_back(line);
    }
    return out;
}

TEST(TextArenaTest, StoredTextsStayPutWhileTheStorageGrowsAndResetReusesTheInlineBlock)
{
    alignas(std::max_align_t) std::byte block[64];
    TextArena arena(block, sizeof block);
    // Enough texts to fill the inline block and two heap blocks; each is checked at the end,
    // after every growth.
    std::vector<std::pair<std::string, std::string_view>> stored;
    for (int i = 0; i < 200; ++i) {
        std::string text = "text number " + std::to_string(i) + std::string(i % 37, 'x');
        const std::string_view copy = arena.copy(text);
        stored.emplace_back(std::move(text), copy);
    }
    EXPECT_GE(arena.heapBlocks(), 2u);
    for (const auto& [text, copy] : stored) {
        ASSERT_EQ(copy, text);
    }
    const auto* first = static_cast<const std::byte*>(static_cast<const void*>(stored[0].second.data()));
    EXPECT_TRUE(first >= block && first < block + sizeof block) << "the first text went inline";

    // Records are aligned for their type, also right after odd-sized texts.
    arena.copy("odd");
    auto* record = arena.make<std::uint64_t>(std::uint64_t{42});
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record) % alignof(std::uint64_t), 0u);
    EXPECT_EQ(*record, 42u);

    arena.reset();
    EXPECT_EQ(arena.heapBlocks(), 0u);
    const std::string_view again = arena.copy("after the reset");
    const auto* at = static_cast<const std::byte*>(static_cast<const void*>(again.data()));
    EXPECT_EQ(at, block) << "the inline block is used again";
    EXPECT_TRUE(arena.copy("").empty());
}

TEST(TextArenaTest, AStoredTextKeepsEveryMarkOfItsHashableString)
{
    TextArena arena;
    basics::string::EncodedString flagged("Gr\xfc\xdf", 4, 1208);
    flagged.setFlag(true);
    const util::HashableString texts[] = {
        util::HashableString(),
        util::HashableString("plain"),
        util::HashableString(std::move(flagged), 0, true, false),
        util::HashableString(basics::string::EncodedString("", 0, 1209), 0x1234567890abcdefULL),
        util::HashableString(basics::string::EncodedString(), 0, false, true),
    };
    for (const util::HashableString& text : texts) {
        const StoredText stored(arena, text);
        const util::HashableString back = stored.toHashableString();
        EXPECT_TRUE(back.keyEquals(text)) << text.text();
        EXPECT_EQ(back.flag(), text.flag());
        EXPECT_EQ(back.truncated(), text.truncated());
        EXPECT_TRUE(stored.sameValue(text));
        // A copy into other storage is the same text.
        TextArena other;
        EXPECT_TRUE(StoredText(other, stored).toHashableString().keyEquals(text));
    }
    EXPECT_FALSE(StoredText(arena, util::HashableString("a")).sameValue(util::HashableString("b")));
}

TEST(TextArenaTest, KeysKeepTheirValuesInCallOrderInSharedAndOwnStorage)
{
    alignas(std::max_align_t) std::byte block[128];
    TextArena shared(block, sizeof block);
    KeyValuesMap inShared(shared);
    KeyValuesMap own;
    for (KeyValuesMap* map : {&inShared, &own}) {
        // A key with more values than its entry first holds, long texts, a key that only
        // differs in case, and an empty value.
        map->add(util::HashableString("Accept"), util::HashableString("text/html"));
        map->add(util::HashableString("X-Long"), util::HashableString(std::string(300, 'v')));
        for (const char* value : {"a", "b", "c", "d", "e"}) {
            map->add(util::HashableString("Accept"), util::HashableString(value));
        }
        map->add(util::HashableString("accept"), util::HashableString(""));
        EXPECT_EQ(lines(*map), (std::vector<std::string>{"Accept=text/html|a|b|c|d|e",
                                                        "X-Long=" + std::string(300, 'v'),
                                                        "accept="}));
        ASSERT_NE(map->last(), nullptr);
        EXPECT_EQ(map->last()->previous()->previous(), &*map->begin()) << "back to front";
        EXPECT_EQ(map->size(), 3u);
    }

    // A copy has its own storage: it outlives the original and what the original's storage
    // holds next.
    auto original = std::make_unique<KeyValuesMap>(shared);
    original->add(util::HashableString("Host"), util::HashableString("shop.example:8080"));
    const KeyValuesMap copy(*original);
    original.reset();
    inShared.clear();
    shared.reset();
    KeyValuesMap reuse(shared);
    reuse.add(util::HashableString("Other"), util::HashableString("overwrites the inline block"));
    EXPECT_EQ(lines(copy), std::vector<std::string>{"Host=shop.example:8080"});

    own.clear();
    EXPECT_TRUE(own.empty());
    EXPECT_EQ(own.begin(), own.end());
    own.add(util::HashableString("k"), util::HashableString("v"));
    EXPECT_EQ(lines(own), std::vector<std::string>{"k=v"}) << "usable after clear";
}

} // namespace textarenatest
