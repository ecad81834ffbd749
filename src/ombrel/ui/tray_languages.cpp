// The "Speak in" and "Translate to" submenus and the pin dialog.
#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>

#include "ombrel/app/tray_state.h"
#include "ombrel/base/log.h"
#include "ombrel/base/text.h"
#include "ombrel/settings/languages.h"
#include "ombrel/ui/dialogs.h"
#include "ombrel/ui/glyphs.h"
#include "ombrel/ui/language_search.h"
#include "ombrel/ui/tray.h"
#include "ombrel/ui/tray_internal.h"

namespace ombrel::ui {

using detail::add_action;

namespace {

// Reads a list of strings from a configuration value that may have any shape. A value that is not
// an array gives the fallback, while an empty array gives an empty list. Entries of another type
// are dropped: ["de", 5] becomes {"de"}.
std::vector<std::string> string_list(const Json& value, std::vector<std::string> fallback) {
    if (!value.is_array()) {
        return fallback;
    }
    std::vector<std::string> out;
    for (const auto& v : value) {
        if (v.is_string()) {
            out.push_back(v.get<std::string>());
        }
    }
    return out;
}

// The prefix of a menu or list line: a check mark and a space for the current code, three spaces
// for the others, so that the names roughly line up.
std::string mark(const std::string& code, const std::string& current) {
    return code == current ? "\u2713 " : "   ";
}

// The pin dialog: a search field over a column of checkboxes in catalogue order.
class PinLanguagesDialog : public QWidget {
  public:
    // Builds the whole window up front, one checkbox per catalogue language; searching later only
    // hides and shows these boxes. `glyphs` is used during construction only, while `on_save` is
    // kept until Save.
    PinLanguagesDialog(const std::string& pinned_config_key, const std::vector<std::string>& pinned, Glyphs& glyphs,
                       std::function<void(const std::vector<std::string>&)> on_save)
        : QWidget(nullptr, Qt::Window), on_save_(std::move(on_save)) {
        setObjectName("ombrelPinLanguages");
        // The configuration key only picks the wording of the title here; writing the setting is
        // left to `on_save`.
        const bool input = pinned_config_key == "pinned_input_languages";
        setWindowTitle(QString("Pin %1 languages").arg(input ? "input" : "output"));
        resize(460, 560);

        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);

        auto* explanation =
            new QLabel(QString::fromUtf8("Check the languages you want at the top of the menu.\n"
                                         "English is always pinned. Unchecked languages are still\n"
                                         "available via 'All languages \u25B8'."));
        explanation->setObjectName("explanation");
        explanation->setFont(ui_font(10));
        explanation->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        auto* explanation_row = new QHBoxLayout;
        explanation_row->setContentsMargins(12, 12, 12, 4);
        explanation_row->addWidget(explanation, 1);
        layout->addLayout(explanation_row);

        const auto search_row = make_language_search_row(QMargins(12, 0, 12, 6));
        search_ = search_row.field;
        layout->addLayout(search_row.layout);

        scroll_ = new QScrollArea;
        scroll_->setObjectName("list");
        scroll_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        scroll_->setLineWidth(1);
        // The column takes the width of the viewport, which matters because the horizontal scroll
        // bar is switched off.
        scroll_->setWidgetResizable(true);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        auto* column = new QWidget;
        auto* column_layout = new QVBoxLayout(column);
        column_layout->setContentsMargins(0, 0, 0, 0);
        column_layout->setSpacing(0);
        for (const auto& lang : languages::sorted_all()) {
            const std::string code(lang.code);
            auto* box = new QCheckBox(QString::fromStdString(glyphs.drawable_language_name(lang.code)));
            box->setObjectName(QString::fromStdString("lang_" + code));
            box->setFont(ui_font(11));
            box->setStyleSheet("QCheckBox { padding: 2px 6px; }");
            box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            // English is checked whatever the stored list says, and its box is disabled below so
            // that it cannot be cleared. `do_save` relies on this when it puts "en" in without
            // looking at the box.
            const bool checked = code == "en" || std::find(pinned.begin(), pinned.end(), code) != pinned.end();
            box->setChecked(checked);
            if (code == "en") {
                box->setEnabled(false);
            }
            column_layout->addWidget(box);
            // The row keeps the language next to its box, as the search matches on the language
            // and saving needs its code. The box itself is owned by its parent widget.
            rows_.push_back({lang, box});
        }
        // The stretch takes up the spare height, so the few rows left by a search stay packed at
        // the top.
        column_layout->addStretch(1);
        scroll_->setWidget(column);
        auto* list_row = new QHBoxLayout;
        list_row->setContentsMargins(12, 0, 12, 6);
        list_row->addWidget(scroll_);
        layout->addLayout(list_row, 1);

        const auto [buttons, cancel, save] = make_save_cancel_row(this, QMargins(12, 0, 12, 12), 6);
        layout->addLayout(buttons);

        connect(search_, &QLineEdit::textChanged, this, [this](const QString& t) { filter(t); });
        connect(save, &QPushButton::clicked, this, [this] { do_save(); });
        connect(cancel, &QPushButton::clicked, this, [this] { close(); });

        // The wheel scrolls the list wherever the pointer is inside the dialog.
        installEventFilter(this);
        // This must come after the whole window is built: `findChildren` returns only widgets that
        // are already below the dialog, so one added later would not pass its wheel events through
        // the filter.
        for (auto* child : findChildren<QWidget*>()) {
            child->installEventFilter(this);
        }
        search_->setFocus();
    }

  protected:
    // Turns wheel events from the dialog or its children into movement of the list's scroll bar;
    // other events go on unchanged.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Wheel) {
            auto* wheel = static_cast<QWheelEvent*>(event);
            const int delta = wheel->angleDelta().y();
            // One notch away from the user is a delta of 120 and gives -1, which lowers the scroll
            // value and moves the list up.
            const int steps = -delta / 120;  // integer division truncates toward zero
            if (steps != 0) {
                auto* bar = scroll_->verticalScrollBar();
                // A step is a tenth of the visible height and at least one pixel: with a viewport
                // of 400 pixels one notch moves 40. The scroll bar itself clamps the value to its
                // range.
                bar->setValue(bar->value() + steps * std::max(1, scroll_->viewport()->height() / 10));
            }
            // The event is consumed, otherwise the scroll area would handle it as well and move
            // the list a second time.
            return true;
        }
        return QWidget::eventFilter(watched, event);
    }

  private:
    struct Row {
        languages::Language language;
        QCheckBox* box;
    };

    // Only visibility changes, so a box hidden by the search keeps its check mark and is still
    // saved.
    void filter(const QString& text) {
        for (auto& row : rows_) {
            row.box->setVisible(language_matches(row.language, text));
        }
    }

    // Builds the list from the boxes and hands it over after the window has closed. "en" comes
    // first and the rest follow in catalogue order, not in the order they were checked or stored
    // before. Rows hidden by the search count too.
    void do_save() {
        std::vector<std::string> codes{"en"};
        for (const auto& row : rows_) {
            // "en" is already in the list, so it is skipped here to avoid a duplicate.
            if (row.language.code != "en" && row.box->isChecked()) {
                codes.push_back(std::string(row.language.code));
            }
        }
        // The callback is copied to a local first, so that calling it does not depend on the
        // dialog after `close()`.
        auto on_save = on_save_;
        close();
        if (on_save) {
            on_save(codes);
        }
    }

    std::function<void(const std::vector<std::string>&)> on_save_;
    QLineEdit* search_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    std::vector<Row> rows_;
};

// The language picker behind "All languages…": the shared search over one column of every
// language in catalogue order, the current one marked and selected. A click, or Enter on the
// selected line, chooses; the arrow keys move the selection from the search field.
class LanguagePickerDialog : public QWidget {
  public:
    // Fills the list once and marks the current language. If `current` matches no language in the
    // catalogue, for example because the setting holds the "off" default, no line is marked or
    // selected here.
    LanguagePickerDialog(const QString& title, const std::string& current, Glyphs& glyphs,
                         std::function<void(const std::string&)> on_choose)
        : QWidget(nullptr, Qt::Window), on_choose_(std::move(on_choose)) {
        setObjectName("ombrelLanguagePicker");
        setWindowTitle(title);
        resize(380, 520);

        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        const auto search_row = make_language_search_row(QMargins(12, 12, 12, 6));
        search_ = search_row.field;
        layout->addLayout(search_row.layout);

        list_ = new QListWidget;
        list_->setObjectName("list");
        list_->setFont(ui_font(11));
        // All lines share one font and one height, which spares Qt from measuring each of them in
        // a long list.
        list_->setUniformItemSizes(true);
        list_->setSelectionMode(QAbstractItemView::SingleSelection);
        for (const auto& lang : languages::sorted_all()) {
            const std::string code(lang.code);
            auto* item =
                new QListWidgetItem(QString::fromStdString(mark(code, current) + glyphs.drawable_language_name(code)));
            // The code travels with the item, so `choose` need not work it out from a label that
            // carries the mark and a display name.
            item->setData(Qt::UserRole, QString::fromStdString(code));
            // The list takes ownership of the item here; `rows_` holds plain pointers that are
            // valid as long as the list keeps its items.
            list_->addItem(item);
            rows_.push_back({lang, item});
            if (code == current) {
                list_->setCurrentItem(item);
            }
        }
        auto* list_row = new QHBoxLayout;
        list_row->setContentsMargins(12, 0, 12, 12);
        list_row->addWidget(list_);
        layout->addLayout(list_row, 1);

        connect(search_, &QLineEdit::textChanged, this, [this](const QString& t) { filter(t); });
        // The keyboard focus is in the search field, so Enter arrives there and is applied to the
        // list's current line. With no current line the pointer is null and `choose` ignores it.
        connect(search_, &QLineEdit::returnPressed, this, [this] { choose(list_->currentItem()); });
        connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { choose(item); });
        // Activation covers Enter inside the list. Depending on the desktop's settings a mouse
        // click may raise this signal besides `itemClicked`, which is why `choose` acts only once.
        connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { choose(item); });
        search_->installEventFilter(this);
        if (list_->currentItem() != nullptr) {
            list_->scrollToItem(list_->currentItem(), QAbstractItemView::PositionAtCenter);
        }
        search_->setFocus();
    }

  protected:
    // Hands the vertical movement keys typed in the search field to the list, so that the
    // selection moves while the text cursor and the focus stay in the field. Other keys, such as
    // Left, Right, Home and End, keep editing the text.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == search_ && event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp || key == Qt::Key_PageDown) {
                QApplication::sendEvent(list_, event);
                // Consumed here, as the list has already had the key.
                return true;
            }
        }
        return QWidget::eventFilter(watched, event);
    }

    // A plain QWidget does not close on Escape the way a QDialog does. Closing this way leaves the
    // setting alone, as `on_choose_` is not called.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) {
            close();
            return;
        }
        QWidget::keyPressEvent(event);
    }

  private:
    struct Row {
        languages::Language language;
        QListWidgetItem* item;
    };

    // Hides the lines that do not match and keeps a visible line selected for Enter.
    void filter(const QString& text) {
        QListWidgetItem* first = nullptr;
        for (auto& row : rows_) {
            const bool shown = language_matches(row.language, text);
            row.item->setHidden(!shown);
            if (shown && first == nullptr) {
                first = row.item;
            }
        }
        // Enter then chooses the best match: the current line while it is shown, else the first.
        if (list_->currentItem() == nullptr || list_->currentItem()->isHidden()) {
            // When nothing matches, `first` is null and this clears the current line, so Enter
            // does nothing until the search matches again.
            list_->setCurrentItem(first);
        }
    }

    // The one place where a click, an activation and Enter in the search field meet. A null or
    // hidden item is ignored, and so is every call after the first accepted one.
    void choose(QListWidgetItem* item) {
        if (item == nullptr || item->isHidden() || chosen_) {
            return;
        }
        // Set before the window closes, so that a second signal from the same click cannot apply
        // the choice again.
        chosen_ = true;
        // The code and the callback are both taken out before `close()`, since the item and the
        // member belong to this window.
        const std::string code = item->data(Qt::UserRole).toString().toStdString();
        auto on_choose = on_choose_;
        close();
        if (on_choose) {
            on_choose(code);
        }
    }

    std::function<void(const std::string&)> on_choose_;
    QLineEdit* search_ = nullptr;
    QListWidget* list_ = nullptr;
    std::vector<Row> rows_;
    bool chosen_ = false;
};

}  // namespace

// Lays out one submenu in three groups: the default entry, the pinned languages, then the two
// entries that open windows. "Speak in" and "Translate to" share it and differ only in the keys
// and the default they pass. A current language that is not pinned gets no check mark here; the
// submenu's title, set by the caller, still names it.
QMenu* OmbrelTray::_build_language_submenu(QMenu* parent, const std::string& config_key, const std::string& current,
                                           const std::string& default_code, const std::string& default_label,
                                           const std::string& pinned_config_key) {
    auto* sub = new QMenu(parent);
    add_action(sub, this, mark(default_code, current) + default_label,
               [this, config_key, default_code] { _choose_language(config_key, default_code); });
    sub->addSeparator();

    auto pinned = string_list(config_.get(pinned_config_key), {"en"});
    // A stored list without "en" gets it at the front, while one that has it keeps its own order:
    // ["de"] shows English then German, ["de", "en"] shows German first.
    if (std::find(pinned.begin(), pinned.end(), "en") == pinned.end()) {
        pinned.insert(pinned.begin(), "en");
    }
    for (const auto& code : pinned) {
        // The stored list may hold codes the catalogue does not know; they are left out of the
        // menu but stay in the configuration.
        if (!languages::is_valid_code(code)) {
            continue;
        }
        add_action(sub, this, mark(code, current) + glyphs_.drawable_language_name(code),
                   [this, config_key, code] { _choose_language(config_key, code); });
    }
    sub->addSeparator();

    // One searchable window rather than a submenu of every language, which a screen shows only as
    // several columns.
    add_action(sub, this, "All languages\u2026", [this, config_key] { _open_language_picker(config_key); });
    add_action(sub, this, "Pin languages\u2026",
               [this, pinned_config_key] { _open_pin_languages_dialog(pinned_config_key); });
    return sub;
}

QAction* OmbrelTray::_build_speak_in_menu(QMenu* menu) {
    const std::string current = config_.language();
    const std::string label =
        current == "auto" ? "Speak in: Auto-detect" : "Speak in: " + glyphs_.drawable_language_name(current);
    auto* sub = _build_language_submenu(menu, "language", current, "auto", "Auto-detect", "pinned_input_languages");
    // The title goes through `menu_text` because an "&" in it would otherwise be taken as a
    // mnemonic.
    sub->setTitle(detail::menu_text(label));
    return menu->addMenu(sub);
}

QAction* OmbrelTray::_build_translate_menu(QMenu* menu) {
    const std::string current = config_.output_language();
    // An empty setting reads as "Off" in the title, just like "off" itself.
    const std::string label = (!current.empty() && current != "off")
                                  ? "Translate to: " + glyphs_.drawable_language_name(current)
                                  : "Translate to: Off";
    auto* sub = _build_language_submenu(menu, "output_language", current, "off", "Off", "pinned_output_languages");
    sub->setTitle(detail::menu_text(label));
    return menu->addMenu(sub);
}

// Applies a choice from the submenu or from the picker. The running configuration is changed
// before the write to disk, so the choice holds for this run even if saving fails; the user is
// then told that it was not saved.
void OmbrelTray::_choose_language(const std::string& config_key, const std::string& lang_code) {
    config_.set(config_key, lang_code);
    if (!config::save_config_key(config_key, lang_code)) {
        tray_state_.notify_save_failed("Your settings");
    }
    log::info("{} set to: {}", config_key, lang_code);
    // The check marks and the submenu's title were computed at build time, so only a new menu
    // shows the choice.
    _refresh_menu();
}

void OmbrelTray::_open_language_picker(const std::string& config_key) {
    const bool input = config_key == "language";
    // The fallback differs by direction: "en" for the spoken language, "off" for the translation.
    const std::string current = config_.get_string(config_key, input ? "en" : "off");
    auto* picker =
        new LanguagePickerDialog(input ? "Speak in" : "Translate to", current, glyphs_,
                                 [this, config_key](const std::string& code) { _choose_language(config_key, code); });
    show_window(picker, OnTop::Briefly);
}

void OmbrelTray::_open_pin_languages_dialog(const std::string& pinned_config_key) {
    // Read anew at each opening, so the boxes show the pins as they are now and not as they were
    // when the menu was built.
    const auto pinned = string_list(config_.get(pinned_config_key), {"en"});
    auto* dialog =
        new PinLanguagesDialog(pinned_config_key, pinned, glyphs_, [this, pinned_config_key](const auto& codes) {
            Json list = Json::array();
            for (const auto& c : codes) {
                list.push_back(c);
            }
            // As in `_choose_language`, the value in memory comes first and a failed save is
            // reported without undoing it. The list replaces the old one whole, so a stored code
            // without a checkbox is gone after Save.
            config_.set(pinned_config_key, list);
            if (!config::save_config_key(pinned_config_key, list)) {
                tray_state_.notify_save_failed("Your settings");
            }
            log::info("{} updated: {}", pinned_config_key, list.dump());
            // The pinned group is built from this setting, so the menu has to be rebuilt to show
            // the new pins.
            _refresh_menu();
        });
    show_window(dialog, OnTop::Briefly);
}

}  // namespace ombrel::ui
