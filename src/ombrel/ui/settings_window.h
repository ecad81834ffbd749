#pragma once
// Settings ("Settings…" in the tray): the hotkey (press the key to set it), the microphone, the
// private-mode Whisper size and the download of the local models (progress, retry), start at
// login and whether local mode may fall back to the cloud. Save writes each changed setting
// through the configuration store and into the shared map; a failure is told in a notification.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/app/model_download_job.h"
#include "ombrel/app/tray_state.h"
#include "ombrel/platform/audio_input.h"
#include "ombrel/settings/config.h"

class QKeyEvent;

namespace ombrel::ui {

struct SettingsServices {
    // The microphones the audio back end lists; may throw platform::AudioError.
    std::function<std::vector<platform::InputDevice>()> list_input_devices;
    // The virtual-key code of a key by the platform's code for it (QKeyEvent::nativeScanCode);
    // 0 when the key has none.
    std::function<std::uint32_t(std::uint32_t native_code)> vk_for_native_key;
    // Makes the running listener use the hotkey now in the configuration (app::switch_hotkeys);
    // false when it could not.
    std::function<bool()> switch_hotkey;
    // The models folder; empty means paths::get_models_dir().
    std::string models_dir;
};

class WindowLink;

// The hotkey setting's name for a key pressed: the specific left/right name; nothing for a key
// that a hotkey cannot be.
std::optional<std::string> hotkey_name_for_vk(std::uint32_t vk);
// The key as a person calls it ("Right Alt", "F9"), from its setting name.
std::string hotkey_label(const std::string& setting);

class SettingsWindow : public QWidget {
    Q_OBJECT

  public:
    // `config` is the shared map and `tray_state` the run's; both must outlive the window.
    // `download` is the run's one model download job, which every Settings window starts and
    // shows (required: std::invalid_argument when null).
    SettingsWindow(Config& config, app::TrayState& tray_state, std::shared_ptr<app::ModelDownloadJob> download,
                   SettingsServices services);
    ~SettingsWindow() override;

    QPushButton* hotkey_button() const { return hotkey_button_; }
    QLabel* hotkey_warning() const { return hotkey_warning_; }
    QComboBox* microphone_box() const { return microphone_box_; }
    QCheckBox* start_at_login_box() const { return start_at_login_box_; }
    QComboBox* model_size_box() const { return model_size_box_; }
    QPushButton* download_button() const { return download_button_; }
    QProgressBar* download_progress() const { return download_progress_; }
    QLabel* download_status() const { return download_status_; }
    QCheckBox* never_cloud_box() const { return never_cloud_box_; }
    QPushButton* save_button() const { return save_; }
    QPushButton* cancel_button() const { return cancel_; }

    // The hotkey shown (its setting name), and whether a key press sets it now.
    const std::string& chosen_hotkey() const { return hotkey_; }
    bool capturing() const { return capturing_; }
    // The device name chosen; empty for "System default".
    std::string chosen_device() const;
    // The Whisper size chosen (`stt.model_size`).
    std::string chosen_model_size() const;

    void save();

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void set_hotkey(const std::string& name, bool is_level3_shift);
    void start_download();
    // Shows the download's state, or whether the chosen size is installed when none has run.
    void show_download(const app::ModelDownloadStatus& status);

    Config& config_;
    app::TrayState& tray_state_;
    SettingsServices services_;
    std::shared_ptr<app::ModelDownloadJob> download_;
    std::string models_dir_;
    std::shared_ptr<WindowLink> link_;
    std::string hotkey_;
    bool capturing_ = false;

    QPushButton* hotkey_button_ = nullptr;
    QLabel* hotkey_warning_ = nullptr;
    QComboBox* microphone_box_ = nullptr;
    QCheckBox* start_at_login_box_ = nullptr;
    QComboBox* model_size_box_ = nullptr;
    QPushButton* download_button_ = nullptr;
    QProgressBar* download_progress_ = nullptr;
    QLabel* download_status_ = nullptr;
    QCheckBox* never_cloud_box_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// The menu action (main thread): opens the window with the focus, as the user asked for it.
SettingsWindow* _on_settings(Config& config, app::TrayState& tray_state,
                             std::shared_ptr<app::ModelDownloadJob> download, SettingsServices services);

}  // namespace ombrel::ui
