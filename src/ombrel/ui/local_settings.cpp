/*
 * Lets the user choose local or cloud mode, redaction and a provider with its key and URL, then
 * test or store the choice. The constructor fills the widgets from the config, and a change of
 * provider reloads the hint and the key. A test copies the fields on the main thread, probes on a
 * worker, posts the button reset back to the window and shows the outcome in a blocking box.
 * Saving goes through save_config_key first, then updates the config object and closes the window.
 */
#include "ombrel/ui/local_settings.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ombrel/app/tray_state.h"
#include "ombrel/base/daemon_thread.h"
#include "ombrel/base/json_store.h"
#include "ombrel/base/log.h"
#include "ombrel/base/text.h"
#include "ombrel/dictation/llm_providers.h"
#include "ombrel/settings/api_key.h"
#include "ombrel/ui/dialogs.h"

namespace ombrel::ui {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

using json_store::string_member;

// The first `n` code points of a text.
std::string first_code_points(const std::string& s, std::size_t n) {
    // Counting code points rather than bytes keeps a multi-byte character whole: "héllo" cut to 2
    // gives "hé", which is three bytes.
    auto cps = text::to_code_points(s);
    if (cps.size() <= n) {
        return s;
    }
    cps.resize(n);
    return text::from_code_points(cps);
}

// The shared 16-pixel side margins line up all rows of the window; only the vertical spacing
// differs.
QHBoxLayout* row(int top, int bottom) {
    auto* r = new QHBoxLayout;
    r->setContentsMargins(16, top, 16, bottom);
    r->setSpacing(8);
    return r;
}

}  // namespace

// Pairs of shown label and stored provider id. The order matters: the combo box index is used as
// an index into this list, and the constructor's fallback is position 2.
const std::vector<std::pair<std::string, std::string>>& PROVIDER_CHOICES() {
    static const std::vector<std::pair<std::string, std::string>> choices = {{"OpenAI", "openai"},
                                                                             {"Anthropic", "anthropic"},
                                                                             {"Groq (free)", "groq"},
                                                                             {"Google", "google"},
                                                                             {"Custom (advanced)", "custom"}};
    return choices;
}

// Widgets made here without a parent become children of the window when their row joins its
// layout, so they are deleted with it.
LocalSettingsWindow::LocalSettingsWindow(Config& config, app::TrayState& tray_state, ProbeFunction probe,
                                         Dialogs dialogs)
    : QWidget(nullptr, Qt::Window),
      config_(config),
      tray_state_(tray_state),
      probe_(std::move(probe)),
      dialogs_(std::move(dialogs)),
      link_(std::make_shared<WindowLink>(this)) {
    // Calling an empty std::function throws, so a missing probe is replaced here by the real
    // connection check.
    if (!probe_) {
        probe_ = [](const std::string& provider, const Json& block, double timeout_s) {
            return llm_providers::probe_connection(provider, block, timeout_s);
        };
    }
    setObjectName("ombrelLocalSettings");
    setWindowTitle("Local Mode Settings");
    resize(560, 340);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* heading = new QLabel("Local Mode Settings");
    QFont heading_font = ui_font(13);
    heading_font.setBold(true);
    heading->setFont(heading_font);
    auto* heading_row = row(12, 4);
    heading_row->addWidget(heading);
    heading_row->addStretch(1);
    layout->addLayout(heading_row);

    local_box_ = new QCheckBox("Use local mode (Whisper + redaction on this PC)");
    local_box_->setObjectName("local");
    local_box_->setChecked(config_.local_mode());
    auto* local_row = row(0, 0);
    local_row->addWidget(local_box_);
    local_row->addStretch(1);
    layout->addLayout(local_row);

    Json redaction = config_.get("redaction");
    // Redaction shows as on unless the config holds a real boolean false: a missing block or
    // {"enabled": "no"} leaves the box checked.
    bool redact_on = true;
    if (redaction.is_object() && redaction.contains("enabled") && redaction["enabled"].is_boolean()) {
        redact_on = redaction["enabled"].get<bool>();
    }
    redaction_box_ = new QCheckBox("Strip names / phone / dates before cloud call");
    redaction_box_->setObjectName("redaction");
    redaction_box_->setChecked(redact_on);
    auto* redaction_row = row(0, 8);
    redaction_row->addWidget(redaction_box_);
    redaction_row->addStretch(1);
    layout->addLayout(redaction_row);

    const std::string active = config_.active_provider();
    provider_box_ = new QComboBox;
    provider_box_->setObjectName("provider");
    provider_box_->setEditable(false);
    int shown = 2;  // "Groq (free)" for an id that is not in the list
    // Items are added in list order, so that chosen_provider() can turn the current index straight
    // into an id.
    for (std::size_t i = 0; i < PROVIDER_CHOICES().size(); ++i) {
        provider_box_->addItem(q(PROVIDER_CHOICES()[i].first));
        if (PROVIDER_CHOICES()[i].second == active) {
            shown = static_cast<int>(i);
        }
    }
    provider_box_->setCurrentIndex(shown);
    provider_box_->setMinimumContentsLength(24);
    provider_box_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    auto* provider_row = row(4, 4);
    provider_row->addWidget(new QLabel("Provider:"));
    provider_row->addWidget(provider_box_);
    provider_row->addStretch(1);
    layout->addLayout(provider_row);

    // The width of 48 zeros, capped at 400 pixels below: at 8 pixels a digit the minimum is 384,
    // at 9 it would be 432 and becomes 400.
    const int entry_width = fontMetrics().horizontalAdvance(QString(48, QChar('0')));
    key_edit_ = new QLineEdit(q(string_member(stored_block(active), "key")));
    key_edit_->setObjectName("key");
    key_edit_->setEchoMode(QLineEdit::Password);
    key_edit_->setStyleSheet("lineedit-password-character: 42;");  // "*" for every character
    key_edit_->setMinimumWidth(std::min(entry_width, 400));
    auto* key_row = row(4, 4);
    key_row->addWidget(new QLabel("API key:"));
    key_row->addWidget(key_edit_, 1);
    layout->addLayout(key_row);

    // Read from the "custom" block whichever provider is active, so the stored URL is already
    // there when the user switches to Custom.
    url_edit_ = new QLineEdit(q(string_member(stored_block("custom"), "url")));
    url_edit_->setObjectName("url");
    url_edit_->setMinimumWidth(std::min(entry_width, 400));
    auto* url_row = row(4, 4);
    url_row->addWidget(new QLabel("Custom URL:"));
    url_row->addWidget(url_edit_, 1);
    layout->addLayout(url_row);

    hint_ = new QLabel(q(api_key::describe_provider_key_format(active)));
    hint_->setObjectName("hint");
    // Plain text keeps QLabel from reading characters such as "<" in the hint as markup.
    hint_->setTextFormat(Qt::PlainText);
    hint_->setStyleSheet("color: #555555;");
    auto* hint_row = row(6, 0);
    hint_row->addWidget(hint_);
    hint_row->addStretch(1);
    layout->addLayout(hint_row);

    layout->addStretch(1);
    auto* buttons = row(12, 12);
    buttons->setSpacing(0);
    cancel_ = new QPushButton("Cancel");
    cancel_->setObjectName("cancel");
    test_ = new QPushButton("Test connection");
    test_->setObjectName("test");
    save_ = new QPushButton("Save");
    save_->setObjectName("save");
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addSpacing(8);
    buttons->addWidget(test_);
    buttons->addSpacing(8);
    buttons->addWidget(save_);
    for (auto* b : {cancel_, test_, save_}) {
        b->setAutoDefault(false);
    }
    layout->addLayout(buttons);

    // Connected only after the combo box is filled and set: an earlier signal would run
    // provider_changed() before the hint and key field exist.
    connect(provider_box_, &QComboBox::currentIndexChanged, this, [this](int) { provider_changed(); });
    connect(test_, &QPushButton::clicked, this, [this] { test_connection(); });
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    connect(cancel_, &QPushButton::clicked, this, &QWidget::close);
}

LocalSettingsWindow::~LocalSettingsWindow() {
    // A running probe thread holds its own reference to the link, which can therefore outlive the
    // window; detaching ends the link's tie to it.
    link_->detach();
}

// QComboBox gives index -1 when nothing is selected; that and an index past the list fall back to
// "groq".
std::string LocalSettingsWindow::chosen_provider() const {
    int i = provider_box_->currentIndex();
    return i >= 0 && i < static_cast<int>(PROVIDER_CHOICES().size())
               ? PROVIDER_CHOICES()[static_cast<std::size_t>(i)].second
               : std::string("groq");
}

// Returns a copy, so changes to it reach the config only through save(). A missing or malformed
// block gives an empty object that callers can read or fill.
Json LocalSettingsWindow::stored_block(const std::string& provider) const {
    Json providers = config_.get("providers");
    if (providers.is_object() && providers.contains(provider) && providers[provider].is_object()) {
        return providers[provider];
    }
    return Json::object();
}

// The key field is replaced by the new provider's stored key, so text typed for one provider is
// not carried to another. The URL field is left alone, as it belongs to Custom only.
void LocalSettingsWindow::provider_changed() {
    const std::string provider = chosen_provider();
    hint_->setText(q(api_key::describe_provider_key_format(provider)));
    key_edit_->setText(q(string_member(stored_block(provider), "key")));
}

// Takes key and URL from the fields, so a key can be tested before it is saved. The model has no
// field here and comes from the stored block.
Json LocalSettingsWindow::probe_block() const {
    const std::string provider = chosen_provider();
    Json block = Json::object();
    block["key"] = text::strip(key_edit_->text().toStdString());
    block["model"] = string_member(stored_block(provider), "model");
    block["url"] = provider == "custom" ? text::strip(url_edit_->text().toStdString()) : std::string();
    return block;
}

void LocalSettingsWindow::test_connection() {
    // One probe at a time: the flag stays set until the reset posted by the worker runs.
    if (probing_) {
        return;
    }
    probing_ = true;
    test_->setEnabled(false);
    test_->setText("Testing…");
    // Provider and block are copied before the thread starts, because widgets may be read only on
    // the main thread.
    const std::string provider = chosen_provider();
    const Json block = probe_block();
    LocalSettingsWindow* self = this;
    // The worker uses the raw window pointer only inside the posted function. Link, probe and
    // dialogs are captured as copies, so they do not depend on the window's life.
    start_daemon_thread("probe", [self, link = link_, provider, block, probe = probe_, dialogs = dialogs_] {
        std::pair<bool, std::string> outcome;
        try {
            // The probe gets a 10-second timeout. A std::exception becomes a failed outcome
            // carrying its text, shown in the same box as an ordinary failure.
            outcome = probe(provider, block, 10.0);
        } catch (const std::exception& e) {
            outcome = {false, e.what()};
        }
        // The window may be gone by now: the post is dropped with it, the answer still shows.
        link->post([self] {
            self->probing_ = false;
            self->test_->setEnabled(true);
            self->test_->setText("Test connection");
        });
        // Called from the worker because the box blocks until it is answered. The reset was posted
        // before it, so the button need not wait for the user to close the box.
        dialogs.message_box(
            outcome.first ? "Connection OK" : "Connection failed", first_code_points(outcome.second, 500),
            outcome.first ? platform::BoxIcon::Information : platform::BoxIcon::Error, platform::BoxButtons::Ok);
    });
}

void LocalSettingsWindow::save() {
    const std::string provider = chosen_provider();
    Json providers = config_.get("providers");
    if (!providers.is_object()) {
        providers = Json::object();
    }
    // Starting from the stored block keeps members this window does not edit, such as the model.
    Json block = stored_block(provider);
    // Trimmed as the connection test sends them, so that a key that passed the test works.
    block["key"] = text::strip(key_edit_->text().toStdString());
    // For other providers the URL field is ignored and a stored "url" stays as it was.
    if (provider == "custom") {
        block["url"] = text::strip(url_edit_->text().toStdString());
    }
    providers[provider] = block;
    // Only "enabled" is replaced, so other redaction settings survive.
    Json redaction = config_.get("redaction");
    if (!redaction.is_object()) {
        redaction = Json::object();
    }
    redaction["enabled"] = redaction_box_->isChecked();
    const std::string mode = local_box_->isChecked() ? "local" : "cloud";

    const std::vector<std::pair<std::string, Json>> values = {
        {"providers", providers}, {"active_provider", provider}, {"mode", mode}, {"redaction", redaction}};
    bool saved = true;
    for (const auto& [key, value] : values) {
        // The call stands left of && so that each key is still written after an earlier failure;
        // the other way round, the first false would skip the rest.
        saved = config::save_config_key(key, value) && saved;
    }
    if (!saved) {
        tray_state_.notify_save_failed("Your settings");
    }
    // Runs after a reported failure too, so the config object takes the new choices either way.
    for (const auto& [key, value] : values) {
        config_.set(key, value);
    }
    close();
}

LocalSettingsWindow* _on_local_mode_settings(Config& config, app::TrayState& tray_state, ProbeFunction probe,
                                             Dialogs dialogs) {
    // Created without a parent and deleted when closed, so the returned pointer is valid only
    // while the window is open.
    auto* window = new LocalSettingsWindow(config, tray_state, std::move(probe), std::move(dialogs));
    show_window(window, OnTop::Always);
    return window;
}

}  // namespace ombrel::ui
