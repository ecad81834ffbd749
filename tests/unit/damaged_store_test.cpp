// A store file that cannot be read is never written over: its bytes go aside, the entries that
// can still be read stay, and nothing deep or malformed crashes a read or blows up a re-save.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "ombrel/base/json_store.h"
#include "ombrel/fake/fault_file_layer.h"
#include "ombrel/fake/wall_clock.h"
#include "ombrel/settings/audit.h"
#include "ombrel/settings/history.h"
#include "ombrel/settings/templates.h"
#include "testing/log_capture.h"
#include "testing/stores.h"
#include "testing/temp_home.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// Writes damaged history, audit and template files, reads them through the stores and checks what
// came back, what now lies beside the file and what the file holds. The damage is met at a read,
// so the first get_recent, load_templates or add_entry after the write is what moves the bytes
// aside and puts a fresh file in place. Copy names carry the clock's UTC second, hence the fixed
// clock: T0 is 2027-01-15 08:00:00 UTC, which gives the suffix 20270115T080000Z. The last test
// checks the depth limit by itself.
constexpr double T0 = 1'800'000'000.0;

// nested(3) is "[[[]]]": the argument is the number of levels a parser has to go down.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The two entries lie 10 and 20 seconds before T0. The newer one is also written first, so file
// order and newest-first order agree in the expected lists.
const std::string GOOD = R"({"timestamp": 1799999990, "raw_text": "kept one two three four", "word_count": 5})";
const std::string OTHER = R"({"timestamp": 1799999980, "raw_text": "also kept one two three", "word_count": 5})";

// The copies set aside beside `name`, sorted.
std::vector<std::string> copies(const testing::TempHome& home, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home.dir())) {
        const std::string n = e.path().filename().string();
        // rfind from position 0 is a starts-with test; with the suffix in it, the store file
        // itself does not count as a copy.
        if (n.rfind(name + ".corrupt-", 0) == 0) {
            out.push_back(n);
        }
    }
    // A directory is listed in no fixed order. The timestamp in the names makes sorted order
    // oldest first, which the checks by index rely on.
    std::sort(out.begin(), out.end());
    return out;
}

struct DamagedCase {
    const char* name;
    const char* file;  // history.json, audit.json or templates.json
    std::string content;
    std::vector<std::string> kept;  // raw_text (history, audit) or id (user templates) still there
};

// Goes through the store that owns `file`, so calling this also triggers the move. Built-in
// templates are skipped because the cases list user templates only.
std::vector<std::string> read_back(const Stores& stores, const std::string& file) {
    std::vector<std::string> out;
    if (std::string(file) == "history.json") {
        for (const auto& e : stores.history->get_recent()) {
            out.push_back(e.raw_text());
        }
    } else if (std::string(file) == "audit.json") {
        for (const auto& e : stores.audit->get_recent()) {
            out.push_back(e.raw_text());
        }
    } else {
        for (const auto& t : stores.templates->load_templates()) {
            if (!t.builtin) {
                out.push_back(t.id);
            }
        }
    }
    return out;
}

class DamagedStore : public ::testing::TestWithParam<DamagedCase> {
  protected:
    // Runs before the test body opens its log capture, so nothing a first call might log ends up
    // among the captured lines.
    void SetUp() override { templates::DEFAULT_TEMPLATES(); }
};

TEST_P(DamagedStore, OriginalGoesAsideAndReadableEntriesStay) {
    const DamagedCase& c = GetParam();
    testing::TempHome home;
    fake::FixedClock clock(T0);
    const Stores stores = testing::stores_on(clock);
    testing::LogCapture logs;
    // Written once the stores exist, so the damage is met by the read below and not while they are
    // being built.
    home.write(c.file, c.content);

    EXPECT_EQ(read_back(stores, c.file), c.kept);

    auto aside = copies(home, c.file);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0], std::string(c.file) + ".corrupt-20270115T080000Z");
    EXPECT_EQ(home.read(aside[0]), c.content) << "the original bytes, untouched";
    EXPECT_TRUE(
        logs.has(log::Level::Warning, "Moved the unreadable " + home.path(c.file) + " to " + home.path(aside[0])));
    // The fresh store is a readable file, and a second read neither moves it nor changes it.
    const std::string fresh = home.read(c.file);
    EXPECT_TRUE(Json::accept(fresh));
    EXPECT_EQ(read_back(stores, c.file), c.kept);
    EXPECT_EQ(copies(home, c.file).size(), 1u);
    EXPECT_EQ(home.read(c.file), fresh);
}

// Damage is of two kinds. Some files break inside one entry: too deep, a lone 0xE9 byte, 0xC3
// without its continuation byte, or a cut-off end; the whole entries around the break must
// survive. Others are valid JSON with the wrong top level, an object or 42 instead of a list;
// these keep nothing, even when the object would be a good entry inside a list. The name of each
// case becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedStore,
    ::testing::Values(
        DamagedCase{"deep_nesting", "history.json", nested(100000), {}},
        DamagedCase{"deep_member",
                    "history.json",
                    "[" + GOOD + R"(, {"timestamp": 1799999995, "raw_text": "lost one two three", "junk": )" +
                        nested(40) + "}, " + OTHER + "]",
                    {"kept one two three four", "also kept one two three"}},
        DamagedCase{"bad_utf8",
                    "history.json",
                    "[" + GOOD + R"(, {"timestamp": 1799999995, "raw_text": "caf)" + "\xe9" +
                        R"( one two three four"}, )" + OTHER + "]",
                    {"kept one two three four", "also kept one two three"}},
        DamagedCase{"truncated",
                    "history.json",
                    "[" + GOOD + ", " + OTHER + R"(, {"timestamp": 1799999995, "raw)",
                    {"kept one two three four", "also kept one two three"}},
        DamagedCase{"object_on_top", "history.json", GOOD, {}},
        DamagedCase{
            "audit_truncated", "audit.json", "[" + GOOD + R"(, {"timestamp": 17999)", {"kept one two three four"}},
        DamagedCase{"audit_number", "audit.json", "42", {}},
        DamagedCase{"templates_bad_utf8",
                    "templates.json",
                    R"([{"id": "mine1", "name": "Mine", "prompt": "p", "builtin": false},
                        {"id": "mine2", "name": "Caf)" +
                        std::string("\xc3\x28") + R"(", "prompt": "p", "builtin": false},
                        {"id": "mine3", "name": "Also mine", "prompt": "q", "builtin": false}])",
                    {"mine1", "mine3"}},
        DamagedCase{"templates_truncated",
                    "templates.json",
                    R"([{"id": "mine1", "name": "Mine", "prompt": "p", "builtin": false}, {"id": "mi)",
                    {"mine1"}},
        DamagedCase{"templates_object", "templates.json", R"({"id": "mine1", "name": "Mine"})", {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The reads fall at 08:01, 08:02, 08:02 again, 08:03 and 08:04. "[1" and "[2" therefore share a
// second and need different names, and the later one must sort as newer: of the five, "[0" and
// "[1" are dropped. The indexes below need KEPT_CORRUPT_COPIES to be 3. A plain TEST shares only
// the suite's name with the fixture above, so SetUp does not run here.
TEST(DamagedStore, KeepsOnlyTheNewestCopies) {
    testing::TempHome home;
    fake::FixedClock clock(T0);
    Stores stores = testing::stores_on(clock);
    for (int i = 0; i < 5; ++i) {
        home.write("history.json", "[" + std::to_string(i));  // truncated each time
        clock.advance(i == 2 ? 0 : 60);                       // two in the same second
        stores.history->get_recent();
    }
    auto aside = copies(home, "history.json");
    ASSERT_EQ(aside.size(), json_store::KEPT_CORRUPT_COPIES);
    EXPECT_EQ(home.read(aside[0]), "[2");
    EXPECT_EQ(home.read(aside[1]), "[3");
    EXPECT_EQ(home.read(aside[2]), "[4");
}

// If the move fails, the damaged file is still the only place the kept entry exists, so add_entry
// has to give up with SaveError rather than save its new entry over it.
TEST(DamagedStore, AFileThatCannotBeMovedIsNeverOverwritten) {
    testing::TempHome home;
    fake::FixedClock clock(T0);
    testing::LogCapture logs;
    fake::FaultFileLayer layer;
    Stores stores = testing::stores_on(layer, clock);
    const std::string path = home.path("history.json");
    const std::string damaged = "[" + GOOD + ", {\"raw";
    layer.put(path, damaged);
    layer.fail_operation(3);  // read, list the folder, then the move fails
    EXPECT_THROW(stores.history->add_entry("a new dictation of six words"), json_store::SaveError);
    EXPECT_EQ(layer.content(path), damaged);
    // The failed attempt leaves nothing else in the layer, neither a half-made copy nor a
    // temporary file.
    EXPECT_EQ(layer.paths(), std::vector<std::string>{path});
    EXPECT_TRUE(logs.contains(log::Level::Error, "Could not move the unreadable " + path + " aside"));
    // The next operation tries again; once the file is aside, the store goes on from what it kept.
    EXPECT_TRUE(stores.history->add_entry("another dictation of six words"));
    EXPECT_EQ(layer.content(path + ".corrupt-20270115T080000Z"), damaged);
    // If the file were absent, the empty text would fail to parse and the test with it.
    Json fresh = Json::parse(layer.content(path).value_or(""));
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[0]["raw_text"], "another dictation of six words");
    EXPECT_EQ(fresh[1]["raw_text"], "kept one two three four");
}

TEST(DamagedStore, ReadingAnUnchangedFileDoesNotRewriteIt) {
    testing::TempHome home;
    fake::FixedClock clock(T0);
    Stores stores = testing::stores_on(clock);
    // Nested as deep as a store may be: read, kept, and left byte for byte as it was.
    const std::string deep = R"([{"timestamp": 1799999990, "raw_text": "kept one two three four", "x": )" +
                             nested(json_store::MAX_DEPTH - 2) + "}]";
    home.write("history.json", deep);
    ASSERT_EQ(stores.history->get_recent().size(), 1u);
    ASSERT_EQ(stores.history->get_recent().size(), 1u);
    EXPECT_EQ(home.read("history.json"), deep);
    EXPECT_TRUE(copies(home, "history.json").empty());
}

TEST(DamagedStore, ParseLimitCountsLevels) {
    EXPECT_NO_THROW(json_store::parse_limited(nested(json_store::MAX_DEPTH)));
    EXPECT_THROW(json_store::parse_limited(nested(json_store::MAX_DEPTH + 1)), JsonDepthError);
    // An object counts as a level too: one brace around MAX_DEPTH brackets is already one too
    // many.
    EXPECT_THROW(json_store::parse_limited(R"({"a": )" + nested(json_store::MAX_DEPTH) + "}"), JsonDepthError);
    EXPECT_THROW(json_store::parse_limited("[1,"), Json::parse_error);
}

}  // namespace
}  // namespace ombrel
