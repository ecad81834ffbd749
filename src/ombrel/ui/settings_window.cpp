/*
 * Shows the settings form, filled from the shared config, and writes the choices back when Save is
 * pressed; a model download starts at once, without Save. Clicking the hotkey button puts the
 * window into a capture state, in which the next key press passes through event and keyPressEvent
 * to set_hotkey, and the choice waits in hotkey_. Download reports arrive through a watcher that
 * posts them to show_download, which redraws the button, bar and status line from a single status
 * value. Saving stores only what differs from the config, then switches the hotkey, updates
 * autostart and closes the window.
 */
#include "ombrel/ui/settings_window.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ombrel/app/autostart.h"
#include "ombrel/app/tray_state.h"
#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/dictation/pipeline.h"
#include "ombrel/dictation/stt_local.h"
#include "ombrel/ui/dialogs.h"
#include "ombrel/ui/window_link.h"

namespace ombrel::ui {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The keysym xkb gives Right Alt on layouts where it is AltGr (the third-level chooser).
constexpr std::uint32_t ISO_LEVEL3_SHIFT = 0xfe03;

constexpr const char* SYSTEM_DEFAULT = "System default";

// A row of the form: its label, then `field` (the label's Alt+letter goes to it).
QHBoxLayout* row(QVBoxLayout* into, const char* label, QWidget* field, int stretch = 0) {
    auto* r = new QHBoxLayout;
    r->setContentsMargins(16, 6, 16, 6);
    r->setSpacing(8);
    auto* l = new QLabel(label);
    l->setMinimumWidth(110);
    l->setBuddy(field);
    r->addWidget(l);
    r->addWidget(field, stretch);
    into->addLayout(r);
    // Returned so the caller can add to the same line: a stretch that keeps the field from filling
    // it, or the download bar.
    return r;
}

// What is still to download for Whisper `size`, or that both models are installed.
std::string presence_text(const std::string& models_dir, const std::string& size) {
    std::vector<std::string> missing;
    if (!model_downloader::is_whisper_present(models_dir, size)) {
        std::string whisper = "Whisper " + size;
        // A size that is not in the table gets no figure: the text then names it without the
        // megabytes.
        for (const auto& m : model_downloader::WHISPER_MODELS()) {
            if (m.size_name == size) {
                whisper += " (~" + std::to_string(m.expected_mb) + " MB)";
            }
        }
        missing.push_back(whisper);
    }
    if (!model_downloader::is_gliner_present(models_dir)) {
        missing.push_back("GLiNER (~" + std::to_string(model_downloader::GLINER_EXPECTED_MB) + " MB)");
    }
    if (missing.empty()) {
        return "Whisper " + size + " and GLiNER are installed.";
    }
    // One or two entries are left here, Whisper before GLiNER, so index 0 always exists and index
    // 1 needs the test.
    return "Not downloaded yet: " + missing[0] + (missing.size() > 1 ? " and " + missing[1] : "") + ".";
}

}  // namespace

// An empty result makes keyPressEvent refuse the key and keep the previous hotkey.
std::optional<std::string> hotkey_name_for_vk(std::uint32_t vk) {
    // The generic names ("ctrl", "alt") have no listener name: the specific one is what was pressed.
    for (const auto& key : config::KEY_NAMES()) {
        if (key.vk == vk && !key.listener.empty()) {
            return key.setting;
        }
    }
    return std::nullopt;
}

// Turns a listener name such as "caps lock" into "Caps Lock" for the button. A setting that is not
// in the table, or has no listener name, comes back unchanged, so the button still shows something
// for it.
std::string hotkey_label(const std::string& setting) {
    for (const auto& key : config::KEY_NAMES()) {
        if (key.setting == setting && !key.listener.empty()) {
            std::string label = key.listener;
            bool start = true;
            for (char& c : label) {
                if (start && c >= 'a' && c <= 'z') {
                    c = static_cast<char>(c - 'a' + 'A');
                }
                // Set after every character, so only a letter right after a space is raised: in
                // "caps lock" the space makes the "l" a start, and the "o" after it is not.
                start = c == ' ';
            }
            return label;
        }
    }
    return setting;
}

// The controls get their first values before their signals are connected, so filling the form sets
// off none of the handlers below. The download job must not be null, because the watcher, the size
// box and the button all use it without a further check.
SettingsWindow::SettingsWindow(Config& config, app::TrayState& tray_state,
                               std::shared_ptr<app::ModelDownloadJob> download, SettingsServices services)
    : QWidget(nullptr, Qt::Window),
      config_(config),
      tray_state_(tray_state),
      services_(std::move(services)),
      download_(std::move(download)),
      models_dir_(services_.models_dir.empty() ? paths::get_models_dir() : services_.models_dir),
      link_(std::make_shared<WindowLink>(this)) {
    if (!download_) {
        throw std::invalid_argument("the Settings window needs the run's model download job");
    }
    setObjectName("ombrelSettings");
    setWindowTitle("Ombrel Settings");
    resize(600, 400);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 10, 0, 0);
    layout->setSpacing(0);

    // The pending choice, which set_hotkey may change; the config keeps the old hotkey until save.
    hotkey_ = config_.get_string("hotkey", "alt_r");
    hotkey_button_ = new QPushButton(q(hotkey_label(hotkey_)));
    hotkey_button_->setObjectName("hotkey");
    hotkey_button_->setMinimumWidth(180);
    row(layout, "&Hotkey:", hotkey_button_)->addStretch(1);
    hotkey_warning_ = new QLabel;
    hotkey_warning_->setObjectName("hotkeyWarning");
    hotkey_warning_->setWordWrap(true);
    hotkey_warning_->setStyleSheet("color: #b35900;");
    hotkey_warning_->hide();
    auto* warning_row = new QHBoxLayout;
    warning_row->setContentsMargins(16, 0, 16, 6);
    warning_row->addWidget(hotkey_warning_);
    layout->addLayout(warning_row);

    microphone_box_ = new QComboBox;
    microphone_box_->setObjectName("microphone");
    // The visible text is for the user and the item data is what gets saved. Empty data stands for
    // the system default, matching an empty input_device in the config.
    microphone_box_->addItem(SYSTEM_DEFAULT, QString());
    const std::string saved_device = config_.get_string("input_device", "");
    std::vector<platform::InputDevice> devices;
    // A failed listing is logged and the list stays empty, so the window still opens with the
    // default and any saved device.
    try {
        if (services_.list_input_devices) {
            devices = services_.list_input_devices();
        }
    } catch (const std::exception& e) {
        log::warning("Could not list the audio input devices: {}", e.what());
    }
    // Index 0 is the system default, so 0 after the loop means the saved device was not found. If
    // the second of two devices matches, the box holds three items at that point and current
    // becomes 2.
    int current = 0;
    for (const auto& device : devices) {
        microphone_box_->addItem(q(device.description.empty() ? device.name : device.description), q(device.name));
        if (device.name == saved_device) {
            current = microphone_box_->count() - 1;
        }
    }
    if (!saved_device.empty() && current == 0) {
        // Unplugged since it was chosen: kept, so that saving other settings does not forget it.
        microphone_box_->addItem(q(saved_device + " (not connected)"), q(saved_device));
        current = microphone_box_->count() - 1;
    }
    microphone_box_->setCurrentIndex(current);
    // Together with the policy below, this sizes the box to about 32 characters and not to its
    // longest entry, so a long device description cannot widen the form.
    microphone_box_->setMinimumContentsLength(32);
    microphone_box_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    row(layout, "&Microphone:", microphone_box_, 1);

    // The Whisper size of private mode, each with its download; then the download of both models.
    model_size_box_ = new QComboBox;
    model_size_box_->setObjectName("modelSize");
    const std::string saved_size = stt_local::model_size(config_);
    for (const auto& m : model_downloader::WHISPER_MODELS()) {
        model_size_box_->addItem(q(m.size_name + " (" + std::to_string(m.expected_mb) + " MB download)"),
                                 q(m.size_name));
    }
    // Looks the size up by item data; -1 means the config names one that is not in the table. It
    // is then added as an entry of its own, so saving other settings does not replace it.
    int size_index = model_size_box_->findData(q(saved_size));
    if (size_index < 0) {
        model_size_box_->addItem(q(saved_size + " (unknown size)"), q(saved_size));
        size_index = model_size_box_->count() - 1;
    }
    model_size_box_->setCurrentIndex(size_index);
    row(layout, "Private m&odel:", model_size_box_)->addStretch(1);

    download_button_ = new QPushButton("Download");
    download_button_->setObjectName("downloadModels");
    download_progress_ = new QProgressBar;
    download_progress_->setObjectName("downloadProgress");
    download_progress_->setTextVisible(false);
    download_progress_->hide();
    auto* download_row = row(layout, "", download_button_);
    download_row->addWidget(download_progress_, 1);
    download_row->addStretch(0);  // takes the bar's room while it is hidden, so the button keeps its width
    download_status_ = new QLabel;
    download_status_->setObjectName("downloadStatus");
    download_status_->setWordWrap(true);
    auto* status_row = new QHBoxLayout;
    // Lines the status text up with the button above: 16 margin + 110 label width + 8 spacing =
    // 134. These are the numbers used in row, so change them together.
    status_row->setContentsMargins(16 + 110 + 8, 0, 16, 6);
    status_row->addWidget(download_status_);
    layout->addLayout(status_row);

    start_at_login_box_ = new QCheckBox("Start at login");
    start_at_login_box_->setObjectName("startAtLogin");
    // Read from the autostart state itself and not from the config; save compares against the same
    // source.
    start_at_login_box_->setChecked(autostart::is_enabled());
    row(layout, "", start_at_login_box_)->addStretch(1);

    never_cloud_box_ = new QCheckBox("Never use the cloud in local mode");
    never_cloud_box_->setObjectName("neverCloud");
    never_cloud_box_->setChecked(config_.get_bool(app::NEVER_CLOUD_KEY, false));
    never_cloud_box_->setToolTip(
        "While the local models are missing, a dictation in local mode is refused instead of being sent to the "
        "cloud.");
    row(layout, "", never_cloud_box_)->addStretch(1);

    layout->addStretch(1);
    auto buttons = make_save_cancel_row(this, QMargins(16, 12, 16, 12), 8);
    save_ = buttons.save;
    cancel_ = buttons.cancel;
    for (auto* b : {cancel_, save_, hotkey_button_, download_button_}) {
        b->setAutoDefault(false);
    }
    layout->addLayout(buttons.layout);

    // The focus leaves the button and the grab sends key events to the window itself, so keys such
    // as Space or Tab are captured and do not work a control. keyPressEvent ends the grab.
    connect(hotkey_button_, &QPushButton::clicked, this, [this] {
        capturing_ = true;
        hotkey_button_->setText("Press a key…");
        setFocus(Qt::OtherFocusReason);
        grabKeyboard();
    });
    connect(download_button_, &QPushButton::clicked, this, [this] { start_download(); });
    // Whether the models are installed, and whether a past failure still applies, depends on the
    // chosen size, so the last known status is drawn again.
    connect(model_size_box_, &QComboBox::currentIndexChanged, this, [this] { show_download(download_->status()); });
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    connect(cancel_, &QPushButton::clicked, this, &QWidget::close);

    SettingsWindow* self = this;
    // The watcher shares ownership of the link, so it can outlive the window and still have a
    // valid link to ask. The raw self is used only inside the posted call, and the status is
    // copied because that call runs later.
    download_->watch([self, link = link_](const app::ModelDownloadStatus& status) {
        return link->post([self, status] { self->show_download(status); });
    });
    // Drawn after the watcher is registered, so a change that falls between the two steps is still
    // reported.
    show_download(download_->status());
}

// Detaches while the widgets still exist, before the members and child widgets are destroyed.
SettingsWindow::~SettingsWindow() {
    link_->detach();
}

// Reads the item data, since the visible text also carries the download size. The constructor
// leaves at least one entry in the box, so there is always a current one.
std::string SettingsWindow::chosen_model_size() const {
    return model_size_box_->currentData().toString().toStdString();
}

// Downloads the size now selected in the box, even if it has not been saved yet.
void SettingsWindow::start_download() {
    // The watcher's report is queued; the button must not take a second click meanwhile.
    download_->start(models_dir_, chosen_model_size());
    show_download(download_->status());
}

// A running download is shown whichever size is selected. A failure is shown only for the size it
// happened to, so choosing another size replaces the Retry button with that size's own state.
// Otherwise the text and button follow what is found in the models folder.
void SettingsWindow::show_download(const app::ModelDownloadStatus& status) {
    using State = app::ModelDownloadStatus::State;
    if (status.state == State::Running) {
        if (status.fraction) {
            download_progress_->setRange(0, 1000);
            // The bar has 1000 steps: a fraction of 0.25 gives 250, and 1.2 is clamped to 1.0 and
            // gives 1000.
            download_progress_->setValue(static_cast<int>(std::lround(std::clamp(*status.fraction, 0.0, 1.0) * 1000)));
        } else {
            download_progress_->setRange(0, 0);  // a moving bar until a measurable report comes
        }
        download_progress_->show();
        download_button_->setText("Download");
        download_button_->setEnabled(false);
        download_status_->setText(status.stage.empty() ? QString("Starting the download…")
                                                       : q(status.stage + ": " + status.detail));
        return;
    }
    download_progress_->hide();
    const std::string size = chosen_model_size();
    if (status.state == State::Failed && status.whisper_size == size) {
        download_button_->setText("Retry");
        download_button_->setEnabled(true);
        download_status_->setText(q("Download failed: " + status.error + "."));
        return;
    }
    // Checked on disk and not taken from the job's state, because a finished download may have
    // been for another size. The button stays enabled while either model is missing.
    const std::string presence = presence_text(models_dir_, size);
    const bool installed =
        model_downloader::is_whisper_present(models_dir_, size) && model_downloader::is_gliner_present(models_dir_);
    download_button_->setText("Download");
    download_button_->setEnabled(!installed);
    download_status_->setText(q(presence));
}

std::string SettingsWindow::chosen_device() const {
    return microphone_box_->currentData().toString().toStdString();
}

bool SettingsWindow::event(QEvent* event) {
    // Tab would move the focus before keyPressEvent saw it; while a key is awaited, it is the key.
    if (capturing_ && event->type() == QEvent::KeyPress) {
        keyPressEvent(static_cast<QKeyEvent*>(event));
        return true;
    }
    return QWidget::event(event);
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
    if (!capturing_) {
        QWidget::keyPressEvent(event);
        return;
    }
    // The first key press ends the capture, accepted or not, so after a refused key the button
    // must be clicked again.
    capturing_ = false;
    releaseKeyboard();
    // Looked up by the native scan code, because Qt's own key value does not tell a left modifier
    // from a right one. Without the lookup service the code is 0.
    const std::uint32_t vk = services_.vk_for_native_key ? services_.vk_for_native_key(event->nativeScanCode()) : 0;
    const auto name = hotkey_name_for_vk(vk);
    if (!name) {
        // Puts the previous hotkey's label back in place of the prompt; hotkey_ itself has not
        // changed.
        hotkey_button_->setText(q(hotkey_label(hotkey_)));
        hotkey_warning_->setText(
            "That key cannot be a hotkey. Use Ctrl, Shift, Alt, Super, Caps Lock, Tab, Space "
            "or F1–F20.");
        hotkey_warning_->show();
        return;
    }
    // Either sign is enough to recognise AltGr: Qt's own key value or the keysym of the press.
    set_hotkey(*name, event->key() == Qt::Key_AltGr || event->nativeVirtualKey() == ISO_LEVEL3_SHIFT);
}

// Changes only the window's pending choice. The else branch also clears the warning left by an
// earlier refused key.
void SettingsWindow::set_hotkey(const std::string& name, bool is_level3_shift) {
    hotkey_ = name;
    hotkey_button_->setText(q(hotkey_label(name)));
    if (name == "alt_r" && is_level3_shift) {
        hotkey_warning_->setText(
            "Right Alt is AltGr on this keyboard layout: holding it to dictate also types characters such as "
            "@ or €. Right Ctrl is a better hotkey.");
        hotkey_warning_->show();
    } else {
        hotkey_warning_->hide();
    }
}

void SettingsWindow::save() {
    const std::vector<std::pair<std::string, Json>> values = {
        {"hotkey", hotkey_}, {"input_device", chosen_device()}, {app::NEVER_CLOUD_KEY, never_cloud_box_->isChecked()}};
    bool saved = true;
    // Must be read before the loop, which puts the new hotkey into the config and would make the
    // two equal.
    const bool hotkey_changed = config_.get_string("hotkey", "") != hotkey_;
    for (const auto& [key, value] : values) {
        if (config_.get(key) != value) {
            // The write stands to the left of the &&, so one failed key does not keep the next
            // from being tried. The shared map takes the new value even when the write fails, so
            // it still holds for this run.
            saved = config::save_config_key(key, value) && saved;
            config_.set(key, value);
        }
    }
    if (chosen_model_size() != stt_local::model_size(config_)) {
        // Starts from the whole stt object, so its other entries survive the change; anything that
        // is not an object is replaced by an empty one.
        Json stt = config_.get("stt");
        if (!stt.is_object()) {
            stt = Json::object();
        }
        stt["model_size"] = chosen_model_size();
        saved = config::save_config_key("stt", stt) && saved;
        config_.set("stt", stt);
    }
    // One notice covers all the failed writes above, and the rest of the saving goes on.
    if (!saved) {
        tray_state_.notify_save_failed("Your settings");
    }
    // Called only for a changed hotkey, and after the config already holds it. The restart notice
    // appears when there is no switch service or when it returns false.
    if (hotkey_changed && !(services_.switch_hotkey && services_.switch_hotkey())) {
        tray_state_.notify("The new hotkey is used after Ombrel restarts (Restart in the tray menu).", "Hotkey");
    }
    const bool login = start_at_login_box_->isChecked();
    // Autostart is touched only when the box differs from its present state. A failure is logged
    // and notified, and the window still closes, as the other settings have been dealt with by
    // then.
    if (login != autostart::is_enabled()) {
        try {
            if (login) {
                autostart::enable(paths::executable_path());
            } else {
                autostart::disable();
            }
        } catch (const std::exception& e) {
            log::error("Start at login could not be changed: {}", e.what());
            tray_state_.notify("Ombrel could not change its autostart entry; see the log for why.", "Start at login");
        }
    }
    close();
}

SettingsWindow* _on_settings(Config& config, app::TrayState& tray_state,
                             std::shared_ptr<app::ModelDownloadJob> download, SettingsServices services) {
    auto* window = new SettingsWindow(config, tray_state, std::move(download), std::move(services));
    show_window(window, OnTop::Briefly, Focus::Take);
    return window;
}

}  // namespace ombrel::ui
