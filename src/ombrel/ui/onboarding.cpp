/*
 * Runs the first-launch wizard, a fixed-size window that shows one entry of a static screen table
 * at a time. render() applies an entry to one shared set of widgets, and the navigation handlers
 * do their screen's work and then render a neighbouring index. The model download runs on a daemon
 * thread and reaches the window through callbacks posted over the window link, so widgets and
 * flags are changed on the main thread. Finishing and closing early both end in complete(), which
 * records that onboarding is done. show_onboarding() blocks in a nested event loop until the
 * window is destroyed.
 */
#include "ombrel/ui/onboarding.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <cmath>

#include "ombrel/app/model_downloader.h"
#include "ombrel/app/tray_state.h"
#include "ombrel/base/daemon_thread.h"
#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/base/text.h"
#include "ombrel/settings/api_key.h"
#include "ombrel/ui/dialogs.h"
#include "ombrel/ui/local_settings.h"
#include "ombrel/ui/notifications.h"

namespace ombrel::ui {

namespace {

constexpr int WIDTH = 500;
constexpr int HEIGHT = 400;
constexpr int MARGIN = 32;
constexpr int CONTENT = WIDTH - 2 * MARGIN;  // 436
constexpr int BAR_Y = HEIGHT - 60;           // 340

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QFont semibold(int point_size) {
    QFont f = ui_font(point_size);
    f.setWeight(QFont::DemiBold);
    return f;
}

// The models folder as the user knows it, with the home folder written "~".
std::string models_dir_for_display() {
    std::string dir = paths::get_models_dir();
    const char* home = std::getenv("HOME");
    // The added slash limits the match to whole folder names: with HOME=/home/u, /home/u/models
    // becomes ~/models, while /home/user2/models stays as it is.
    if (home != nullptr && *home != '\0' && text::starts_with(dir, std::string(home) + "/")) {
        dir = "~" + dir.substr(std::string(home).size());
    }
    return dir;
}

// In a Qt style sheet a namespaced class is written with "--" in place of "::". The #names match
// the object names set in this file, so renaming a widget there loses its style here.
const char* STYLE = R"(
ombrel--ui--OnboardingWizard, QWidget#panel, QLabel { background: #1e1e1e; color: #f5f5f5; }
QLabel#page, QLabel#status, QLabel#providerHint { color: #888888; }
QLabel#link { color: #6366f1; }
QPushButton#next { background: #6366f1; color: #ffffff; border: none; padding: 6px 20px; }
QPushButton#next:hover, QPushButton#next:pressed { background: #818cf8; color: #ffffff; }
QPushButton#skip, QPushButton#back { background: #1e1e1e; color: #888888; border: none; padding: 6px 10px; }
QPushButton#skip:pressed, QPushButton#back:pressed { background: #1e1e1e; color: #ffffff; }
QPushButton#skip:hover, QPushButton#back:hover { color: #f5f5f5; }
QLabel#downloadStrip { color: #888888; }
QComboBox, QLineEdit#providerKey { background: #2a2a2a; color: #f5f5f5; border: 1px solid #3a3a3a;
                                   padding: 4px 6px; selection-background-color: #6366f1; }
QComboBox:focus, QLineEdit#providerKey:focus { border: 1px solid #6366f1; }
QComboBox QAbstractItemView { background: #2a2a2a; color: #f5f5f5; border: 1px solid #3a3a3a;
                              selection-background-color: #6366f1; selection-color: #ffffff; outline: none; }
QLineEdit#providerKey { lineedit-password-character: 42; }
QPushButton#startDownload, QPushButton#saveProvider { background: #2a2a2a; color: #f5f5f5;
                                                      border: 1px solid #3a3a3a; padding: 5px 14px; }
QPushButton#startDownload:hover, QPushButton#saveProvider:hover,
QPushButton#startDownload:focus, QPushButton#saveProvider:focus { border: 1px solid #6366f1; }
QPushButton#startDownload:pressed, QPushButton#saveProvider:pressed { background: #3a3a3a; }
QPushButton#startDownload:disabled { color: #888888; border: 1px solid #2a2a2a; }
QProgressBar { background: #2a2a2a; border: 1px solid #3a3a3a; border-radius: 2px; }
QProgressBar::chunk { background: #6366f1; }
QLineEdit#key { background: #2a2a2a; color: #f5f5f5; border: 1px solid #3a3a3a; padding: 6px 0px;
                lineedit-password-character: 42; }
QLineEdit#key:focus { border: 1px solid #6366f1; }
)";

}  // namespace

// Built on the first call and kept for the rest of the run, so the models folder named in the text
// is the one in force at that moment. The has_ flags tell render() which panel to show; the panels
// overlap, so a screen should set at most one of the three panel flags.
const std::vector<WizardScreen>& WIZARD_SCREENS() {
    static const std::vector<WizardScreen> screens = [] {
        // The size must cover the highest index filled below; the page indicator and the range
        // check in render() both use it.
        std::vector<WizardScreen> s(6);
        s[0].id = "welcome";
        s[0].title = "Welcome to Ombrel";
        s[0].body =
            "Push-to-talk dictation that works in any app.\n\nHold Right Alt or Right Ctrl to record, release to "
            "paste.";
        s[1].id = "lock_mode";
        s[1].title = "Lock Mode — Hands-Free Dictation";
        s[1].body =
            "For longer dictations you don’t need to keep holding the key.\n\nStart a normal dictation: hold Right Alt "
            "(or Right Ctrl) and speak. Release the key. Then tap it ONCE more quickly. Recording locks on — you can "
            "now let go of the keyboard and keep talking for as long as you need.\n\nPress any other key to stop and "
            "paste.";
        s[2].id = "local_model_download";
        s[2].title = "Set up local speech-to-text";
        s[2].body =
            "Whisper speech-to-text and GLiNER PII redaction run entirely on this computer. Audio never leaves this "
            "PC, and names / phone / dates are stripped before any cloud LLM call.\n\nOn first launch "
            "we'll download ~2.3 GB of model files (Whisper medium.en + GLiNER multilingual NER), stored under " +
            models_dir_for_display() +
            ". Click Continue to start the download in the background — you can keep using cloud mode while it runs.";
        s[2].next_label = "Continue";
        s[2].has_skip = true;
        s[2].has_model_download = true;
        s[3].id = "local_provider";
        s[3].title = "Choose your cloud LLM provider";
        s[3].body =
            "After Whisper transcribes and GLiNER redacts, we send the REDACTED text to a cloud LLM for cleanup. Pick "
            "whichever you prefer — you provide the key, you pay the (cents) per use.";
        s[3].next_label = "Continue";
        s[3].has_skip = true;
        s[3].has_provider_picker = true;
        s[4].id = "api_key";
        s[4].title = "Set Up Your API Key";
        s[4].body =
            "Ombrel uses Groq’s free Whisper API for speech-to-text.\n\nCloud dictation runs on your own Groq account, "
            "so it needs your own free Groq API key. You can set one up now, or skip and add it later.";
        s[4].has_api_entry = true;
        s[4].has_skip = true;
        s[5].id = "all_set";
        s[5].title = "You’re all set!";
        s[5].body = "Hold Right Alt (or Right Ctrl) and start talking.";
        s[5].next_label = "Start Using Ombrel";
        // Makes next() finish the wizard instead of rendering an index past the table.
        s[5].is_last = true;
        return s;
    }();
    return screens;
}

// Creates the widgets shared by all screens. The download and provider panels stay empty here and
// are filled by render() when their screen is first shown. Without a notifier the wizard makes its
// own, whose notifications do not replace those raised through another one.
OnboardingWizard::OnboardingWizard(Config& config, app::TrayState& tray_state,
                                   std::shared_ptr<platform::Desktop> desktop, DownloadFunction download,
                                   std::shared_ptr<Notifier> notifier)
    : QWidget(nullptr, Qt::Window),
      config_(config),
      tray_state_(tray_state),
      download_(std::move(download)),
      desktop_(std::move(desktop)),
      notifier_(notifier ? std::move(notifier) : std::make_shared<Notifier>()),
      window_link_(std::make_shared<WindowLink>(this)) {
    if (!download_) {
        download_ = [](const std::string& dir, const std::string& size,
                       std::function<void(const std::string&, std::optional<double>, const std::string&)> cb) {
            model_downloader::ensure_all(dir, size, std::move(cb));
        };
    }
    setObjectName("ombrelOnboarding");
    setWindowTitle("Ombrel");
    setFixedSize(WIDTH, HEIGHT);
    setAttribute(Qt::WA_StyledBackground, true);
    // Set before the buttons are made, because make_nav_button() measures them with this style
    // applied.
    setStyleSheet(STYLE);

    title_ = new QLabel(this);
    title_->setObjectName("title");
    title_->setFont(semibold(18));
    title_->setGeometry(MARGIN, 30, CONTENT, 40);
    title_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    body_ = new QLabel(this);
    body_->setObjectName("body");
    body_->setFont(ui_font(11));
    body_->setGeometry(MARGIN, 85, CONTENT, 160);
    body_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    body_->setWordWrap(true);
    body_->setTextFormat(Qt::PlainText);

    api_panel_ = new QWidget(this);
    api_panel_->setObjectName("panel");
    api_panel_->setGeometry(MARGIN, 250, CONTENT, 80);
    key_edit_ = new QLineEdit(api_panel_);
    key_edit_->setObjectName("key");
    key_edit_->setFont(ui_font(11));
    key_edit_->setEchoMode(QLineEdit::Password);
    key_edit_->setFrame(false);
    // Starts with the key already configured, shown masked. Leaving it untouched saves the same
    // key again; clearing it leaves the stored key alone, since save_key_from_entry() ignores an
    // empty entry.
    key_edit_->setText(q(config_.groq_api_key()));
    const int entry_h = key_edit_->sizeHint().height();
    key_edit_->setGeometry(0, 0, CONTENT, entry_h);
    link_ = new QLabel("Get Free Key →", api_panel_);
    link_->setObjectName("link");
    QFont link_font = ui_font(10);
    link_font.setUnderline(true);
    link_->setFont(link_font);
    link_->setCursor(Qt::PointingHandCursor);
    link_->adjustSize();
    link_->move(0, entry_h + 10);
    // A plain-text label has no click signal, so eventFilter() handles its mouse events.
    link_->installEventFilter(this);

    download_panel_ = new QWidget(this);
    download_panel_->setObjectName("panel");
    download_panel_->setGeometry(MARGIN, 240, CONTENT, 100);
    provider_panel_ = new QWidget(this);
    provider_panel_->setObjectName("panel");
    provider_panel_->setGeometry(MARGIN, 200, CONTENT, 140);

    // The label is empty because render() sets the text, size and position for each screen.
    next_ = make_nav_button("", "next");
    skip_ = make_nav_button("Skip for now", "skip");
    // Skip keeps one label, so it is placed once. Its right edge lies at three quarters of the
    // content width: 32 + 436 * 3 / 4 = 359.
    skip_->move(MARGIN + CONTENT * 3 / 4 - skip_->width(), BAR_Y);
    back_ = make_nav_button("Back", "back");
    back_->move(MARGIN, BAR_Y);
    // A download started with Continue stays in sight on the later screens.
    strip_progress_ = new QProgressBar(this);
    strip_progress_->setObjectName("stripProgress");
    strip_progress_->setRange(0, 1000);
    strip_progress_->setTextVisible(false);
    strip_progress_->setGeometry(MARGIN, HEIGHT - 20, 80, 8);
    strip_ = new QLabel(this);
    strip_->setObjectName("downloadStrip");
    strip_->setFont(ui_font(8));
    strip_->setTextFormat(Qt::PlainText);
    strip_->setGeometry(MARGIN + 88, HEIGHT - 26, CONTENT - 88, 20);
    strip_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    strip_->hide();
    strip_progress_->hide();
    page_ = new QLabel(this);
    page_->setObjectName("page");
    page_->setFont(ui_font(9));
    page_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // The buttons stay above the indicator where a wide font makes them meet.
    page_->lower();

    connect(next_, &QPushButton::clicked, this, [this] { next(); });
    connect(skip_, &QPushButton::clicked, this, [this] { skip(); });
    connect(back_, &QPushButton::clicked, this, [this] { back(); });
    // Qt treats the main Return key and the keypad Enter as different keys. The window context
    // lets the shortcuts work while a child such as the key entry has the focus.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* sc = new QShortcut(QKeySequence(key), this);
        sc->setContext(Qt::WindowShortcut);
        connect(sc, &QShortcut::activated, this, [this] { on_enter(); });
    }
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    esc->setContext(Qt::WindowShortcut);
    // Escape takes the same path as the window's close button, through closeEvent().
    connect(esc, &QShortcut::activated, this, [this] { close_wizard(); });

    // Comes last because render() touches nearly all the widgets created above.
    render(0);
}

QPushButton* OnboardingWizard::make_nav_button(const char* label, const char* name) {
    auto* button = new QPushButton(label, this);
    button->setObjectName(name);
    button->setFont(semibold(10));
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(true);
    button->setAutoDefault(false);
    // Polishing applies the style sheet, including the padding chosen by object name, before
    // adjustSize() measures the button. Without it, callers could position the button by a width
    // that later changes.
    button->ensurePolished();
    button->adjustSize();
    return button;
}

OnboardingWizard::~OnboardingWizard() {
    // The download thread can outlive the window, and its callbacks hold a raw pointer to it.
    // Detaching the link cuts them off, and a later failure is then reported through the notifier.
    window_link_->detach();
}

// Shows the screen at `index` and makes it current; an index outside the table changes nothing.
// The text is fitted first, because the space for the body depends on the screen's panel, then
// come the navigation bar, the panels, the download strip and the focus.
void OnboardingWizard::render(int index) {
    const auto& screens = WIZARD_SCREENS();
    if (index < 0 || index >= static_cast<int>(screens.size())) {
        return;
    }
    current_ = index;
    const WizardScreen& s = screens[static_cast<std::size_t>(index)];
    title_->setText(q(s.title));
    body_->setText(q(s.body));
    // Title 18 and body 11 points. Where the desktop lacks Segoe UI and a wider substitute would
    // cut the title or run the body under the screen's panel (or the navigation bar), they step
    // down a point at a time until they fit; the body may grow below its 160 pixels where
    // nothing else stands.
    for (int points = 18; points >= 12; --points) {
        title_->setFont(semibold(points));
        // If no size fits, the loop ends with 12 points set.
        if (title_->fontMetrics().horizontalAdvance(title_->text()) <= CONTENT) {
            break;
        }
    }
    // These tops repeat the panel geometry set in the constructor, so the two must change
    // together. The body starts at 85, which leaves 115 pixels above the provider panel, 155 above
    // the download panel, 165 above the key panel and 332 - 85 = 247 on a screen without one.
    const int panel_top = s.has_provider_picker ? 200 : s.has_model_download ? 240 : s.has_api_entry ? 250 : BAR_Y - 8;
    const int room = panel_top - 85;
    int needed = 0;
    for (int points = 11; points >= 8; --points) {
        body_->setFont(ui_font(points));
        needed = body_->heightForWidth(CONTENT);
        if (needed <= room) {
            break;
        }
    }
    // With 247 pixels of room, a body needing 200 gets 200, and one needing 300 even at 8 points
    // gets 247. The minimum of 160 may reach under a panel, which was created later and therefore
    // stacks above the label.
    body_->setGeometry(MARGIN, 85, CONTENT, std::max(160, std::min(needed, room)));
    next_->setText(q(s.next_label.empty() ? "Next" : s.next_label));
    // The label differs between screens, so the button is measured again and moved to keep its
    // right edge at 32 + 436 = 468.
    next_->ensurePolished();
    next_->adjustSize();
    next_->move(MARGIN + CONTENT - next_->width(), BAR_Y);
    page_->setText(QString("%1 / %2").arg(index + 1).arg(screens.size()));
    page_->adjustSize();
    int page_x = MARGIN + (CONTENT - page_->width()) / 2;
    // For example, an indicator 30 pixels wide sits at 32 + (436 - 30) / 2 = 235 and ends at 265,
    // so it moves only if Skip starts left of 273.
    if (s.has_skip && page_x + page_->width() + 8 > skip_->x()) {
        page_x = skip_->x() - 8 - page_->width();  // a wide substitute font: keep clear of Skip
    }
    page_->move(page_x, BAR_Y + 12);
    api_panel_->setVisible(s.has_api_entry);
    // The panel is filled before it becomes visible; later visits find it built and keep its
    // progress and status.
    if (s.has_model_download) {
        build_download_panel();
    }
    download_panel_->setVisible(s.has_model_download);
    if (s.has_provider_picker) {
        build_provider_panel();
    }
    provider_panel_->setVisible(s.has_provider_picker);
    skip_->setVisible(s.has_skip);
    back_->setVisible(index > 0);
    // Needs current_ already updated, because the strip is hidden on the download screen itself.
    show_strip();
    // On other screens the window takes the focus itself. This takes it away from the provider
    // list, where on_enter() would open the list instead of moving on.
    if (s.has_api_entry) {
        key_edit_->setFocus();
    } else {
        setFocus();
    }
}

void OnboardingWizard::build_download_panel() {
    // A non-null progress_ marks the panel as built, so returning to the screen adds no second
    // layout and loses no state.
    if (progress_ != nullptr) {
        return;
    }
    auto* layout = new QVBoxLayout(download_panel_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The widgets are created without a parent; adding them to the panel's layout makes the panel
    // their owner.
    progress_ = new QProgressBar;
    progress_->setObjectName("progress");
    // Progress is counted in thousandths, the scale on_progress() uses for its values.
    progress_->setRange(0, 1000);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    progress_->setFixedWidth(CONTENT);
    layout->addWidget(progress_);
    layout->addSpacing(4);
    status_ = new QLabel;
    status_->setObjectName("status");
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    layout->addWidget(status_);
    layout->addSpacing(8);
    download_button_ = new QPushButton("Start download");
    download_button_->setObjectName("startDownload");
    download_button_->setAutoDefault(false);
    auto* button_row = new QHBoxLayout;
    button_row->addWidget(download_button_);
    button_row->addStretch(1);
    layout->addLayout(button_row);
    layout->addStretch(1);
    connect(download_button_, &QPushButton::clicked, this, [this] { start_download(); });
}

void OnboardingWizard::build_provider_panel() {
    // As in the download panel, the first widget pointer marks the panel as built, so a typed key
    // and the chosen provider survive going back and forth.
    if (provider_box_ != nullptr) {
        return;
    }
    auto* layout = new QVBoxLayout(provider_panel_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* provider_row = new QHBoxLayout;
    provider_row->setSpacing(8);
    provider_row->addWidget(new QLabel("Provider:"));
    provider_box_ = new QComboBox;
    provider_box_->setObjectName("provider");
    for (const auto& [label, id] : PROVIDER_CHOICES()) {
        provider_box_->addItem(q(label));
    }
    // The box is preset by position, while the hint below is first filled for "groq" by name and
    // the change signal is connected later. The index and that name must therefore be kept on the
    // same provider.
    provider_box_->setCurrentIndex(2);
    provider_box_->setMinimumContentsLength(24);
    // Sizes the box for 24 characters instead of its longest entry, so a long label cannot widen
    // the row.
    provider_box_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    provider_row->addWidget(provider_box_);
    provider_row->addStretch(1);
    layout->addLayout(provider_row);
    layout->addSpacing(8 + 4);
    auto* key_row = new QHBoxLayout;
    key_row->setSpacing(8);
    key_row->addWidget(new QLabel("API key:"));
    provider_key_ = new QLineEdit;
    provider_key_->setObjectName("providerKey");
    provider_key_->setEchoMode(QLineEdit::Password);
    provider_key_->setStyleSheet("lineedit-password-character: 42;");
    // "Save provider" ends the key row, which leaves the hint below the room to wrap.
    save_provider_ = new QPushButton("Save provider");
    save_provider_->setObjectName("saveProvider");
    save_provider_->setAutoDefault(false);
    save_provider_->ensurePolished();
    const int button_width = save_provider_->sizeHint().width();
    // Asks for room for 36 digits but caps it so that the label, gaps and button still fit: with a
    // button 110 pixels wide the cap is 436 - 80 - 110 = 246.
    provider_key_->setMinimumWidth(
        std::min(provider_key_->fontMetrics().horizontalAdvance(QString(36, QChar('0'))), CONTENT - 80 - button_width));
    key_row->addWidget(provider_key_, 1);
    key_row->addWidget(save_provider_);
    layout->addLayout(key_row);
    layout->addSpacing(6);
    provider_hint_ = new QLabel(q(api_key::describe_provider_key_format("groq")));
    provider_hint_->setObjectName("providerHint");
    provider_hint_->setTextFormat(Qt::PlainText);
    // A hint with an address is longer than the panel is wide: it wraps instead of being cut.
    provider_hint_->setWordWrap(true);
    provider_hint_->setFont(ui_font(9));
    provider_hint_->setFixedWidth(CONTENT);
    layout->addWidget(provider_hint_);
    layout->addStretch(1);
    // The entries were added in the order of PROVIDER_CHOICES, so the box index selects the
    // provider directly. The check also covers -1, which Qt reports when nothing is selected.
    connect(provider_box_, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (i >= 0 && i < static_cast<int>(PROVIDER_CHOICES().size())) {
            provider_hint_->setText(
                q(api_key::describe_provider_key_format(PROVIDER_CHOICES()[static_cast<std::size_t>(i)].second)));
        }
    });
    connect(save_provider_, &QPushButton::clicked, this, [this] { save_provider(); });
}

// Does the current screen's work before moving on. An empty key entry does not hold the user back,
// and a provider typed but not saved with its own button is not stored here.
void OnboardingWizard::next() {
    if (finished_) {
        return;
    }
    const WizardScreen& s = WIZARD_SCREENS()[static_cast<std::size_t>(current_)];
    if (s.id == "api_key") {
        save_key_from_entry(true);
    }
    // The screen promises that Continue starts the download; Skip does not.
    if (s.has_model_download && !downloading_) {
        // While a download runs, returning here and pressing Continue again starts no second one.
        // After a run has ended, downloading_ is false again and Continue starts another.
        start_download();
    }
    if (s.is_last) {
        finish();
    } else {
        render(current_ + 1);
    }
}

void OnboardingWizard::back() {
    if (finished_ || current_ == 0) {
        return;
    }
    // Saves nothing; typed text stays in its widget, so it is still there when the user moves
    // forward again.
    render(current_ - 1);
}

// Enter is Next for the window, except in the provider list, where it opens the list: the
// user is choosing there, not leaving the screen.
void OnboardingWizard::on_enter() {
    if (auto* combo = qobject_cast<QComboBox*>(focusWidget())) {
        combo->showPopup();
        return;
    }
    next();
}

// Mirrors the download status at the bottom of the other screens. It depends on current_,
// downloading_ and download_failed_, so it has to run after any of them changes. status_ is null
// until the download screen has been shown. During a run the strip reads, for example, "Model
// download — Whisper: 40%"; after a failure it shows the error without the bar.
void OnboardingWizard::show_strip() {
    const bool on_download_screen = WIZARD_SCREENS()[static_cast<std::size_t>(current_)].has_model_download;
    const bool visible = !on_download_screen && status_ != nullptr && (downloading_ || download_failed_);
    strip_->setVisible(visible);
    strip_progress_->setVisible(visible && !download_failed_);
    if (visible) {
        strip_->setText(download_failed_ ? status_->text() : "Model download — " + status_->text());
    }
}

void OnboardingWizard::skip() {
    if (finished_) {
        return;
    }
    // Moves on without saving the key or starting the download, which is the difference from
    // next().
    render(current_ + 1);
}

void OnboardingWizard::close_wizard() {
    close();
}

void OnboardingWizard::closeEvent(QCloseEvent* event) {
    // True when the window is closed by Escape or the window manager; finish() sets finished_
    // before it closes. A key typed so far is kept, and leaving early counts as completed, so the
    // wizard is not offered again on the strength of this flag.
    if (!finished_) {
        save_key_from_entry(false);
        complete();
    }
    event->accept();
}

bool OnboardingWizard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == link_) {
        if (event->type() == QEvent::Enter) {
            link_->setStyleSheet("color: #818cf8;");
        } else if (event->type() == QEvent::Leave) {
            link_->setStyleSheet("color: #6366f1;");
        } else if (event->type() == QEvent::MouseButtonRelease) {
            if (desktop_) {
                desktop_->open_url(api_key::GROQ_KEYS_URL);
            }
            // Consumes the release, so the label does not process it too; the hover events above
            // fall through to the base class.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Stores the entry with surrounding white space removed. If writing the file fails, the user is
// told and the shared map still takes the key, so it works for the current run.
void OnboardingWizard::save_key_from_entry(bool log_it) {
    const std::string key = text::strip(key_edit_->text().toStdString());
    if (key.empty()) {
        return;
    }
    if (!config::save_config_key("groq_api_key", key)) {
        tray_state_.notify_save_failed("Your settings");
    }
    config_.set("groq_api_key", key);
    if (log_it) {
        log::info("Groq API key saved from onboarding");
    }
}

void OnboardingWizard::complete() {
    // Set first, so that a navigation call or close event arriving from here on finds the wizard
    // finished and does not complete it twice.
    finished_ = true;
    if (!config::save_config_key("onboarding_completed", true)) {
        tray_state_.notify_save_failed("Your settings");
    }
    config_.set("onboarding_completed", true);
    log::info("Onboarding completed");
}

void OnboardingWizard::finish() {
    if (finished_) {
        return;
    }
    // Must come before close(); otherwise closeEvent() would take this for an early exit and do
    // the completion itself.
    complete();
    close();
}

// Starts the download on a daemon thread unless one is running. The button exists once the
// download screen has been shown, so nothing starts before that. Clearing the failure flag lets
// the strip show progress again on a retry.
void OnboardingWizard::start_download() {
    if (downloading_ || download_button_ == nullptr) {
        return;
    }
    downloading_ = true;
    download_failed_ = false;
    download_button_->setEnabled(false);
    log::info("Model download started from onboarding");
    OnboardingWizard* self = this;
    const std::string models_dir = paths::get_models_dir();
    // The thread gets its own copies of the function, notifier, link and folder, so it never reads
    // the window's members. `self` is used only inside callbacks posted through the link, which
    // run on the main thread.
    start_daemon_thread("onboard-model-dl", [self, link = window_link_, download = download_, notifier = notifier_,
                                             models_dir] {
        try {
            download(models_dir, "medium.en",
                     [self, link](const std::string& stage, std::optional<double> fraction, const std::string& detail) {
                         link->post([self, stage, fraction, detail] { self->on_progress(stage, fraction, detail); });
                     });
            // Reached when the download returns without throwing. Clearing the flag hides the
            // strip, and the button can start another run.
            link->post([self] {
                self->downloading_ = false;
                self->download_button_->setEnabled(true);
                self->show_strip();
            });
        } catch (const std::exception& e) {
            // Copied because the exception is gone by the time the posted callback runs.
            const std::string error = e.what();
            log::error("Onboarding model download failed: {}", error);
            // A post that is not accepted means the window can no longer show the error, so a
            // desktop notification carries it instead.
            if (!link->post([self, error] { self->on_download_failed(error); })) {
                notifier->notify("model-download", "Ombrel — Model download failed",
                                 error + ". Private mode keeps using the cloud until the models are downloaded.");
            }
        }
    });
}

void OnboardingWizard::on_progress(const std::string& stage, std::optional<double> fraction,
                                   const std::string& detail) {
    if (!fraction) {
        progress_->setRange(0, 0);  // a moving bar until a measurable report comes
    } else {
        // Leaves the moving state again once a fraction is known. The fraction is clamped and
        // rounded to thousandths: 0.4567 gives 457 and 1.2 gives 1000.
        progress_->setRange(0, 1000);
        progress_->setValue(static_cast<int>(std::lround(std::clamp(*fraction, 0.0, 1.0) * 1000)));
    }
    // Copying both range and value keeps the strip's bar in step with the panel's, including the
    // moving state.
    strip_progress_->setRange(progress_->minimum(), progress_->maximum());
    strip_progress_->setValue(progress_->value());
    status_->setText(q(stage + ": " + detail));
    // The strip copies its text from status_, so it is refreshed after the status changes.
    show_strip();
}

void OnboardingWizard::on_download_failed(const std::string& error) {
    downloading_ = false;
    // Keeps the strip visible with the error on later screens until start_download() clears the
    // flag.
    download_failed_ = true;
    download_button_->setEnabled(true);
    status_->setText(q("Download failed: " + error + " — try again from Settings."));
    show_strip();
}

// Stores the chosen provider with the typed key, makes it active and switches to local mode. An
// index outside the list saves nothing.
void OnboardingWizard::save_provider() {
    const int i = provider_box_->currentIndex();
    if (i < 0 || i >= static_cast<int>(PROVIDER_CHOICES().size())) {
        return;
    }
    const std::string id = PROVIDER_CHOICES()[static_cast<std::size_t>(i)].second;
    Json providers = config_.get("providers");
    if (!providers.is_object()) {
        providers = Json::object();
    }
    // Starts from the stored block, so its other fields and the other providers survive:
    // {"groq":{"key":"a","model":"m"}} saved with key "b" becomes
    // {"groq":{"key":"b","model":"m"}}. A missing or malformed block starts empty.
    Json block = providers.contains(id) && providers[id].is_object() ? providers[id] : Json::object();
    block["key"] = text::strip(provider_key_->text().toStdString());
    providers[id] = block;
    bool saved = config::save_config_key("providers", providers);
    // The save call stands left of && so that it runs even after an earlier failure; the other way
    // round, one failed write would skip the rest. A single message covers all three.
    saved = config::save_config_key("active_provider", id) && saved;
    saved = config::save_config_key("mode", "local") && saved;
    if (!saved) {
        tray_state_.notify_save_failed("Your settings");
    }
    // The shared map takes the values even if a write failed, so the choice holds for this run.
    config_.set("providers", providers);
    config_.set("active_provider", id);
    config_.set("mode", "local");
}

bool should_show_onboarding(const Json& config) {
    auto it = config.find("onboarding_completed");
    // Only a stored boolean true suppresses the wizard; a missing entry, false, 1 or "true" shows
    // it. The type is checked first because reading a bool from another type would throw.
    return !(it != config.end() && it->is_boolean() && it->get<bool>());
}

// Returns after the wizard has been closed and destroyed. Without an application object it logs an
// error and returns at once.
void show_onboarding(Config& config, app::TrayState& tray_state, std::shared_ptr<platform::Desktop> desktop,
                     DownloadFunction download, std::shared_ptr<Notifier> notifier) {
    log::info("Creating onboarding wizard");
    if (QApplication::instance() == nullptr) {
        log::error("Cannot show the onboarding wizard: no desktop session");
        return;
    }
    QEventLoop loop;
    auto* wizard =
        new OnboardingWizard(config, tray_state, std::move(desktop), std::move(download), std::move(notifier));
    // Closing deletes the window, and its destroyed signal ends the loop below. Without this
    // attribute close() would merely hide the window and the call would not return.
    wizard->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(wizard, &QObject::destroyed, &loop, &QEventLoop::quit);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        // Centres the window on the primary screen: at 1920 x 1080 with origin 0,0 it lands at
        // 710,340. Adding the origin matters when that screen does not start at 0,0.
        wizard->move(area.x() + (area.width() - WIDTH) / 2, area.y() + (area.height() - HEIGHT) / 2);
    }
    // Set before show(), because changing a flag this way on a visible widget hides it.
    wizard->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    wizard->show();
    wizard->raise();
    wizard->activateWindow();
    // Stays on top for 200 ms, long enough to appear in front, then behaves like a normal window.
    // The flags are changed on the native handle and recorded with overrideWindowFlags(), which
    // avoids the hiding that setWindowFlag() causes. With the wizard as context, the timer does
    // not fire after it is destroyed.
    QTimer::singleShot(200, wizard, [wizard] {
        const auto flags = wizard->windowFlags() & ~Qt::WindowStaysOnTopHint;
        if (auto* handle = wizard->windowHandle()) {
            handle->setFlags(flags);
        }
        wizard->overrideWindowFlags(flags);
    });
    loop.exec();
}

}  // namespace ombrel::ui
