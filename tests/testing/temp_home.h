/*
 * The constructor makes a fresh directory under /tmp and points OMBREL_HOME at it, and the
 * destructor puts the earlier value back and deletes the directory. In between, the helpers
 * resolve bare file names inside it. The variable belongs to the whole process, so objects that
 * overlap must be destroyed in reverse order of creation.
 */
#pragma once
// A private OMBREL_HOME for one test: every store, the lock and the seal key go there.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ombrel/base/atomic_file.h"

namespace ombrel::testing {

class TempHome {
  public:
    TempHome() {
        // mkdtemp replaces the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/ombrel-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        const char* old = std::getenv("OMBREL_HOME");
        had_old_ = old != nullptr;
        if (had_old_) {
            // Copied before setenv below, which may invalidate the pointer getenv returned.
            old_ = old;
        }
        ::setenv("OMBREL_HOME", dir_.c_str(), 1);
    }
    ~TempHome() {
        if (had_old_) {
            ::setenv("OMBREL_HOME", old_.c_str(), 1);
        } else {
            ::unsetenv("OMBREL_HOME");
        }
        // With an error_code a failed removal is ignored; an exception leaving a destructor would
        // end the program.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const { write_file_atomic(path(name), content); }
    // A file that read_file gives no value for looks the same as an empty one here.
    std::string read(const std::string& name) const { return read_file(path(name)).value_or(""); }

  private:
    std::string dir_;
    std::string old_;
    bool had_old_ = false;
};

}  // namespace ombrel::testing
