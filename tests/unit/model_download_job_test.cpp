// The Settings download job: one run at a time, what its watcher sees, late reports of an earlier
// run, and the balloon when no window showed the end.
#include "ombrel/app/model_download_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "ombrel/fake/tray.h"

namespace ombrel {
namespace {

using State = app::ModelDownloadStatus::State;

// A download that waits for the test to let it end, with success or an error.
struct Gate {
    // Guards the fields below, which the job's download and the test's own thread both use.
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    bool open = false;
    std::string error;  // thrown when not empty
    model_downloader::ProgressCallback last_progress;

    app::ModelDownloadJob::Download download() {
        // The callable keeps a pointer to this Gate, so a test declares the Gate before the job
        // and thereby destroys it after the job.
        return [this](const std::string&, const std::string&, model_downloader::ProgressCallback progress) {
            // Reported before started goes up, so once wait_started returns, this report has been
            // made. It also runs without the mutex held, which keeps the watcher's work outside
            // the lock.
            progress("whisper-progress", 0.25, "121 MB of ~484 MB");
            std::unique_lock lock(mutex);
            ++started;
            last_progress = progress;
            cv.notify_all();
            // The predicate covers spurious wakeups and a finish that came before the wait began.
            cv.wait(lock, [&] { return open; });
            // Closes the gate again, so the next run waits for a finish of its own instead of
            // passing straight through.
            open = false;
            if (!error.empty()) {
                throw std::runtime_error(error);
            }
        };
    }
    // The count runs over all downloads of this Gate, so a retry waits for 2. After five seconds
    // the assertion fails, which leaves only this helper and not the calling test.
    void wait_started(int n) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return started >= n; }));
    }
    void finish(std::string with_error) {
        std::lock_guard lock(mutex);
        // Set on each finish, so an empty string clears the error of the run before and lets the
        // retry succeed.
        error = std::move(with_error);
        open = true;
        cv.notify_all();
    }
};

// Polls 500 times at 10 ms, about five seconds in all. A state that lasts less than one interval
// can be missed, so wait only for one that stays, such as Failed or Done.
bool wait_for_state(app::ModelDownloadJob& job, State state) {
    for (int i = 0; i < 500; ++i) {
        if (job.status().state == state) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct Seen {
    std::mutex mutex;
    std::vector<app::ModelDownloadStatus> list;
    // The value returned tells the job whether a window showed the report: with true no balloon
    // follows, with false the end of the run is told in one.
    app::ModelDownloadJob::Watcher watcher(bool shown) {
        return [this, shown](const app::ModelDownloadStatus& s) {
            std::lock_guard lock(mutex);
            list.push_back(s);
            return shown;
        };
    }
    std::vector<app::ModelDownloadStatus> get() {
        // Copies under the lock, because the job may append a report while the test reads.
        std::lock_guard lock(mutex);
        return list;
    }
};

class ModelDownloadJobTest : public ::testing::Test {
  protected:
    void SetUp() override { tray->set_tray_icon(icon); }
    std::shared_ptr<app::TrayState> tray = std::make_shared<app::TrayState>(nullptr);
    std::shared_ptr<fake::FakeTrayIcon> icon = std::make_shared<fake::FakeTrayIcon>();
};

TEST_F(ModelDownloadJobTest, OneRunAtATimeThenARetry) {
    Gate gate;
    Seen seen;
    app::ModelDownloadJob job(tray, gate.download());
    job.watch(seen.watcher(true));
    ASSERT_TRUE(job.start("/models", "small.en"));
    gate.wait_started(1);
    EXPECT_FALSE(job.start("/models", "small.en"));  // still running
    gate.finish("Model hub answered HTTP 503");
    ASSERT_TRUE(wait_for_state(job, State::Failed));

    auto list = seen.get();
    // One report when the run starts, one from the Gate's progress call and one for the failure;
    // the refused second start adds none.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].state, State::Running);
    EXPECT_TRUE(list[0].stage.empty());
    EXPECT_EQ(list[0].whisper_size, "small.en");
    EXPECT_EQ(list[1].stage, "whisper-progress");
    EXPECT_EQ(list[1].fraction, 0.25);
    EXPECT_EQ(list[1].detail, "121 MB of ~484 MB");
    EXPECT_EQ(list[2].state, State::Failed);
    EXPECT_EQ(list[2].error, "Model hub answered HTTP 503");

    // The retry starts afresh and ends well; the window saw everything, so no balloon.
    ASSERT_TRUE(job.start("/models", "small.en"));
    gate.wait_started(2);
    // The Gate still holds the retry here, so it is the start itself that cleared the error of the
    // first run.
    EXPECT_TRUE(job.status().error.empty());
    gate.finish("");
    ASSERT_TRUE(wait_for_state(job, State::Done));
    EXPECT_EQ(job.status().fraction, 1.0);
    EXPECT_TRUE(icon->notes().empty());
}

TEST_F(ModelDownloadJobTest, ALateReportOfAnEarlierRunChangesNothing) {
    Gate gate;
    app::ModelDownloadJob job(tray, gate.download());
    ASSERT_TRUE(job.start("/models", "medium.en"));
    gate.wait_started(1);
    model_downloader::ProgressCallback first_run;
    {
        // The retry overwrites last_progress, so the first run's callback has to be copied out
        // now, under the lock the download uses.
        std::lock_guard lock(gate.mutex);
        first_run = gate.last_progress;
    }
    gate.finish("cut");
    ASSERT_TRUE(wait_for_state(job, State::Failed));
    // The first run's poller, which is not waited for, reports after its run failed ...
    first_run("whisper-progress", 0.5, "750 MB of ~1500 MB");
    EXPECT_EQ(job.status().state, State::Failed);
    // The Gate reports this same text for either model size, so a detail of 750 MB could only have
    // come from the late call.
    EXPECT_EQ(job.status().detail, "121 MB of ~484 MB");
    // ... and while the retry runs.
    ASSERT_TRUE(job.start("/models", "medium.en"));
    gate.wait_started(2);
    first_run("whisper-progress", 0.5, "750 MB of ~1500 MB");
    EXPECT_EQ(job.status().state, State::Running);
    EXPECT_EQ(job.status().detail, "121 MB of ~484 MB");
    gate.finish("");
    ASSERT_TRUE(wait_for_state(job, State::Done));
}

TEST_F(ModelDownloadJobTest, AnEndNoWindowShowedIsToldInABalloon) {
    Gate gate;
    Seen seen;
    app::ModelDownloadJob job(tray, gate.download());
    job.watch(seen.watcher(false));  // a window that has closed
    ASSERT_TRUE(job.start("/models", "small.en"));
    gate.wait_started(1);
    gate.finish("Model hub answered HTTP 404 for http://hub/x");
    ASSERT_TRUE(wait_for_state(job, State::Failed));
    job.watch({});  // no window at all
    ASSERT_TRUE(job.start("/models", "small.en"));
    gate.wait_started(2);
    gate.finish("");
    ASSERT_TRUE(wait_for_state(job, State::Done));
    // The state may turn Done before the balloon is shown, so the second note gets up to about a
    // second to arrive.
    for (int i = 0; i < 100 && icon->notes().size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Each note is its title and text joined by a bar. The job adds the retry hint to the
    // download's own error.
    EXPECT_EQ(icon->notes(),
              (std::vector<std::string>{"Local model download failed|Model hub answered HTTP 404 for http://hub/x. You "
                                        "can retry from the menu bar.",
                                        "Local models ready|Whisper small.en and GLiNER are on this computer."}));
}

}  // namespace
}  // namespace ombrel
