// Every store file is always its old or its new content, never torn or missing: under a failed
// file operation, a crash that drops what was not forced to disk, a SIGKILL in the middle of a
// write, and eight threads writing at once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "ombrel/base/atomic_file.h"
#include "ombrel/base/json_store.h"
#include "ombrel/fake/fault_file_layer.h"
#include "ombrel/fake/wall_clock.h"
#include "ombrel/settings/audit.h"
#include "ombrel/settings/history.h"
#include "ombrel/settings/notices.h"
#include "ombrel/settings/templates.h"
#include "testing/kill_writer.h"
#include "testing/log_capture.h"
#include "testing/stores.h"
#include "testing/temp_home.h"

namespace ombrel {
namespace {

constexpr double T0 = 1'800'000'000.0;

struct StoreOperation {
    const char* name;
    std::string file;                  // name in the data folder
    std::string old_content;           // the file before the operation
    std::function<void(Stores&)> run;  // one store operation
};

std::vector<StoreOperation> operations() {
    Json history =
        Json::array({Json{{"timestamp", T0 - 10}, {"raw_text", "an older entry of five words"}, {"word_count", 6}}});
    Json stale = history;
    stale.push_back(Json{{"timestamp", T0 - 700000}, {"raw_text", "a stale entry the purge drops"}, {"word_count", 6}});
    Json audit = Json::array({Json{{"timestamp", T0 - 10}, {"raw_text", "older"}, {"extra", true}}});
    Json tmpl = templates::to_json(templates::DEFAULT_TEMPLATES());
    Json edited = tmpl;
    edited[0]["prompt"] = "edited built-in";
    return {
        {"history_add", "history.json", json_store::to_pretty_text(history),
         [](Stores& stores) { stores.history->add_entry("a new entry of more than five words"); }},
        {"history_purge", "history.json", json_store::to_pretty_text(stale),
         [](Stores& stores) { stores.history->get_recent(); }},
        {"history_clear", "history.json", json_store::to_pretty_text(history),
         [](Stores& stores) { stores.history->clear_all(); }},
        {"audit_add", "audit.json", json_store::to_pretty_text(audit),
         [](Stores& stores) {
             stores.audit->add_entry("raw text", "redacted", std::vector<std::string>{"[PERSON_1]"}, "groq", "m");
         }},
        {"templates_refresh", "templates.json", json_store::to_pretty_text(edited),
         [](Stores& stores) { stores.templates->load_templates(); }},
        {"templates_add", "templates.json", json_store::to_pretty_text(tmpl),
         [](Stores& stores) { stores.templates->add_template("New", "prompt"); }},
        {"banner", "banner_state.json", R"({"other":1.5})",
         [](Stores& stores) {
             app::ShownNotices run;
             stores.notices->_should_show_banner(Json{{"id", "n"}, {"text", "t"}, {"frequency", "always"}}, run);
         }},
    };
}

class StoreFaults : public ::testing::TestWithParam<std::size_t> {
  protected:
    void SetUp() override {
        templates::DEFAULT_TEMPLATES();  // the shipped set is read from the real disk, once
        op_ = operations()[GetParam()];
        path_ = home_.path(op_.file);
    }

    // A fresh layer holding only the old file, safely on disk.
    std::unique_ptr<fake::FaultFileLayer> fresh_layer() {
        auto layer = std::make_unique<fake::FaultFileLayer>();
        layer->put(path_, op_.old_content);
        return layer;
    }

    // The file must be the old content or one that the store meant to publish, and parse.
    void expect_old_or_published(const fake::FaultFileLayer& layer, const std::string& when) {
        auto now = layer.content(path_);
        ASSERT_TRUE(now.has_value()) << when << ": the file went missing";
        auto published = layer.published(path_);
        bool ok = *now == op_.old_content || std::find(published.begin(), published.end(), *now) != published.end();
        EXPECT_TRUE(ok) << when << ": torn content\n" << *now;
        EXPECT_TRUE(Json::accept(*now)) << when;
    }

    // The stores over `layer`, on the test's clock.
    Stores stores_on(fake::FaultFileLayer& layer) { return testing::stores_on(layer, clock_); }

    // A failed save is reported to the caller as SaveError; what these tests check is the file.
    void run_op(fake::FaultFileLayer& layer) {
        Stores stores = stores_on(layer);
        try {
            op_.run(stores);
        } catch (const json_store::SaveError&) {
        }
    }

    testing::TempHome home_;
    fake::FixedClock clock_{T0};
    testing::LogCapture logs_;
    StoreOperation op_;
    std::string path_;
};

TEST_P(StoreFaults, CrashAtEveryStepLeavesOldOrNew) {
    int total = 0;
    {
        auto layer = fresh_layer();
        Stores stores = stores_on(*layer);
        op_.run(stores);
        total = layer->operations();
        std::string new_content = layer->content(path_).value_or("");
        ASSERT_NE(new_content, op_.old_content);
        layer->crash();
        EXPECT_EQ(layer->content(path_), new_content) << "a finished write is durable";
    }
    ASSERT_GT(total, 2);
    for (int k = 0; k <= total; ++k) {
        auto layer = fresh_layer();
        layer->stop_after(k);
        run_op(*layer);
        layer->crash();
        expect_old_or_published(*layer, "crash after " + std::to_string(k) + " operations");
    }
}

TEST_P(StoreFaults, FailingAnyOperationKeepsTheFileWhole) {
    int total = 0;
    {
        auto layer = fresh_layer();
        Stores stores = stores_on(*layer);
        op_.run(stores);
        total = layer->operations();
    }
    for (int n = 1; n <= total; ++n) {
        auto layer = fresh_layer();
        layer->fail_operation(n);
        EXPECT_NO_THROW(run_op(*layer)) << "operation " << n;
        expect_old_or_published(*layer, "operation " + std::to_string(n) + " failed");
        layer->crash();
        expect_old_or_published(*layer, "operation " + std::to_string(n) + " failed, then a crash");
        // The next operation on a healthy disk leaves a clean store.
        Stores stores = stores_on(*layer);
        op_.run(stores);
        auto after = layer->content(path_);
        ASSERT_TRUE(after);
        EXPECT_TRUE(Json::accept(*after));
        for (const auto& p : layer->paths()) {
            EXPECT_FALSE(p.ends_with(".tmp")) << "temporary file left after a successful write: " << p;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreFaults, ::testing::Range<std::size_t>(0, operations().size()),
                         [](const auto& param_info) { return std::string(operations()[param_info.param].name); });

// The model must be able to see a torn file, or the tests above prove nothing: a write that
// skips the fsync before the rename is lost by the crash.
TEST(FaultFileLayer, CatchesARenameWithoutSync) {
    fake::FaultFileLayer layer;
    layer.put("/d/f", "old");
    int h = layer.create("/d/f.tmp");
    layer.write(h, "new");
    layer.close(h);
    layer.rename("/d/f.tmp", "/d/f");
    layer.sync_dir("/d");
    layer.crash();
    EXPECT_EQ(layer.content("/d/f"), "") << "renamed but unsynced data is gone";

    fake::FaultFileLayer layer2;
    layer2.put("/d/f", "old");
    write_file_atomic(layer2, "/d/f", "new");
    layer2.crash();
    EXPECT_EQ(layer2.content("/d/f"), "new");
}

// A child process rewrites the templates store in a loop, alternating two large lists, and is
// killed at a random moment; the file must hold one list or the other, whole.
TEST(StoreKill, KilledWriterLeavesOldOrNew) {
    testing::TempHome home;
    templates::DEFAULT_TEMPLATES();
    Stores stores = testing::real_stores();
    std::vector<templates::Template> a;
    std::vector<templates::Template> b;
    for (int i = 0; i < 400; ++i) {
        a.push_back({fmt::format("a{:07}", i), "A", std::string(300, 'a'), false});
        b.push_back({fmt::format("b{:07}", i), "B", std::string(500, 'b'), false});
    }
    const std::string text_a = json_store::to_pretty_text(templates::to_json(a));
    const std::string text_b = json_store::to_pretty_text(templates::to_json(b));
    stores.templates->save_templates(a);

    const int killed = testing::kill_writer_at_random(
        [&] {
            for (int i = 0;; ++i) {
                stores.templates->save_templates(i % 2 == 0 ? b : a);
            }
        },
        [&](int round) {
            std::string now = home.read("templates.json");
            ASSERT_TRUE(now == text_a || now == text_b)
                << "round " << round << ": torn file of " << now.size() << " bytes";
        },
        12, 12345);
    EXPECT_EQ(killed, 12);
}

// Eight threads adding at once lose no entry and corrupt nothing, half of them through a second
// set of stores on the same files.
TEST(StoreThreads, EightThreadsLoseNothing) {
    testing::TempHome home;
    Stores stores = testing::real_stores();
    Stores twins = testing::real_stores();
    app::ShownNotices run;
    constexpr int THREADS = 8;
    constexpr int HISTORY_EACH = 6;  // 48 entries, under the 50 kept
    constexpr int AUDIT_EACH = 2;    // 16 entries, under the 20 kept
    constexpr int NOTICES_EACH = 10;
    std::atomic<int> once_shown{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &once_shown, &run, &mine = t % 2 == 0 ? stores : twins] {
            for (int i = 0; i < HISTORY_EACH; ++i) {
                mine.history->add_entry(fmt::format("thread {} says entry number {}", t, i));
                if (i < AUDIT_EACH) {
                    mine.audit->add_entry(fmt::format("t{} e{}", t, i), "", std::vector<std::string>{"[X_1]"});
                }
            }
            for (int i = 0; i < NOTICES_EACH; ++i) {
                mine.notices->_should_show_banner(Json{{"id", fmt::format("{}-{}", t, i)}, {"text", "x"}}, run);
            }
            if (mine.notices->_should_show_banner(Json{{"id", "shared"}, {"text", "x"}, {"frequency", "once"}}, run)) {
                ++once_shown;
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    auto entries = stores.history->get_recent();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(THREADS * HISTORY_EACH));
    std::set<std::string> texts;
    for (const auto& e : entries) {
        texts.insert(e.raw_text());
    }
    EXPECT_EQ(texts.size(), entries.size());
    for (std::size_t i = 1; i < entries.size(); ++i) {
        EXPECT_GE(entries[i - 1].timestamp(), entries[i].timestamp());
    }
    EXPECT_EQ(stores.audit->get_recent().size(), static_cast<std::size_t>(THREADS * AUDIT_EACH));
    EXPECT_EQ(stores.notices->_read_banner_state().size(), static_cast<std::size_t>(THREADS * NOTICES_EACH + 1));
    EXPECT_EQ(once_shown.load(), 1);
}

}  // namespace
}  // namespace ombrel
