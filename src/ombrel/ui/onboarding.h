#pragma once
// The first-launch wizard: six dark screens that introduce push-to-talk and lock mode, set up
// local mode (downloading the local models, choosing the clean-up provider) and ask for the Groq
// API key. It runs on the start-up thread before the tray and the keyboard listener exist;
// finishing it or closing it (close box or Escape, on any screen) marks onboarding complete.
// Everything it decides goes through save_config_key and into the shared map.
//
// Threading: the wizard and its event loop live on the main thread. The model download runs on
// a daemon thread ("onboard-model-dl") and reports through the event loop, bound to the
// wizard's life: a report for a wizard that is gone is dropped, except a failure, which is
// logged and then shown in a notification instead. One download at a time per
// wizard; the downloader's own lock keeps it apart from the local pipeline's download.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/app/tray_state.h"
#include "ombrel/platform/desktop.h"
#include "ombrel/settings/config.h"
#include "ombrel/ui/notifications.h"
#include "ombrel/ui/window_link.h"

namespace ombrel::ui {

struct WizardScreen {
    std::string id;
    std::string title;
    std::string body;
    std::string next_label = "Next";
    bool has_api_entry = false;
    bool has_skip = false;
    bool is_last = false;
    bool has_model_download = false;
    bool has_provider_picker = false;
};

// The six screens, in order.
const std::vector<WizardScreen>& WIZARD_SCREENS();

// model_downloader::ensure_all(models_dir, whisper_size, progress) unless a test replaces it.
using DownloadFunction = std::function<void(
    const std::string& models_dir, const std::string& whisper_size,
    std::function<void(const std::string& stage, std::optional<double> fraction, const std::string& detail)>)>;

class OnboardingWizard : public QWidget {
    Q_OBJECT

  public:
    // `config` is the shared map and `tray_state` the run's; both must outlive the wizard. The
    // key link opens its page on `desktop` (nothing when null). `notifier` tells a download
    // failure once the wizard is gone (null: one of the wizard's own).
    OnboardingWizard(Config& config, app::TrayState& tray_state, std::shared_ptr<platform::Desktop> desktop,
                     DownloadFunction download = {}, std::shared_ptr<Notifier> notifier = nullptr);
    ~OnboardingWizard() override;

    int current() const { return current_; }
    void render(int index);

    // Actions (Enter is Next, Escape is Close).
    void next();
    void back();
    void skip();
    void close_wizard();
    void start_download();
    void save_provider();
    bool finished() const { return finished_; }

    QLabel* title_label() const { return title_; }
    QLabel* body_label() const { return body_; }
    QLabel* page_label() const { return page_; }
    QPushButton* next_button() const { return next_; }
    QPushButton* skip_button() const { return skip_; }
    QPushButton* back_button() const { return back_; }
    // The download's line under the navigation while the user is on another screen.
    QLabel* download_strip() const { return strip_; }
    QProgressBar* strip_progress() const { return strip_progress_; }
    QLineEdit* key_edit() const { return key_edit_; }
    QLabel* key_link() const { return link_; }
    QWidget* api_panel() const { return api_panel_; }
    QWidget* download_panel() const { return download_panel_; }
    QWidget* provider_panel() const { return provider_panel_; }
    // Built the first time their screen shows; null before.
    QProgressBar* progress_bar() const { return progress_; }
    QLabel* download_status() const { return status_; }
    QPushButton* download_button() const { return download_button_; }
    QComboBox* provider_box() const { return provider_box_; }
    QLineEdit* provider_key_edit() const { return provider_key_; }
    QLabel* provider_hint() const { return provider_hint_; }
    QPushButton* save_provider_button() const { return save_provider_; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // A flat button of the navigation bar, sized to its label.
    QPushButton* make_nav_button(const char* label, const char* name);
    void build_download_panel();
    void build_provider_panel();
    void save_key_from_entry(bool log_it);
    void complete();
    void finish();
    void on_progress(const std::string& stage, std::optional<double> fraction, const std::string& detail);
    void on_download_failed(const std::string& error);
    void on_enter();
    void show_strip();

    Config& config_;
    app::TrayState& tray_state_;
    DownloadFunction download_;
    std::shared_ptr<platform::Desktop> desktop_;
    std::shared_ptr<Notifier> notifier_;
    std::shared_ptr<WindowLink> window_link_;
    int current_ = 0;
    bool finished_ = false;
    bool downloading_ = false;

    QLabel* title_ = nullptr;
    QLabel* body_ = nullptr;
    QLabel* page_ = nullptr;
    QPushButton* next_ = nullptr;
    QPushButton* skip_ = nullptr;
    QPushButton* back_ = nullptr;
    QLabel* strip_ = nullptr;
    QProgressBar* strip_progress_ = nullptr;
    bool download_failed_ = false;
    QWidget* api_panel_ = nullptr;
    QLineEdit* key_edit_ = nullptr;
    QLabel* link_ = nullptr;
    QWidget* download_panel_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* download_button_ = nullptr;
    QWidget* provider_panel_ = nullptr;
    QComboBox* provider_box_ = nullptr;
    QLineEdit* provider_key_ = nullptr;
    QLabel* provider_hint_ = nullptr;
    QPushButton* save_provider_ = nullptr;
};

// True unless onboarding_completed is true.
bool should_show_onboarding(const Json& config);

// Builds the wizard on the calling (main) thread, shows it centred and briefly on top, and runs
// an event loop until it is gone.
void show_onboarding(Config& config, app::TrayState& tray_state, std::shared_ptr<platform::Desktop> desktop,
                     DownloadFunction download = {}, std::shared_ptr<Notifier> notifier = nullptr);

}  // namespace ombrel::ui
