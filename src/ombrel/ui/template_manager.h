#pragma once
// The template manager ("Custom Prompt…" in the tray): the prompt templates on the left, an
// editor for the selected one on the right, "+ New" and "Delete", and the switch for the
// clean-up with a template. It edits a private copy of the list; nothing reaches the store or
// the configuration before Save, and Cancel leaves everything as it was. Selecting a template
// makes it the active one; Save makes the selected template active.
//
// Threading: the window lives on the main thread. _on_custom_prompt (main thread) starts a
// daemon thread that loads the templates, waits for the window and persists its result.
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ombrel/settings/config.h"
#include "ombrel/settings/templates.h"
#include "ombrel/ui/dialogs.h"

namespace ombrel::ui {

struct TemplateManagerResult {
    std::vector<templates::Template> templates;
    std::string active_id;
    bool enabled = true;
};

class TemplateManager : public QWidget {
    Q_OBJECT

  public:
    // `done` runs once, on the main thread: the result after Save, nothing after Cancel or the
    // close box.
    TemplateManager(std::vector<templates::Template> templates, std::string active_id, bool enabled,
                    std::function<void(std::optional<TemplateManagerResult>)> done);

    // The row labels as shown ("● " before the active template's name, two blanks otherwise).
    QStringList row_labels() const;
    int selected_row() const { return selected_; }
    const std::string& active_id() const { return active_id_; }
    const std::vector<templates::Template>& working_copy() const { return copy_; }

    QListWidget* list() const { return list_; }
    QLineEdit* name_edit() const { return name_; }
    QPlainTextEdit* prompt_edit() const { return prompt_; }
    QCheckBox* enabled_box() const { return enabled_box_; }
    QPushButton* new_button() const { return new_button_; }
    QPushButton* delete_button() const { return delete_button_; }
    QPushButton* save_button() const { return save_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }

    // The window's actions (also what its buttons and list do).
    void choose_row(int row);
    void add_new();
    void delete_selected();
    void save();
    void cancel();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    bool valid(int row) const { return row >= 0 && row < static_cast<int>(copy_.size()); }
    void keep_edits();
    void load_editor();
    void refresh_list();
    void report(std::optional<TemplateManagerResult> result);

    std::vector<templates::Template> copy_;
    std::string active_id_;
    int selected_ = -1;
    std::function<void(std::optional<TemplateManagerResult>)> done_;
    bool reported_ = false;

    QListWidget* list_ = nullptr;
    QLineEdit* name_ = nullptr;
    QPlainTextEdit* prompt_ = nullptr;
    QCheckBox* enabled_box_ = nullptr;
    QPushButton* new_button_ = nullptr;
    QPushButton* delete_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
};

// Opens the manager (main thread) and returns it; it deletes itself when closed.
TemplateManager* open_template_manager(std::vector<templates::Template> templates, std::string active_id, bool enabled,
                                       std::function<void(std::optional<TemplateManagerResult>)> done);

// Worker threads: shows the manager and waits for it to close. The caller's list is never
// changed. Nothing after Cancel (or when there is no event loop to show it).
std::optional<TemplateManagerResult> _template_manager_dialog(const std::vector<templates::Template>& templates,
                                                              const std::string& active_id, bool enabled);

// The whole menu action on a worker thread: load, show, and after Save write the list, then
// active_template_id and templates_enabled (file and shared map), log "Templates updated
// ({state})" and show "Custom prompt: {state}" through `dialogs`.
void _custom_prompt_flow(Config& config, templates::Templates& store, const Dialogs& dialogs = Dialogs());

// The menu action (main thread): runs _custom_prompt_flow on a daemon thread, returns at once.
void _on_custom_prompt(Config& config, std::shared_ptr<templates::Templates> store, Dialogs dialogs = Dialogs());

}  // namespace ombrel::ui
