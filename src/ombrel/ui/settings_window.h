#pragma once
// Settings ("Settings…" in the tray): the hotkey (press the key to set it), the microphone, start
// at login and whether local mode may fall back to the cloud. Save writes each changed setting
// through the configuration store and into the shared map; a failure is told in a notification.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
};

// The hotkey setting's name for a key pressed: the specific left/right name; nothing for a key
// that a hotkey cannot be.
std::optional<std::string> hotkey_name_for_vk(std::uint32_t vk);
// The key as a person calls it ("Right Alt", "F9"), from its setting name.
std::string hotkey_label(const std::string& setting);

class SettingsWindow : public QWidget {
    Q_OBJECT

  public:
    // `config` is the shared map; it must outlive the window.
    SettingsWindow(Config& config, SettingsServices services);

    QPushButton* hotkey_button() const { return hotkey_button_; }
    QLabel* hotkey_warning() const { return hotkey_warning_; }
    QComboBox* microphone_box() const { return microphone_box_; }
    QCheckBox* start_at_login_box() const { return start_at_login_box_; }
    QCheckBox* never_cloud_box() const { return never_cloud_box_; }
    QPushButton* save_button() const { return save_; }
    QPushButton* cancel_button() const { return cancel_; }

    // The hotkey shown (its setting name), and whether a key press sets it now.
    const std::string& chosen_hotkey() const { return hotkey_; }
    bool capturing() const { return capturing_; }
    // The device name chosen; empty for "System default".
    std::string chosen_device() const;

    void save();

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void set_hotkey(const std::string& name, bool is_level3_shift);

    Config& config_;
    SettingsServices services_;
    std::string hotkey_;
    bool capturing_ = false;

    QPushButton* hotkey_button_ = nullptr;
    QLabel* hotkey_warning_ = nullptr;
    QComboBox* microphone_box_ = nullptr;
    QCheckBox* start_at_login_box_ = nullptr;
    QCheckBox* never_cloud_box_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// The menu action (main thread): opens the window with the focus, as the user asked for it.
SettingsWindow* _on_settings(Config& config, SettingsServices services);

}  // namespace ombrel::ui
