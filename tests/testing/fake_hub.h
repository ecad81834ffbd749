#pragma once
// A loopback Hugging Face hub: the revision and tree APIs and /resolve downloads (through a
// redirect to a /cdn path, with Range support), for repositories of small files that a test
// defines. It records every request and can cut a download half-way or serve a wrong file.
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/base/text.h"
#include "ombrel/settings/config.h"
#include "testing/loopback.h"

namespace ombrel::testing {

struct HubFile {
    std::string content;
    bool lfs = false;           // listed with an lfs.oid (sha256)
    std::string listed_sha256;  // overrides the real sha256 in the listing
};

struct HubRequest {
    std::string path;
    std::string range;          // the Range header, empty when none
    std::string authorization;  // the Authorization header, empty when none
};

class FakeHub {
  public:
    std::map<std::string, std::map<std::string, HubFile>> repos;  // repo -> path -> file
    std::set<std::string> cut_once;                               // "repo/path": the first download stops half-way
    std::set<std::string> endless;                                // "repo/path": the body never ends
    bool listing_loops = false;                                   // every listing page names itself as the next one
    std::string commit = "0123456789abcdef0123456789abcdef01234567";
    std::atomic<int> delay_ms{0};  // before every file download answers

    FakeHub() {
        auto& s = server.server;
        // One request per connection: stopping then never waits for an idle kept-alive one.
        s.set_keep_alive_max_count(1);
        s.Get(R"(/api/models/([^/]+/[^/]+)/revision/main)",
              [this](const httplib::Request& req, httplib::Response& res) {
                  record(req);
                  if (!repos.count(req.matches[1])) {
                      res.status = 404;
                      res.set_content(R"({"error":"Repository not found"})", "application/json");
                      return;
                  }
                  res.set_content(Json{{"id", req.matches[1]}, {"sha", commit}}.dump(), "application/json");
              });
        s.Get(R"(/api/models/([^/]+/[^/]+)/tree/([0-9a-f]+))", [this](const httplib::Request& req,
                                                                      httplib::Response& res) {
            record(req);
            auto it = repos.find(req.matches[1]);
            if (it == repos.end() || req.matches[2] != commit || req.get_param_value("recursive") != "true") {
                res.status = 404;
                return;
            }
            Json items = Json::array();
            std::set<std::string> dirs;
            for (const auto& [path, f] : it->second) {
                if (auto slash = path.rfind('/');
                    slash != std::string::npos && dirs.insert(path.substr(0, slash)).second) {
                    items.push_back(
                        Json{{"type", "directory"}, {"oid", "d"}, {"size", 0}, {"path", path.substr(0, slash)}});
                }
                Json item{
                    {"type", "file"}, {"oid", "git-oid"}, {"size", f.lfs ? 134 : f.content.size()}, {"path", path}};
                if (f.lfs) {
                    item["lfs"] = Json{{"oid", f.listed_sha256.empty() ? sha256(f.content) : f.listed_sha256},
                                       {"size", f.content.size()},
                                       {"pointerSize", 134}};
                }
                items.push_back(item);
            }
            // Two pages, joined by a Link header, when the listing has more than two entries.
            const bool second = req.has_param("cursor");
            Json page = Json::array();
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (items.size() <= 2 || (i < 2) != second) {
                    page.push_back(items[i]);
                }
            }
            if (listing_loops) {
                res.set_header("Link", "<" + server.url() + req.path + "?recursive=true>; rel=\"next\"");
            } else if (!second && items.size() > 2) {
                res.set_header("Link", "<" + server.url() + req.path + "?recursive=true&cursor=2>; rel=\"next\"");
            }
            res.set_content(page.dump(), "application/json");
        });
        s.Get(R"(/([^/]+/[^/]+)/resolve/([0-9a-f]+)/(.+))",
              [this](const httplib::Request& req, httplib::Response& res) {
                  record(req);
                  res.status = 302;
                  res.set_header("Location", "/cdn/" + std::string(req.matches[1]) + "/" + std::string(req.matches[3]));
              });
        s.Get(R"(/cdn/([^/]+/[^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
            const std::string repo = req.matches[1];
            const std::string path = req.matches[2];
            auto it = repos.find(repo);
            if (it == repos.end() || !it->second.count(path)) {
                res.status = 404;
                res.set_content("Entry not found", "text/plain");
                return;
            }
            const std::string content = it->second.at(path).content;
            bool cut = false;
            bool without_end = false;
            {
                std::lock_guard lock(mutex_);
                cut = cut_once.erase(repo + "/" + path) > 0;
                without_end = endless.count(repo + "/" + path) > 0;
            }
            if (without_end) {
                // The file, then the same bytes again and again, chunked, for as long as the client reads.
                res.set_chunked_content_provider("application/octet-stream",
                                                 [content](std::size_t, httplib::DataSink& sink) {
                                                     return sink.write(content.data(), content.size());
                                                 });
                return;
            }
            if (cut) {
                // Announce the whole file, send half of it, then drop the connection.
                res.set_content_provider(content.size(), "application/octet-stream",
                                         [content](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             if (offset >= content.size() / 2) {
                                                 return false;
                                             }
                                             sink.write(content.data() + offset, content.size() / 2 - offset);
                                             return true;
                                         });
                return;
            }
            res.set_content(content, "application/octet-stream");
        });
        server.start();
    }

    std::string url() const { return server.url(); }

    std::vector<HubRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    static std::string sha256(const std::string& data) {
        unsigned char out[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        return text::hex(out);
    }

  private:
    void record(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        requests_.push_back({req.path, req.get_header_value("Range"), req.get_header_value("Authorization")});
    }

    LoopbackServer server;
    mutable std::mutex mutex_;
    std::vector<HubRequest> requests_;
};

}  // namespace ombrel::testing
