/*
 * Checks redaction in two layers and the way back. Regular expressions first put numbered
 * placeholders over phone numbers, dates and similar text; a recogniser then does the same for
 * names in the result; reconstitute restores the originals from the returned map. Both layers
 * number from the end of the text backwards, so a replacement leaves the offsets further left
 * valid. The fixture starts with a loader that throws, so tests see the regular expressions alone
 * until they assign a redactor with a loader of their own. Log messages are collected through an
 * observer and compared as whole strings.
 */
#include "ombrel/dictation/redact.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ombrel/base/log.h"
#include "ombrel/fake/recogniser.h"

namespace ombrel {
namespace {

using fake::ScriptedRecogniser;
using redact::EntityMap;

class RedactTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The lock is needed because a message can arrive from another thread, such as the warm-up
        // thread, while a test reads logs_.
        log::set_observer([this](log::Level level, const std::string& msg) {
            std::lock_guard lock(mutex_);
            logs_.emplace_back(level, msg);
        });
    }
    // The observer captures this, so it has to be gone before the fixture is destroyed; a later
    // log message would otherwise write into a dead object.
    void TearDown() override { log::set_observer({}); }
    // A recogniser that finds `phrases`, loaded into `redactor`, which owns it.
    ScriptedRecogniser* use_recogniser(std::vector<std::pair<std::string, std::string>> phrases) {
        // The loader keeps its own copy of the phrases, because it outlives this call's parameter.
        // It ignores the folder it is given.
        redactor =
            redact::Redactor([phrases](const std::string&) { return std::make_unique<ScriptedRecogniser>(phrases); });
        // Loading here, before any text is redacted, is what makes the pointer available to the
        // test. Later calls to redact may pass another folder and still use this same instance.
        // The result is null if the load failed, and it dangles once redactor is assigned again.
        return dynamic_cast<ScriptedRecogniser*>(redactor._ensure_loaded("/nonexistent"));
    }
    // Matches level and text exactly, so a changed word or dash in a message makes the tests that
    // look for it fail.
    bool logged(log::Level level, const std::string& text) {
        std::lock_guard lock(mutex_);
        for (const auto& [l, m] : logs_) {
            if (l == level && m == text) {
                return true;
            }
        }
        return false;
    }

    std::mutex mutex_;
    std::vector<std::pair<log::Level, std::string>> logs_;
    // Declared last and so destroyed first, while mutex_ and logs_ still exist. Its loader throws
    // whenever it is called, which leaves the regular expressions as the working layer.
    redact::Redactor redactor{
        [](const std::string&) -> std::unique_ptr<Recogniser> { throw std::runtime_error("no model here"); }};
};

struct RegexCase {
    const char* name;
    std::string input;
    std::string expected;
    // Placeholder to original text, exactly as it stood in the input, with its spaces and hyphens.
    EntityMap map;
};

TEST_F(RedactTest, RegularExpressionLayer) {
    // Numbers run from the right: of two mobiles, the later one is [PHONE_1]. Where matches
    // overlap, the earlier start wins: in "3/4/1234 56789 0" the date covers 8 characters from 0
    // and the ten digits cover 12 from 4, so the date is kept and the rest stays. At an equal
    // start, as in 0412345678, PHONE wins over MEDICARE. Offsets count code points: in "Zoë → 0412
    // 345 678" the number starts at code point 6 but at byte 9 in UTF-8.
    const std::vector<RegexCase> cases = {
        {"two mobiles, later one first",
         "call 0412 345 678 or 0498-765-432 today",
         "call [PHONE_2] or [PHONE_1] today",
         {{"[PHONE_1]", "0498-765-432"}, {"[PHONE_2]", "0412 345 678"}}},
        {"04 ten digits: PHONE beats MEDICARE", "id 0412345678.", "id [PHONE_1].", {{"[PHONE_1]", "0412345678"}}},
        {"ten digits: MEDICARE", "card 2123 45670 1 ok", "card [MEDICARE_1] ok", {{"[MEDICARE_1]", "2123 45670 1"}}},
        {"bracketed area code", "ring(02) 9876 5432", "ring[PHONE_1]", {{"[PHONE_1]", "(02) 9876 5432"}}},
        {"international form", "on +61 2 9876 5432.", "on [PHONE_1].", {{"[PHONE_1]", "+61 2 9876 5432"}}},
        {"postcode", "Sydney NSW  2000 Australia", "Sydney [POSTCODE_1] Australia", {{"[POSTCODE_1]", "NSW  2000"}}},
        {"postcode is case-sensitive", "sydney nsw 2000", "sydney nsw 2000", {}},
        {"dates with slashes and hyphens",
         "born 12/03/1980 seen 1-2-99",
         "born [DATE_2] seen [DATE_1]",
         {{"[DATE_1]", "1-2-99"}, {"[DATE_2]", "12/03/1980"}}},
        {"email",
         "mail bob.smith+x@mail.example.com.au now",
         "mail [EMAIL_1] now",
         {{"[EMAIL_1]", "bob.smith+x@mail.example.com.au"}}},
        {"overlap: earlier start kept though shorter",
         "3/4/1234 56789 0",
         "[DATE_1] 56789 0",
         {{"[DATE_1]", "3/4/1234"}}},
        {"counters per prefix",
         "a@b.io 0412345678 c@d.io",
         "[EMAIL_2] [PHONE_1] [EMAIL_1]",
         {{"[EMAIL_1]", "c@d.io"}, {"[PHONE_1]", "0412345678"}, {"[EMAIL_2]", "a@b.io"}}},
        {"code-point offsets after non-ASCII",
         "Zoë → 0412 345 678, ok",
         "Zoë → [PHONE_1], ok",
         {{"[PHONE_1]", "0412 345 678"}}},
        {"Arabic-Indic digits are digits",
         "رقم ١٢٣٤٥٦٧٨٩٠ انتهى",
         "رقم [MEDICARE_1] انتهى",
         {{"[MEDICARE_1]", "١٢٣٤٥٦٧٨٩٠"}}},
        {"full-width digits in a date", "on １２/０３/１９８０.", "on [DATE_1].", {{"[DATE_1]", "１２/０３/１９８０"}}},
        {"no-break space inside a mobile",
         "tel 0412\u00a0345\u00a0678",
         "tel [PHONE_1]",
         {{"[PHONE_1]", "0412\u00a0345\u00a0678"}}},
        {"em space after the state", "VIC\u20033000", "[POSTCODE_1]", {{"[POSTCODE_1]", "VIC\u20033000"}}},
        {"a letter before the digits is no boundary", "é0412345678 ü2123456701", "é0412345678 ü2123456701", {}},
        {"digits glued to digits are no boundary", "104123456789", "104123456789", {}},
        {"nothing to find", "the patient is well", "the patient is well", {}},
    };
    for (const auto& c : cases) {
        // One redactor serves the whole table, so this also shows that counters start again at 1
        // for each call and that a failed load does not disturb the calls after it.
        auto [out, map] = redactor.redact(c.input, {}, "/nonexistent");
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_EQ(map, c.map) << c.name;
    }
}

TEST_F(RedactTest, BlankTextLeavesRecogniserUntouched) {
    // The last entry holds an ideographic space, so blank means Unicode white space and not just
    // the ASCII kind.
    for (std::string blank : {"", "   ", "\t\n", "\u3000 "}) {
        auto [out, map] = redactor.redact(blank, {}, "/nonexistent");
        EXPECT_EQ(out, blank);
        EXPECT_TRUE(map.empty());
    }
    // The fixture's loader would have thrown and set this flag, so false proves that blank text
    // returned before the recogniser was asked for.
    EXPECT_FALSE(redactor.gliner_load_failed());
}

TEST_F(RedactTest, LoadFailureKeepsRegexRedactionAndIsRemembered) {
    bool repaired = false;
    std::string folder;
    // The flag is captured by reference, so the same redactor can be made to fail first and
    // succeed later without being replaced.
    redactor = redact::Redactor([&](const std::string& f) -> std::unique_ptr<Recogniser> {
        if (!repaired) {
            throw std::runtime_error("no model here");
        }
        folder = f;
        return std::make_unique<ScriptedRecogniser>(std::vector<std::pair<std::string, std::string>>{});
    });
    auto [out, map] = redactor.redact("Anna on 0412345678", {}, "/models");
    // The name stays in the text because no regular expression finds names. That is why the caller
    // has to look at the failure flag before it sends the text anywhere.
    EXPECT_EQ(out, "Anna on [PHONE_1]");
    EXPECT_TRUE(redactor.gliner_load_failed());
    EXPECT_EQ(redactor.gliner_load_error_detail(), "no model here");
    EXPECT_TRUE(logged(log::Level::Error, "GLiNER load failed: no model here — caller must refuse cloud LLM call"));
    EXPECT_TRUE(logged(log::Level::Info, "Loading GLiNER urchade/gliner_multi-v2.1 …"));

    // A later attempt that works clears the failure.
    repaired = true;
    // A failed load is not final: a new call runs the loader again. Success must clear both the
    // flag and the detail, or callers would go on refusing.
    ASSERT_NE(redactor._ensure_loaded("/models"), nullptr);
    // The redactor is given the folder of all models and passes its "gliner" subfolder to the
    // loader.
    EXPECT_EQ(folder, "/models/gliner");
    EXPECT_FALSE(redactor.gliner_load_failed());
    EXPECT_EQ(redactor.gliner_load_error_detail(), "");
    EXPECT_TRUE(logged(log::Level::Info, "GLiNER loaded"));
}

TEST_F(RedactTest, RecogniserLayerSharesCountersAndSkipsPlaceholders) {
    auto* r = use_recogniser({{"Anna Lee", "patient name"},
                              {"3 March 1980", "date of birth"},
                              {"[PHONE_1]", "phone number"},
                              {"Dr Zoë", "Doctor Name"},
                              {"Panadol", "drug"}});
    ASSERT_NE(r, nullptr);
    // The first layer takes 0412345678 as [PHONE_1] and 12/03/2020 as [DATE_1]. The second goes
    // from right to left: Panadol, the second Anna Lee, Dr Zoë, 3 March 1980, the first Anna Lee.
    // It carries on the DATE counter at 2, and it leaves [PHONE_1] alone although the recogniser
    // reports it, since wrapping a placeholder in another would break the way back.
    auto [out, map] =
        redactor.redact("Anna Lee born 3 March 1980, seen 12/03/2020 by Dr Zoë, call 0412345678, Anna Lee took Panadol",
                        {"patient name", "date of birth"}, "/models");
    EXPECT_EQ(out, "[PERSON_3] born [DATE_2], seen [DATE_1] by [PERSON_2], call [PHONE_1], [PERSON_1] took [ENTITY_1]");
    // The same name found twice gets two placeholders, [PERSON_1] and [PERSON_3], so entries stand
    // for places in the text and not for distinct values.
    const EntityMap expected = {{"[PHONE_1]", "0412345678"}, {"[DATE_1]", "12/03/2020"}, {"[ENTITY_1]", "Panadol"},
                                {"[PERSON_1]", "Anna Lee"},  {"[PERSON_2]", "Dr Zoë"},   {"[DATE_2]", "3 March 1980"},
                                {"[PERSON_3]", "Anna Lee"}};
    EXPECT_EQ(map, expected);
    // The recogniser saw the text after the first layer, the configured labels and 0.5.
    ASSERT_EQ(r->seen().size(), 1u);
    EXPECT_NE(r->seen()[0].find("call [PHONE_1],"), std::string::npos);
    EXPECT_EQ(r->last_labels(), (std::vector<std::string>{"patient name", "date of birth"}));
    EXPECT_DOUBLE_EQ(r->last_threshold(), 0.5);

    auto [back, n] = redact::reconstitute(out, map);
    EXPECT_EQ(back, "Anna Lee born 3 March 1980, seen 12/03/2020 by Dr Zoë, call 0412345678, Anna Lee took Panadol");
    // Seven placeholders stand once each in the text, so the count equals the size of the map.
    EXPECT_EQ(n, 7);
}

TEST_F(RedactTest, EmptyLabelsMeanDefaults) {
    auto* r = use_recogniser({});
    redactor.redact("hello there", {}, "/models");
    EXPECT_EQ(r->last_labels(), redact::DEFAULT_LABELS());
    // Null and an empty array both fall back to the default labels, so a missing setting cannot
    // leave the recogniser with nothing to look for.
    EXPECT_EQ(redact::labels_from_json(Json()), redact::DEFAULT_LABELS());
    EXPECT_EQ(redact::labels_from_json(Json::array()), redact::DEFAULT_LABELS());
    // Entries that are not strings are dropped and the rest keep their order; the 3 does not spoil
    // the list.
    EXPECT_EQ(redact::labels_from_json(Json{"x", 3, "y"}), (std::vector<std::string>{"x", "y"}));
}

// Entities from a misbehaving recogniser: overlapping spans and offsets past the end.
class BadRecogniser : public Recogniser {
  public:
    explicit BadRecogniser(std::vector<RecognisedEntity> e) : entities_(std::move(e)) {}
    std::vector<RecognisedEntity> predict_entities(const std::string&, const std::vector<std::string>&,
                                                   double) override {
        // An empty list is this fake's signal to throw; a test that wants an inference failure
        // builds it with no entities.
        if (entities_.empty()) {
            throw std::runtime_error("inference exploded");
        }
        return entities_;
    }
    // Handed back unchanged whatever the text is, so a test can give offsets that do not fit it.
    std::vector<RecognisedEntity> entities_;
};

TEST_F(RedactTest, PredictionFailureKeepsEarlierReplacements) {
    // "Anna and Bob and Cy": Bob and Cy are replaced (right to left) before the bad span fails.
    std::vector<RecognisedEntity> entities = {
        {0, 99, "Anna", "person name", 0.9}, {9, 12, "Bob", "person name", 0.9}, {17, 19, "Cy", "person name", 0.9}};
    redactor = redact::Redactor([entities](const std::string&) { return std::make_unique<BadRecogniser>(entities); });
    // No regular expression matches, so the offsets refer to the original 19 characters. Cy (2)
    // becomes a placeholder of 10, giving 27; Bob (3) becomes another, giving 34. The span 0..99
    // is then checked against those 34 characters, which is the number in the log message.
    auto [out, map] = redactor.redact("Anna and Bob and Cy", {}, "/m");
    EXPECT_EQ(out, "Anna and [PERSON_2] and [PERSON_1]");
    EXPECT_EQ(map.size(), 2u);
    EXPECT_TRUE(logged(log::Level::Warning,
                       "GLiNER pass failed (entity span 0..99 outside the text of 34 characters) — proceeding with "
                       "regex-only redaction"));
    // A failed prediction is kept apart from a failed load: the model is there, so the flag that
    // makes callers refuse stays false.
    EXPECT_FALSE(redactor.gliner_load_failed());

    redactor = redact::Redactor(
        [](const std::string&) { return std::make_unique<BadRecogniser>(std::vector<RecognisedEntity>{}); });
    auto [out2, map2] = redactor.redact("Anna 0412345678", {}, "/m");
    EXPECT_EQ(out2, "Anna [PHONE_1]");
    EXPECT_TRUE(
        logged(log::Level::Warning, "GLiNER pass failed (inference exploded) — proceeding with regex-only redaction"));
}

TEST_F(RedactTest, OverlappingSpansLeaveNothingUncovered) {
    // "Anna Maria Lee": spans "Anna Maria" and "Maria Lee" overlap; every character still goes.
    std::vector<RecognisedEntity> entities = {{0, 10, "Anna Maria", "person name", 0.9},
                                              {5, 14, "Maria Lee", "person name", 0.8}};
    redactor = redact::Redactor([entities](const std::string&) { return std::make_unique<BadRecogniser>(entities); });
    // Maria Lee, 5 to 14, is replaced first. The span 0 to 10 now runs into that placeholder, so
    // it is cut to 0 to 5. Its value is "Anna " with the space, which is why the two placeholders
    // touch.
    auto [out, map] = redactor.redact("Anna Maria Lee", {}, "/m");
    EXPECT_EQ(out, "[PERSON_2][PERSON_1]");
    EXPECT_EQ(map, (EntityMap{{"[PERSON_1]", "Maria Lee"}, {"[PERSON_2]", "Anna "}}));
}

TEST_F(RedactTest, WholeLongTextGoesToTheRecogniserInOneCall) {
    auto* r = use_recogniser({{"Anna", "person name"}});
    std::string text;
    // This makes 15,000 characters before the name. A recogniser that got the text in pieces, or
    // just the start of it, would fail the checks on seen() or miss the name at the very end.
    for (int i = 0; i < 3000; ++i) {
        text += "word ";
    }
    text += "Anna";
    auto [out, map] = redactor.redact(text, {}, "/m");
    ASSERT_EQ(r->seen().size(), 1u);
    EXPECT_EQ(r->seen()[0], text);
    EXPECT_EQ(out.find("Anna"), std::string::npos);
    EXPECT_EQ(map, (EntityMap{{"[PERSON_1]", "Anna"}}));
}

TEST_F(RedactTest, LabelToPrefix) {
    // Labels are compared without regard to case. "email address" has to give EMAIL although it
    // also contains "address", so the order of the checks matters. "pet name" shows that the word
    // "name" alone does not make a person; an unknown or empty label becomes ENTITY.
    const std::vector<std::pair<std::string, std::string>> cases = {{"patient name", "PERSON"},
                                                                    {"Person Name", "PERSON"},
                                                                    {"DOCTOR NAME", "PERSON"},
                                                                    {"date of birth", "DATE"},
                                                                    {"appointment date", "DATE"},
                                                                    {"phone number", "PHONE"},
                                                                    {"email address", "EMAIL"},
                                                                    {"street address", "ADDRESS"},
                                                                    {"medicare number", "MEDICARE"},
                                                                    {"medical record number", "MRN"},
                                                                    {"medication name", "MEDICATION"},
                                                                    {"pet name", "ENTITY"},
                                                                    {"", "ENTITY"}};
    for (const auto& [label, prefix] : cases) {
        EXPECT_EQ(redact::_label_to_prefix(label), prefix) << label;
    }
}

TEST(Reconstitute, Table) {
    struct Case {
        const char* name;
        std::string text;
        EntityMap map;
        std::string expected;
        // Counts replacements made in the text, not entries in the map: one entry used twice gives
        // 2, and an entry whose placeholder is absent gives 0.
        int count;
    };
    // Restored values are not searched again. With "Bob [PHONE_1]" as the value of [PERSON_1], the
    // result keeps [PHONE_1] and the count is 1; replacing one key after another over the whole
    // text could turn it into "Bob 0412". A placeholder must match exactly, with its case and both
    // brackets.
    const std::vector<Case> cases = {
        {"empty map", "[PERSON_1] hi", {}, "[PERSON_1] hi", 0},
        {"every placeholder dropped", "Hello there.", {{"[PERSON_1]", "Anna"}}, "Hello there.", 0},
        {"twice", "[PERSON_1] and [PERSON_1]", {{"[PERSON_1]", "Anna"}}, "Anna and Anna", 2},
        {"longest first", "[PERSON_10] [PERSON_1]", {{"[PERSON_1]", "A"}, {"[PERSON_10]", "J"}}, "J A", 2},
        {"value is not rescanned",
         "[PERSON_1]",
         {{"[PERSON_1]", "Bob [PHONE_1]"}, {"[PHONE_1]", "0412"}},
         "Bob [PHONE_1]",
         1},
        {"look-alikes untouched",
         "[person_1] PERSON_1 [PERSON_2] [PERSON_1",
         {{"[PERSON_1]", "A"}},
         "[person_1] PERSON_1 [PERSON_2] [PERSON_1",
         0},
        {"glued and non-ASCII",
         "Zoë[DATE_1][EMAIL_1].",
         {{"[DATE_1]", "1/2/99"}, {"[EMAIL_1]", "é@x.io"}},
         "Zoë1/2/99é@x.io.",
         2},
    };
    for (const auto& c : cases) {
        auto [out, n] = redact::reconstitute(c.text, c.map);
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_EQ(n, c.count) << c.name;
    }
}

TEST_F(RedactTest, ConcurrentLoadsLoadOnce) {
    // Shared with the loader, because redactor belongs to the fixture and outlives this function's
    // locals.
    auto loads = std::make_shared<std::atomic<int>>(0);
    redactor = redact::Redactor([loads](const std::string&) {
        ++*loads;
        // Keeps the load running long enough for the four threads below to arrive in the middle of
        // it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::make_unique<ScriptedRecogniser>(
            std::vector<std::pair<std::string, std::string>>{{"Anna", "person name"}});
    });
    // The warm-up thread takes the load; dictations arriving meanwhile wait for it.
    redactor.warm_up("/m");
    // Without this wait one of the threads below could start the load itself, and the test would
    // no longer cover a dictation that meets a running warm-up.
    while (loads->load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::thread> threads;
    std::atomic<int> redacted{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([this, &redacted] {
            auto [out, map] = redactor.redact("Anna is here", {}, "/m");
            // The name goes only if the recogniser ran, so a thread that did not wait for the load
            // would return the text unchanged and not be counted.
            if (out == "[PERSON_1] is here") {
                ++redacted;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(loads->load(), 1);
    EXPECT_EQ(redacted.load(), 4);
}

}  // namespace
}  // namespace ombrel

namespace ombrel {
namespace {

// The engine built into the program, through the default loader.
TEST(RedactEngine, DefaultLoaderRunsTheGlinerEngine) {
    namespace fs = std::filesystem;
    // Being const, it also holds redact and _ensure_loaded to being const members.
    const redact::Redactor redactor;
    // The process id keeps test programs that run at the same time out of each other's folder;
    // removing it first clears what an earlier run with the same id left behind.
    const fs::path models = fs::temp_directory_path() / ("ombrel-redact-" + std::to_string(::getpid()));
    fs::remove_all(models);
    fs::create_directories(models);

    // No gliner folder: the load fails with the engine's reason, and only regexes redact.
    auto [out, map] = redactor.redact("Anna on 0412345678", {}, models.string());
    EXPECT_EQ(out, "Anna on [PHONE_1]");
    EXPECT_TRUE(redactor.gliner_load_failed());
    EXPECT_FALSE(redactor.gliner_load_error_detail().empty());

    // Called without options, copy takes the files directly inside the folder and not its
    // subfolders, so a fixture with nested folders would need the recursive option.
    fs::copy(fs::path(OMBREL_SOURCE_DIR) / "tests/fixtures/gliner/tiny", models / "gliner");
    ASSERT_NE(redactor._ensure_loaded(models.string()), nullptr) << redactor.gliner_load_error_detail();
    EXPECT_FALSE(redactor.gliner_load_failed());
    auto [out2, map2] = redactor.redact("Anna Lee called 0412345678 about Bob.", {}, models.string());
    EXPECT_NE(out2.find("[PHONE_1]"), std::string::npos);
    // What the small model finds is not fixed here. The checks hold for any set of entities: the
    // text comes back whole, and each placeholder in the map was used once.
    auto [back, n] = redact::reconstitute(out2, map2);
    EXPECT_EQ(back, "Anna Lee called 0412345678 about Bob.");
    EXPECT_EQ(n, static_cast<int>(map2.size()));

    fs::remove_all(models);
}

}  // namespace
}  // namespace ombrel
