#pragma once
// The local models: fetching them from the Hugging Face model hub into the models folder,
// telling whether they are present, and reporting progress measured on disk.
//
// Layout: <models>/whisper/<size>/ (the Whisper repository, with model.bin) and <models>/gliner/
// (the GLiNER repository plus the backbone's tokenizer and configuration files that our GLiNER
// engine reads). Files arrive as `name.incomplete`, resume with a Range request after a cut,
// are checked against the hub's sha256 where it gives one, and are renamed when whole.
//
// Only one download writes the models folder at a time: a process-wide lock plus a lock file
// (`.download.lock`) in the folder, so a second download (another thread or process) waits.
//
// Hub address from HF_ENDPOINT (default https://huggingface.co); HF_TOKEN, when set, is sent as
// a bearer token and never logged.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::model_downloader {

struct WhisperModel {
    std::string size_name;
    std::string repo;
    int expected_mb;
};
const std::vector<WhisperModel>& WHISPER_MODELS();

inline constexpr const char* GLINER_HF_ID = "urchade/gliner_multi-v2.1";
inline constexpr int GLINER_EXPECTED_MB = 830;
// The backbone whose tokenizer and configuration the GLiNER engine needs.
inline constexpr const char* GLINER_BACKBONE_HF_ID = "microsoft/mdeberta-v3-base";

// Stage name, fraction (none when it cannot be measured), detail. Called from the downloading
// thread (start, done, skip) and from a poller thread (progress).
using ProgressCallback =
    std::function<void(const std::string& stage, std::optional<double> fraction, const std::string& detail)>;

// A model is present when its folder holds the marker written after every one of its files
// passed its size and checksum (and, for Whisper, model.bin; for GLiNER, a weights file).
bool is_whisper_present(const std::string& models_dir, const std::string& size_name = "medium.en");
bool is_gliner_present(const std::string& models_dir);
// The marker's name inside a model's folder.
inline constexpr const char* COMPLETE_MARKER = ".ombrel-complete";

// The model's folder. Throws std::invalid_argument "Unknown Whisper size: {size}" before creating
// anything, std::runtime_error when the download fails.
std::string download_whisper(const std::string& models_dir, const std::string& size_name = "medium.en",
                             ProgressCallback progress_cb = nullptr);
// The gliner folder. Throws std::runtime_error when the download fails.
std::string download_gliner(const std::string& models_dir, ProgressCallback progress_cb = nullptr);
// Returns when both models are present; throws what the downloads throw.
void ensure_all(const std::string& models_dir, const std::string& whisper_size = "medium.en",
                ProgressCallback progress_cb = nullptr);

// Total size of the files below a folder in megabytes (bytes / 1048576); never fails.
double _dir_size_mb(const std::string& path);

}  // namespace ombrel::model_downloader
