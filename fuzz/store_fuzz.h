#pragma once
// Shared set-up of the store fuzz targets: the stores run over the in-memory file layer (so a
// run touches no disk), in a private OMBREL_HOME, on a fixed clock, with the log silenced.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ombrel/base/paths.h"
#include "ombrel/base/storage.h"
#include "ombrel/fake/fault_file_layer.h"
#include "ombrel/fake/wall_clock.h"
#include "ombrel/settings/config.h"
#include "ombrel/settings/stores.h"
#include "ombrel/settings/templates.h"

namespace ombrel::fuzz {

inline constexpr double NOW = 1'800'000'000.0;

// Prepares the process once; returns the data folder the stores use.
inline const std::string& init() {
    static const std::string home = [] {
        char tmpl[] = "/tmp/ombrel-fuzz-XXXXXX";
        std::string dir = ::mkdtemp(tmpl);
        ::setenv("OMBREL_HOME", dir.c_str(), 1);
        // libFuzzer ends the run with exit(): the folder goes with it (the stores write only to
        // the in-memory disk, but the shipped templates are read through the real one).
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::getenv("OMBREL_HOME"), ec);
        });
        templates::DEFAULT_TEMPLATES();  // the shipped set, from the real disk, before the layer
        if (std::freopen("/dev/null", "w", stdout) == nullptr) {
            std::abort();
        }
        return dir;
    }();
    return home;
}

// A fresh in-memory disk holding `content` as the file `name` of the data folder.
class Disk {
  public:
    Disk(const std::string& name, const std::string& content) : path_(init() + "/" + name) {
        layer_.put(path_, content);
    }
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;

    fake::FaultFileLayer& layer() { return layer_; }
    // Stores on this disk and a clock held at NOW; they must not outlive the disk.
    Stores stores() {
        static const fake::FixedClock clock(NOW);
        return make_stores(Storage{std::shared_ptr<FileLayer>(std::shared_ptr<void>(), &layer_),
                                   std::shared_ptr<const WallClock>(std::shared_ptr<void>(), &clock)});
    }
    // The file as it is now; aborts (a finding) when it went missing.
    std::string file() const {
        auto c = layer_.content(path_);
        if (!c) {
            std::abort();
        }
        return *c;
    }
    std::size_t writes() const { return layer_.published(path_).size(); }

  private:
    fake::FaultFileLayer layer_;
    std::string path_;
};

// Aborts with a message: the fuzzer reports it as a crash with the input that caused it.
inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

inline Json parse_or_abort(const std::string& text) {
    Json j = Json::parse(text, nullptr, false);
    check(!j.is_discarded(), "a store wrote text that does not parse");
    return j;
}

}  // namespace ombrel::fuzz
