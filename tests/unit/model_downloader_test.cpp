/*
 * Runs the model downloader against a fake hub and a temporary models folder. SetUp points
 * HF_ENDPOINT at the hub and lists a small Whisper repository; a test then changes the files or
 * switches on a fault such as a cut connection, starts a download, and checks the disk, the
 * requests the hub recorded and the progress reports. A model counts as present only with both its
 * weights and the marker of a finished download, which many tests here rely on. The environment is
 * process-wide, so TearDown removes the variables again.
 */
#include "ombrel/app/model_downloader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ombrel/base/log.h"
#include "testing/fake_hub.h"
#include "testing/temp_home.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
namespace md = model_downloader;
using testing::FakeHub;
using testing::HubFile;

// One progress call as received. The fraction is empty where no share is known yet, as in the
// start report.
struct Report {
    std::string stage;
    std::optional<double> fraction;
    std::string detail;
};

// Collects reports; shared so a poller that outlives the test writes into live memory.
struct Reports {
    std::mutex mutex;
    std::vector<Report> list;
    md::ProgressCallback callback() {
        return [this](const std::string& s, std::optional<double> f, const std::string& d) {
            // Reports can come from the downloader's poller while the test's thread reads the
            // list.
            std::lock_guard lock(mutex);
            list.push_back({s, f, d});
        };
    }
    std::vector<Report> get() {
        std::lock_guard lock(mutex);
        return list;
    }
};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, so tests can lay out an installed model with a single call per
// file.
void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Makes repeatable content: with seed 'a' it begins 'a', 'h', 'o', in steps of 7, and the pattern
// repeats after 251 bytes. Another seed gives different bytes of the same size, and a piece joined
// at a wrong offset normally shows as a mismatch.
std::string blob(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
    }
    return s;
}

class DownloaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only the path is set; the folder is not created, so a test can check that a refused
        // download leaves nothing behind.
        models = home.dir() + "/models";
        ::setenv("HF_ENDPOINT", (hub.url() + "/").c_str(), 1);
        ::unsetenv("HF_TOKEN");
        // The 300000 bytes of model.bin return in later tests: a resume halfway starts at 150000,
        // and an endless body is stopped at 300000.
        hub.repos["Systran/faster-whisper-medium.en"] = {
            {"config.json", {R"({"alignment_heads":[]})"}},
            {"model.bin", {blob(300000, 'a'), true}},
            {"vocabulary.txt", {"a\nb\n"}},
        };
    }
    void TearDown() override {
        ::unsetenv("HF_ENDPOINT");
        ::unsetenv("HF_TOKEN");
    }
    std::vector<std::string> paths_requested() {
        std::vector<std::string> out;
        for (const auto& r : hub.requests()) {
            out.push_back(r.path);
        }
        return out;
    }

    testing::TempHome home;
    FakeHub hub;
    std::string models;
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
};

// Index of the first report of `stage`, or -1.
int find(const std::vector<Report>& list, const std::string& stage) {
    // Gives a signed index so that -1 can mean absent; callers assert on it before they index the
    // list.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].stage == stage) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST_F(DownloaderTest, WhisperArrivesWholeWithProgress) {
    hub.delay_ms = 200;  // slow enough for the poller to report
    auto r = reports;
    const std::string folder = md::download_whisper(models, "medium.en", r->callback());
    EXPECT_EQ(folder, models + "/whisper/medium.en");
    const auto& repo = hub.repos["Systran/faster-whisper-medium.en"];
    for (const auto& [path, f] : repo) {
        EXPECT_EQ(read(folder + "/" + path), f.content) << path;
        // A file is fetched under the .incomplete name and gets its real name only when whole, so
        // none may be left after success.
        EXPECT_FALSE(fs::exists(folder + "/" + path + ".incomplete")) << path;
    }
    EXPECT_TRUE(md::is_whisper_present(models, "medium.en"));
    // The weights come last, so a cut download never looks installed.
    auto paths = paths_requested();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.back(), "/cdn/Systran/faster-whisper-medium.en/model.bin");
    EXPECT_EQ(paths[0], "/api/models/Systran/faster-whisper-medium.en/revision/main");

    auto list = r->get();
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list.front().stage, "whisper-start");
    EXPECT_FALSE(list.front().fraction);
    EXPECT_EQ(list.front().detail, "Downloading Whisper medium.en (~1500 MB)…");
    const int progress = find(list, "whisper-progress");
    const int done = find(list, "whisper-done");
    // Index 0 is the start report, so greater than 0 rules out both a missing stage and one in the
    // wrong place.
    ASSERT_GT(progress, 0);
    ASSERT_GT(done, progress);
    // The 300000 bytes are about 0.29 MB, shown as 0. The total is the nominal size of the model,
    // not what the hub lists.
    EXPECT_EQ(list[progress].detail, "0 MB of ~1500 MB");
    EXPECT_EQ(list[done].fraction, 1.0);
    EXPECT_EQ(list[done].detail, "Whisper medium.en ready");
}

TEST_F(DownloaderTest, ResumesACutConnectionWithRange) {
    hub.cut_once.insert("Systran/faster-whisper-medium.en/model.bin");
    md::download_whisper(models);
    EXPECT_EQ(read(models + "/whisper/medium.en/model.bin"),
              hub.repos["Systran/faster-whisper-medium.en"]["model.bin"].content);
    std::vector<std::string> ranges;
    for (const auto& r : hub.requests()) {
        if (r.path == "/cdn/Systran/faster-whisper-medium.en/model.bin") {
            ranges.push_back(r.range);
        }
    }
    // The first request asks for the whole file and has no range. After the cut at 150000 bytes
    // the second asks only for the rest.
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=150000-"}));
}

TEST_F(DownloaderTest, ResumesWhatAnEarlierRunLeft) {
    const std::string content = hub.repos["Systran/faster-whisper-medium.en"]["model.bin"].content;
    // These are the true first 1000 bytes, so the file comes out right only if the rest is
    // appended at that offset.
    write(models + "/whisper/medium.en/model.bin.incomplete", content.substr(0, 1000));
    md::download_whisper(models);
    EXPECT_EQ(read(models + "/whisper/medium.en/model.bin"), content);
    // The weights are requested last, so the final request is the one that resumes model.bin.
    EXPECT_EQ(hub.requests().back().range, "bytes=1000-");
}

TEST_F(DownloaderTest, RefusesAFileWithAWrongSha256) {
    // A digest of the right length that the content does not have, so the bytes arrive complete
    // but fail the check.
    hub.repos["Systran/faster-whisper-medium.en"]["model.bin"].listed_sha256 = std::string(64, '0');
    try {
        md::download_whisper(models);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("model.bin is damaged: sha256 "), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(models + "/whisper/medium.en/model.bin"));
    // The partial file has to go too: the next run would resume from it and fail the same check
    // again.
    EXPECT_FALSE(fs::exists(models + "/whisper/medium.en/model.bin.incomplete"));
    EXPECT_FALSE(md::is_whisper_present(models));
}

TEST_F(DownloaderTest, HubErrorsPropagateAfterStoppingThePoller) {
    // With the repository gone the hub answers 404. Whisper comes before GLiNER in ensure_all, so
    // the error must also keep any GLiNER stage from being reported.
    hub.repos.erase("Systran/faster-whisper-medium.en");
    auto r = reports;
    try {
        md::ensure_all(models, "medium.en", r->callback());
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("HTTP 404"), std::string::npos) << e.what();
    }
    for (const auto& rep : r->get()) {
        EXPECT_NE(rep.stage, "whisper-done");
        EXPECT_NE(rep.stage.substr(0, 6), "gliner");
    }
    EXPECT_FALSE(md::is_whisper_present(models));
}

TEST_F(DownloaderTest, AFullDiskFailsTheDownload) {
    fs::create_directories(models + "/whisper/medium.en");
    // Writes to /dev/full fail with ENOSPC. The downloader continues an existing .incomplete file,
    // so the link leads its writes to that device without filling a real disk.
    fs::create_symlink("/dev/full", models + "/whisper/medium.en/model.bin.incomplete");
    try {
        md::download_whisper(models);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(md::is_whisper_present(models));
}

TEST_F(DownloaderTest, RefusesPathsOutsideTheFolder) {
    // From whisper/medium.en two steps up is the models folder, so this name would land at
    // models/escape.txt. The second check below covers a result one step up.
    hub.repos["Systran/faster-whisper-medium.en"]["../../escape.txt"] = {"x"};
    EXPECT_THROW(md::download_whisper(models), std::runtime_error);
    EXPECT_FALSE(fs::exists(models + "/escape.txt"));
    EXPECT_FALSE(fs::exists(models + "/whisper/escape.txt"));
}

TEST_F(DownloaderTest, SendsTheTokenOnlyAsAHeader) {
    ::setenv("HF_TOKEN", "hf_secret", 1);
    std::vector<std::string> lines;
    log::set_observer([&lines](log::Level, const std::string& m) { lines.push_back(m); });
    md::download_whisper(models);
    // The observer refers to the local vector, so it is removed before that goes out of scope.
    log::set_observer({});
    for (const auto& r : hub.requests()) {
        // Holds for each recorded request, the API calls as well as the file downloads.
        EXPECT_EQ(r.authorization, "Bearer hf_secret") << r.path;
    }
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("hf_secret"), std::string::npos) << l;
    }
}

TEST_F(DownloaderTest, GlinerFolderGetsTheBackboneFilesAndSafetensorsOnly) {
    hub.repos["microsoft/mdeberta-v3-base"] = {{"config.json", {R"({"model_type":"deberta-v2"})"}},
                                               {"tokenizer_config.json", {R"({"do_lower_case": false})"}},
                                               {"spm.model", {blob(5000, 's'), true}},
                                               {"pytorch_model.bin", {blob(9000, 'p'), true}},
                                               {"tf_model.h5", {blob(100, 't'), true}}};
    // Both repositories go into the one gliner folder. Their pytorch_model.bin files and the
    // backbone's tf_model.h5 must stay out, since the weights used are the safetensors.
    hub.repos["urchade/gliner_multi-v2.1"] = {{"gliner_config.json", {R"({"max_width":12})"}},
                                              {"model.safetensors", {blob(20000, 'm'), true}},
                                              {"pytorch_model.bin", {blob(20000, 'q'), true}},
                                              {"README.md", {"# GLiNER"}}};
    auto r = reports;
    EXPECT_EQ(md::download_gliner(models, r->callback()), models + "/gliner");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(models + "/gliner")) {
        names.insert(e.path().filename().string());
    }
    // Compares the full set of names, so an unwanted weights file or a leftover .incomplete fails
    // as surely as a missing one.
    EXPECT_EQ(names, (std::set<std::string>{"config.json", "tokenizer_config.json", "spm.model", "gliner_config.json",
                                            "model.safetensors", "README.md", md::COMPLETE_MARKER}));
    EXPECT_EQ(read(models + "/gliner/spm.model"), hub.repos["microsoft/mdeberta-v3-base"]["spm.model"].content);
    EXPECT_TRUE(md::is_gliner_present(models));
    auto list = r->get();
    EXPECT_EQ(list.front().detail, "Downloading GLiNER multilingual (~830 MB)…");
    const int done = find(list, "gliner-done");
    ASSERT_GT(done, 0);
    EXPECT_EQ(list[done].detail, "GLiNER ready");
}

TEST_F(DownloaderTest, EnsureAllSkipsWhatIsPresent) {
    // One byte is enough: presence asks for a weights file and the marker, not for a size. The
    // GLiNER weights below sit in a subfolder to show that depth does not matter.
    write(models + "/whisper/medium.en/model.bin", "x");
    write(models + "/whisper/medium.en/" + md::COMPLETE_MARKER, "");
    write(models + "/gliner/sub/weights.bin", "x");
    write(models + "/gliner/" + md::COMPLETE_MARKER, "");
    auto r = reports;
    md::ensure_all(models, "medium.en", r->callback());
    auto list = r->get();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].stage, "whisper-skip");
    EXPECT_EQ(list[0].fraction, 1.0);
    EXPECT_EQ(list[0].detail, "Whisper medium.en already installed");
    EXPECT_EQ(list[1].stage, "gliner-skip");
    EXPECT_EQ(list[1].fraction, 1.0);
    EXPECT_EQ(list[1].detail, "GLiNER already installed");
    // Presence is decided from the disk alone, so an installed model needs no network.
    EXPECT_TRUE(hub.requests().empty());
    md::ensure_all(models);  // without a callback nothing is reported and nothing fails
}

TEST_F(DownloaderTest, TwoDownloadsAtOnceWriteOneAfterTheOther) {
    // GLiNER is installed beforehand, so the two threads compete only for Whisper and the lookups
    // counted below are for that one repository.
    write(models + "/gliner/model.safetensors", "x");
    write(models + "/gliner/" + md::COMPLETE_MARKER, "");
    std::thread a([this] { md::ensure_all(models); });
    std::thread b([this] { md::ensure_all(models); });
    a.join();
    b.join();
    int revisions = 0;
    for (const auto& p : paths_requested()) {
        revisions += p.find("/revision/") != std::string::npos ? 1 : 0;
    }
    // Each download that goes ahead looks up the revision once. A count of 1 means the second
    // thread waited, then found the model present and skipped it.
    EXPECT_EQ(revisions, 1);
    EXPECT_TRUE(md::is_whisper_present(models));
}

TEST_F(DownloaderTest, UnknownSizeCreatesNothing) {
    try {
        md::download_whisper(models, "tiny");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown Whisper size: tiny");
    }
    // The size is checked before any folder is made, so even the models folder does not exist.
    EXPECT_FALSE(fs::exists(models));
}

TEST_F(DownloaderTest, ProgressStopsAt099AndShowsTheRealAmount) {
    hub.repos["Systran/faster-whisper-small.en"] = {{"model.bin", {"w", true}}};
    fs::create_directories(models + "/whisper/small.en");
    { std::ofstream big(models + "/whisper/small.en/old.dat"); }
    // The folder's size is what counts as progress: 600 MB plus 600000 bytes is about 600.57 MB,
    // shown as 601. Against the nominal 484 MB that is about 1.24, which has to be held at 0.99
    // until the download is done.
    fs::resize_file(models + "/whisper/small.en/old.dat", 600ull * 1048576 + 600000);  // sparse
    hub.delay_ms = 200;
    auto r = reports;
    md::download_whisper(models, "small.en", r->callback());
    auto list = r->get();
    const int progress = find(list, "whisper-progress");
    ASSERT_GT(progress, 0);
    EXPECT_EQ(list[progress].fraction, 0.99);
    EXPECT_EQ(list[progress].detail, "601 MB of ~484 MB");
}

TEST_F(DownloaderTest, StopsAnEndlessBodyAtTheAnnouncedSize) {
    hub.endless.insert("Systran/faster-whisper-medium.en/model.bin");
    try {
        md::download_whisper(models);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("sent more than the announced 300000 bytes"), std::string::npos)
            << e.what();
    }
    // The announced 300000 bytes are about 0.29 MB, so 1 MB leaves room for the small files but
    // not for a body that keeps growing.
    EXPECT_LE(md::_dir_size_mb(models), 1.0);
    EXPECT_FALSE(fs::exists(models + "/whisper/medium.en/model.bin"));
    EXPECT_FALSE(md::is_whisper_present(models));
}

TEST_F(DownloaderTest, AListingPageThatLinksToItselfIsReadOnce) {
    hub.listing_loops = true;
    try {
        md::download_whisper(models);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("listing of Systran/faster-whisper-medium.en repeats a page"),
                  std::string::npos)
            << e.what();
    }
    // Each page of the file listing is one request with /tree/ in its path, so this counts the
    // pages read.
    int pages = 0;
    for (const auto& p : paths_requested()) {
        pages += p.find("/tree/") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(pages, 1);  // the link back to the page just read is not followed
    EXPECT_FALSE(md::is_whisper_present(models));
}

TEST_F(DownloaderTest, AHalfInstalledGlinerIsNotPresentUntilEveryFilePasses) {
    hub.repos["microsoft/mdeberta-v3-base"] = {{"spm.model", {blob(5000, 's'), true}}};
    hub.repos["urchade/gliner_multi-v2.1"] = {{"gliner_config.json", {R"({"max_width":12})"}},
                                              {"model.safetensors", {blob(20000, 'm'), true}}};
    // Weights left by an older install, and a same-size file that is not the listed one.
    write(models + "/gliner/pytorch_model.bin", "old weights");
    // Has the listed size of 5000 bytes but another seed, so a check by size alone would keep it.
    write(models + "/gliner/spm.model", blob(5000, 'x'));
    hub.repos["urchade/gliner_multi-v2.1"]["model.safetensors"].listed_sha256 = std::string(64, '0');
    EXPECT_THROW(md::download_gliner(models), std::runtime_error);
    // Weights are in the folder, both old and new, but the failed run wrote no marker. Without
    // that rule the mixed folder would pass as installed.
    EXPECT_FALSE(md::is_gliner_present(models));
    EXPECT_EQ(read(models + "/gliner/spm.model"), hub.repos["microsoft/mdeberta-v3-base"]["spm.model"].content)
        << "a file of the right size but the wrong checksum is fetched again";

    hub.repos["urchade/gliner_multi-v2.1"]["model.safetensors"].listed_sha256.clear();
    // Runs over the folder the failed attempt left, so it also shows that such a folder can be
    // completed in place.
    md::download_gliner(models);
    EXPECT_TRUE(md::is_gliner_present(models));
    EXPECT_EQ(read(models + "/gliner/model.safetensors"),
              hub.repos["urchade/gliner_multi-v2.1"]["model.safetensors"].content);
}

// Builds the folders up one file at a time, so each check shows what the file just added changes:
// other files and partial weights do not count, weights alone are not enough, and weights with the
// marker are.
TEST(Presence, Table) {
    testing::TempHome home;
    const std::string m = home.dir() + "/models";
    EXPECT_FALSE(md::is_whisper_present(m));
    write(m + "/whisper/medium.en/config.json", "{}");
    write(m + "/whisper/medium.en/model.bin.incomplete", "half");
    EXPECT_FALSE(md::is_whisper_present(m));
    write(m + "/whisper/medium.en/model.bin", "w");
    EXPECT_FALSE(md::is_whisper_present(m)) << "without the marker of a finished download";
    write(m + "/whisper/medium.en/" + md::COMPLETE_MARKER, "");
    EXPECT_TRUE(md::is_whisper_present(m));
    // Each size has its own folder, so one installed size says nothing about another.
    EXPECT_FALSE(md::is_whisper_present(m, "small.en"));

    EXPECT_FALSE(md::is_gliner_present(m));
    write(m + "/gliner/gliner_config.json", "{}");
    write(m + "/gliner/model.safetensors.incomplete", "half");
    EXPECT_FALSE(md::is_gliner_present(m));
    // Weights are looked for at any depth, so this file does count and only the marker is still
    // missing.
    write(m + "/gliner/deep/er/w.bin", "w");
    EXPECT_FALSE(md::is_gliner_present(m)) << "without the marker of a finished download";
    write(m + "/gliner/" + md::COMPLETE_MARKER, "");
    EXPECT_TRUE(md::is_gliner_present(m));

    // The files hold 2 bytes of config, 4 of partial weights and 1 of weights, and the marker is
    // empty: 7 bytes in all, so partial files are included. The tolerance is far below one byte,
    // which is about 1e-6 MB.
    EXPECT_NEAR(md::_dir_size_mb(m + "/whisper"), (2.0 + 4 + 1) / 1048576.0, 1e-12);
    // A folder that does not exist counts as empty instead of raising an error.
    EXPECT_EQ(md::_dir_size_mb(m + "/missing"), 0.0);
}

}  // namespace
}  // namespace ombrel
