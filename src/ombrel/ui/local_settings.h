#pragma once
// Local mode settings ("Local mode settings…" in the tray): cloud or local mode, the PII
// redaction switch, the clean-up provider of local mode with its API key and, for a custom
// OpenAI-compatible endpoint, its URL. "Test connection" probes the chosen provider with the
// values typed so far on a worker thread, so the window stays responsive; Save writes
// providers, active_provider, mode and redaction, in that order, to the file and the shared map.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "ombrel/app/tray_state.h"
#include "ombrel/settings/config.h"
#include "ombrel/ui/dialogs.h"
#include "ombrel/ui/window_link.h"

namespace ombrel::ui {

// The providers of the picker, in order: label and provider id.
const std::vector<std::pair<std::string, std::string>>& PROVIDER_CHOICES();

// (success, detail) of a connection test: llm_providers::probe_connection unless a test
// replaces it.
using ProbeFunction = std::function<std::pair<bool, std::string>(const std::string& provider,
                                                                 const Json& provider_config, double timeout_s)>;

class LocalSettingsWindow : public QWidget {
    Q_OBJECT

  public:
    // `config` is the shared map and `tray_state` the run's; both must outlive the window. The
    // probe's answer is shown through `dialogs`.
    LocalSettingsWindow(Config& config, app::TrayState& tray_state, ProbeFunction probe = {},
                        Dialogs dialogs = Dialogs());
    ~LocalSettingsWindow() override;

    QCheckBox* local_box() const { return local_box_; }
    QCheckBox* redaction_box() const { return redaction_box_; }
    QComboBox* provider_box() const { return provider_box_; }
    QLineEdit* key_edit() const { return key_edit_; }
    QLineEdit* url_edit() const { return url_edit_; }
    QLabel* hint_label() const { return hint_; }
    QPushButton* test_button() const { return test_; }
    QPushButton* save_button() const { return save_; }
    QPushButton* cancel_button() const { return cancel_; }

    // The provider id shown in the picker.
    std::string chosen_provider() const;
    // The provider block a test sends: typed key and URL (trimmed), stored model.
    Json probe_block() const;

    // Starts the probe on a worker thread; the result arrives as a message box ("Connection
    // OK" or "Connection failed", the first 500 characters of the detail). Ignored while a
    // probe runs.
    void test_connection();
    void save();
    bool probing() const { return probing_; }

  private:
    void provider_changed();
    Json stored_block(const std::string& provider) const;

    Config& config_;
    app::TrayState& tray_state_;
    ProbeFunction probe_;
    Dialogs dialogs_;
    std::shared_ptr<WindowLink> link_;
    bool probing_ = false;

    QCheckBox* local_box_ = nullptr;
    QCheckBox* redaction_box_ = nullptr;
    QComboBox* provider_box_ = nullptr;
    QLineEdit* key_edit_ = nullptr;
    QLineEdit* url_edit_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* test_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// The menu action (main thread): opens the window, on top for its whole life.
LocalSettingsWindow* _on_local_mode_settings(Config& config, app::TrayState& tray_state, ProbeFunction probe = {},
                                             Dialogs dialogs = Dialogs());

}  // namespace ombrel::ui
