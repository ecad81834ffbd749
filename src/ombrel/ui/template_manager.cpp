/*
 * Edits prompt templates in a window and carries the result back to the worker thread that asked
 * for it. _on_custom_prompt starts that thread, _custom_prompt_flow loads the list and waits in
 * _template_manager_dialog, and the window on the main thread answers through its done callback.
 * Inside the window copy_, selected_ and active_id_ are the state, while the list and the editor
 * fields are views rebuilt from them. Typed text reaches copy_ only through keep_edits, so it has
 * to run before selected_ moves to another row. Persisting happens back on the worker, after the
 * window has reported.
 */
#include "ombrel/ui/template_manager.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ombrel/app/tray_state.h"
#include "ombrel/base/daemon_thread.h"
#include "ombrel/base/log.h"
#include "ombrel/ui/dialogs.h"

namespace ombrel::ui {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// A button `chars` average characters wide, as the toolkit sizes a button given in characters.
void set_char_width(QPushButton* button, int chars) {
    // The width is that of `chars` zeros in the button's own font plus 16 pixels, so 8 gives the
    // advance of "00000000" + 16 and follows the font size.
    button->setFixedWidth(button->fontMetrics().horizontalAdvance(QString(chars, QChar('0'))) + 16);
}

}  // namespace

TemplateManager::TemplateManager(std::vector<templates::Template> list, std::string active_id, bool enabled,
                                 std::function<void(std::optional<TemplateManagerResult>)> done)
    : QWidget(nullptr, Qt::Window), copy_(std::move(list)), active_id_(std::move(active_id)), done_(std::move(done)) {
    setObjectName("ombrelTemplateManager");
    setWindowTitle("Custom Prompts");
    resize(700, 480);
    setMinimumSize(600, 400);

    // The row of the active template is preselected. An active_id that matches no template falls
    // back to row 0, and an empty list gives -1, which valid() rejects everywhere. In the fallback
    // case no row carries the active mark until keep_edits or a change of selection sets
    // active_id_ to a template in the list.
    selected_ = copy_.empty() ? -1 : 0;
    for (std::size_t i = 0; i < copy_.size(); ++i) {
        if (copy_[i].id == active_id_) {
            selected_ = static_cast<int>(i);
            break;
        }
    }

    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Left column: the list and its two buttons, 180 pixels wide whatever it holds.
    auto* left = new QWidget;
    // The layout below has a left margin of 12 and a right margin of 0, so 180 of these 192 pixels
    // remain for the list.
    left->setFixedWidth(180 + 12);
    auto* left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(12, 12, 0, 12);
    left_layout->setSpacing(4);
    list_ = new QListWidget;
    list_->setObjectName("templates");
    list_->setFont(ui_font(10));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setStyleSheet("QListWidget { outline: 0; }");
    left_layout->addWidget(list_, 1);
    auto* list_buttons = new QHBoxLayout;
    list_buttons->setSpacing(4);
    new_button_ = new QPushButton("+ New");
    new_button_->setObjectName("new");
    delete_button_ = new QPushButton("Delete");
    delete_button_->setObjectName("delete");
    for (auto* b : {new_button_, delete_button_}) {
        set_char_width(b, 8);
        b->setAutoDefault(false);
        list_buttons->addWidget(b);
    }
    list_buttons->addStretch(1);
    left_layout->addLayout(list_buttons);
    root->addWidget(left);

    // Right area: name row, prompt, bottom row.
    auto* right = new QVBoxLayout;
    right->setContentsMargins(12, 12, 12, 12);
    right->setSpacing(8);
    auto* name_row = new QHBoxLayout;
    name_row->setSpacing(8);
    auto* name_label = new QLabel("Name:");
    name_ = new QLineEdit;
    name_->setObjectName("name");
    name_->setFont(ui_font(11));
    name_row->addWidget(name_label);
    name_row->addWidget(name_, 1);
    right->addLayout(name_row);
    prompt_ = new QPlainTextEdit;
    prompt_->setObjectName("prompt");
    prompt_->setFont(mono_font(10));
    prompt_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    prompt_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    right->addWidget(prompt_, 1);
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(4);
    enabled_box_ = new QCheckBox("Enable custom prompt");
    enabled_box_->setObjectName("enabled");
    enabled_box_->setChecked(enabled);
    bottom->addWidget(enabled_box_);
    bottom->addStretch(1);
    cancel_button_ = new QPushButton("Cancel");
    cancel_button_->setObjectName("cancel");
    save_button_ = new QPushButton("Save");
    save_button_->setObjectName("save");
    for (auto* b : {cancel_button_, save_button_}) {
        set_char_width(b, 10);
        b->setAutoDefault(false);
        bottom->addWidget(b);
    }
    right->addLayout(bottom);
    root->addLayout(right, 1);

    // The name and prompt fields have no connections of their own: what is typed stays in the
    // widgets until keep_edits collects it. A rename therefore shows in the list only after the
    // next refresh_list.
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) { choose_row(row); });
    connect(new_button_, &QPushButton::clicked, this, [this] { add_new(); });
    connect(delete_button_, &QPushButton::clicked, this, [this] { delete_selected(); });
    connect(save_button_, &QPushButton::clicked, this, [this] { save(); });
    connect(cancel_button_, &QPushButton::clicked, this, [this] { cancel(); });

    refresh_list();
    load_editor();
}

QStringList TemplateManager::row_labels() const {
    QStringList rows;
    for (int i = 0; i < list_->count(); ++i) {
        rows << list_->item(i)->text();
    }
    return rows;
}

// Copies the editor's text into the selected template. It must run while selected_ still names the
// row the editor was loaded from, otherwise one template's text would be written over another's.
void TemplateManager::keep_edits() {
    if (!valid(selected_)) {
        return;
    }
    auto& t = copy_[static_cast<std::size_t>(selected_)];
    t.prompt = prompt_->toPlainText().toStdString();
    // A built-in template keeps its name but takes a changed prompt, matching load_editor, which
    // disables only the name field for it.
    if (!t.builtin) {
        t.name = name_->text().toStdString();
    }
    // The selected template becomes the active one here, so save() reports the row on screen even
    // when the incoming active id matched nothing.
    active_id_ = t.id;
}

void TemplateManager::load_editor() {
    if (!valid(selected_)) {
        name_->clear();
        name_->setEnabled(false);
        prompt_->clear();
        return;
    }
    const auto& t = copy_[static_cast<std::size_t>(selected_)];
    name_->setText(q(t.name));
    name_->setEnabled(!t.builtin);
    prompt_->setPlainText(q(t.prompt));
}

// Rebuilds all rows from copy_, as the mark and the names are part of the row text. clear() and
// setCurrentRow() move the current row, and the blocker keeps those moves from calling choose_row
// in the middle of the rebuild.
void TemplateManager::refresh_list() {
    const QSignalBlocker blocker(list_);
    list_->clear();
    for (const auto& t : copy_) {
        list_->addItem(q((t.id == active_id_ ? "● " : "  ") + t.name));
    }
    list_->setCurrentRow(selected_);
}

void TemplateManager::choose_row(int row) {
    // Choosing the row already selected does nothing, so the editor is not reloaded over text
    // still being typed.
    if (!valid(row) || row == selected_) {
        return;
    }
    // Order matters: the old row's text is stored first, then selected_ moves, then the editor is
    // filled from the new row.
    keep_edits();
    selected_ = row;
    active_id_ = copy_[static_cast<std::size_t>(row)].id;
    load_editor();
    refresh_list();
}

void TemplateManager::add_new() {
    keep_edits();
    copy_.push_back(templates::Template{templates::new_template_id(), "New Template",
                                        std::string(templates::NEW_TEMPLATE_BOILERPLATE), false});
    // The new template is the last one: with three templates before, the size is now 4 and
    // selected_ becomes 3.
    selected_ = static_cast<int>(copy_.size()) - 1;
    active_id_ = copy_.back().id;
    refresh_list();
    load_editor();
}

// Built-in templates cannot be deleted. keep_edits is not called because the text in the editor
// belongs to the template being removed.
void TemplateManager::delete_selected() {
    if (!valid(selected_) || copy_[static_cast<std::size_t>(selected_)].builtin) {
        return;
    }
    copy_.erase(copy_.begin() + selected_);
    // The index stays put unless the last row went. Of three templates, deleting index 0 leaves
    // selected_ at 0, now the former second one; deleting index 2 leaves two and moves it to 1;
    // deleting the only one gives -1.
    if (selected_ >= static_cast<int>(copy_.size())) {
        selected_ = static_cast<int>(copy_.size()) - 1;
    }
    if (valid(selected_)) {
        active_id_ = copy_[static_cast<std::size_t>(selected_)].id;
    }
    load_editor();
    refresh_list();
}

void TemplateManager::save() {
    keep_edits();
    // The report must come before close(): closeEvent reports "nothing", and only the first report
    // counts, so the other order would lose the edits.
    report(TemplateManagerResult{copy_, active_id_, enabled_box_->isChecked()});
    close();
}

void TemplateManager::cancel() {
    report(std::nullopt);
    close();
}

// Also reached through close() in save() and cancel(), where the answer has already been given and
// this report is dropped.
void TemplateManager::closeEvent(QCloseEvent* event) {
    report(std::nullopt);
    event->accept();
}

void TemplateManager::report(std::optional<TemplateManagerResult> result) {
    if (reported_) {
        return;
    }
    // Set before done_ runs, so a close event arriving while the callback is at work cannot report
    // a second time.
    reported_ = true;
    if (done_) {
        done_(std::move(result));
    }
}

TemplateManager* open_template_manager(std::vector<templates::Template> list, std::string active_id, bool enabled,
                                       std::function<void(std::optional<TemplateManagerResult>)> done) {
    auto* window = new TemplateManager(std::move(list), std::move(active_id), enabled, std::move(done));
    show_window(window, OnTop::Always);
    return window;
}

std::optional<TemplateManagerResult> _template_manager_dialog(const std::vector<templates::Template>& list,
                                                              const std::string& active_id, bool enabled) {
    // The answer is an optional within an optional: the outer one is empty when no answer came
    // from the window, the inner one when the user cancelled. Both become std::nullopt below, so
    // the caller handles one case.
    auto answer = wait_on_main<std::optional<TemplateManagerResult>>(
        [&](std::function<void(std::optional<TemplateManagerResult>)> done) {
            open_template_manager(list, active_id, enabled, std::move(done));
        });
    return answer ? std::move(*answer) : std::nullopt;
}

void _custom_prompt_flow(Config& config, templates::Templates& store, const Dialogs& dialogs) {
    const auto list = store.load_templates();
    const std::string active = config.active_template_id();
    const bool enabled = config.templates_enabled();
    auto result = _template_manager_dialog(list, active, enabled);
    if (!result) {
        return;
    }
    bool saved = store.save_templates(result->templates);
    config.set("active_template_id", result->active_id);
    // The write stands before `&& saved` so that it is made even when an earlier one failed. If
    // save_templates returned false, both keys are still written and saved stays false, which
    // leads to the alert below. The shared map is changed in either case.
    saved = config::save_config_key("active_template_id", result->active_id) && saved;
    config.set("templates_enabled", result->enabled);
    saved = config::save_config_key("templates_enabled", result->enabled) && saved;
    if (!saved) {
        dialogs._show_alert("Ombrel", tray_state::NOT_SAVED_TEXT);
        return;
    }
    // The name is looked up in the edited list, so a template renamed in this session appears
    // under its new name. An id with no match gives "Active: None", and a cleared box gives
    // "Disabled" whatever the template.
    std::string name = "None";
    for (const auto& t : result->templates) {
        if (t.id == result->active_id) {
            name = t.name;
            break;
        }
    }
    const std::string state = result->enabled ? "Active: " + name : std::string("Disabled");
    log::info("Templates updated ({})", state);
    dialogs._show_alert("Ombrel", "Custom prompt: " + state);
}

void _on_custom_prompt(Config& config, std::shared_ptr<templates::Templates> store, Dialogs dialogs) {
    // config is captured by reference and must outlive the thread; the store is held through its
    // shared pointer, and dialogs is moved into the thread's function.
    start_daemon_thread("custom-prompt", [&config, store = std::move(store), dialogs = std::move(dialogs)] {
        try {
            _custom_prompt_flow(config, *store, dialogs);
        } catch (const std::exception& e) {
            log::error("Template manager failed: {}", e.what());
        }
    });
}

}  // namespace ombrel::ui
