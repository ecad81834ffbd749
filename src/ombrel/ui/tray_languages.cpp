// The "Speak in" and "Translate to" submenus and the pin dialog.
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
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
#include "ombrel/ui/tray.h"
#include "ombrel/ui/tray_internal.h"

namespace ombrel::ui {

using detail::add_action;

namespace {

std::string _language_display(const std::string& code) {
    return drawable_language_name(code);
}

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

std::string mark(const std::string& code, const std::string& current) {
    return code == current ? "\u2713 " : "   ";
}

// The pin dialog: a search field over a column of checkboxes in catalogue order.
class PinLanguagesDialog : public QWidget {
  public:
    PinLanguagesDialog(const std::string& pinned_config_key, const std::vector<std::string>& pinned,
                       std::function<void(const std::vector<std::string>&)> on_save)
        : QWidget(nullptr, Qt::Window), on_save_(std::move(on_save)) {
        setObjectName("ombrelPinLanguages");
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

        auto* search_row = new QHBoxLayout;
        search_row->setContentsMargins(12, 0, 12, 6);
        search_row->setSpacing(6);
        auto* search_label = new QLabel("Search:");
        search_label->setFont(ui_font(10));
        search_ = new QLineEdit;
        search_->setObjectName("search");
        search_->setFont(ui_font(11));
        search_row->addWidget(search_label);
        search_row->addWidget(search_, 1);
        layout->addLayout(search_row);

        scroll_ = new QScrollArea;
        scroll_->setObjectName("list");
        scroll_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        scroll_->setLineWidth(1);
        scroll_->setWidgetResizable(true);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        auto* column = new QWidget;
        auto* column_layout = new QVBoxLayout(column);
        column_layout->setContentsMargins(0, 0, 0, 0);
        column_layout->setSpacing(0);
        for (const auto& lang : languages::sorted_all()) {
            const std::string code(lang.code);
            auto* box = new QCheckBox(QString::fromStdString(drawable_language_name(lang.code)));
            box->setObjectName(QString::fromStdString("lang_" + code));
            box->setFont(ui_font(11));
            box->setStyleSheet("QCheckBox { padding: 2px 6px; }");
            box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            const bool checked = code == "en" || std::find(pinned.begin(), pinned.end(), code) != pinned.end();
            box->setChecked(checked);
            if (code == "en") {
                box->setEnabled(false);
            }
            column_layout->addWidget(box);
            rows_.push_back({code, QString::fromUtf8(lang.native_name.data(), int(lang.native_name.size())).toLower(),
                             QString::fromUtf8(lang.english_name.data(), int(lang.english_name.size())).toLower(),
                             box});
        }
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
        for (auto* child : findChildren<QWidget*>()) {
            child->installEventFilter(this);
        }
        search_->setFocus();
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Wheel) {
            auto* wheel = static_cast<QWheelEvent*>(event);
            const int delta = wheel->angleDelta().y();
            const int steps = -delta / 120;  // integer division truncates toward zero
            if (steps != 0) {
                auto* bar = scroll_->verticalScrollBar();
                bar->setValue(bar->value() + steps * std::max(1, scroll_->viewport()->height() / 10));
            }
            return true;
        }
        return QWidget::eventFilter(watched, event);
    }

  private:
    struct Row {
        std::string code;
        QString native_lower;
        QString english_lower;
        QCheckBox* box;
    };

    void filter(const QString& text) {
        const QString query = text.trimmed().toLower();
        for (auto& row : rows_) {
            const bool shown = query.isEmpty() || row.native_lower.contains(query) ||
                               row.english_lower.contains(query) ||
                               QString::fromStdString(row.code).toLower().contains(query);
            row.box->setVisible(shown);
        }
    }

    void do_save() {
        std::vector<std::string> codes{"en"};
        for (const auto& row : rows_) {
            if (row.code != "en" && row.box->isChecked()) {
                codes.push_back(row.code);
            }
        }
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

}  // namespace

QMenu* OmbrelTray::_build_language_submenu(QMenu* parent, const std::string& config_key, const std::string& current,
                                           const std::string& default_code, const std::string& default_label,
                                           const std::string& pinned_config_key) {
    auto* sub = new QMenu(parent);
    add_action(sub, this, mark(default_code, current) + default_label,
               [this, config_key, default_code] { _choose_language(config_key, default_code); });
    sub->addSeparator();

    auto pinned = string_list(config_.get(pinned_config_key), {"en"});
    if (std::find(pinned.begin(), pinned.end(), "en") == pinned.end()) {
        pinned.insert(pinned.begin(), "en");
    }
    for (const auto& code : pinned) {
        if (!languages::is_valid_code(code)) {
            continue;
        }
        add_action(sub, this, mark(code, current) + _language_display(code),
                   [this, config_key, code] { _choose_language(config_key, code); });
    }
    sub->addSeparator();

    auto* all = sub->addMenu(QString("All languages"));
    for (const auto& lang : languages::sorted_all(pinned)) {
        const std::string code(lang.code);
        add_action(all, this, mark(code, current) + drawable_language_name(code),
                   [this, config_key, code] { _choose_language(config_key, code); });
    }
    add_action(sub, this, "Pin languages\u2026",
               [this, pinned_config_key] { _open_pin_languages_dialog(pinned_config_key); });
    return sub;
}

QAction* OmbrelTray::_build_speak_in_menu(QMenu* menu) {
    const std::string current = config_.get_string("language", "en");
    const std::string label = current == "auto" ? "Speak in: Auto-detect" : "Speak in: " + _language_display(current);
    auto* sub = _build_language_submenu(menu, "language", current, "auto", "Auto-detect", "pinned_input_languages");
    sub->setTitle(detail::menu_text(label));
    return menu->addMenu(sub);
}

QAction* OmbrelTray::_build_translate_menu(QMenu* menu) {
    const std::string current = config_.get_string("output_language", "off");
    const std::string label =
        (!current.empty() && current != "off") ? "Translate to: " + _language_display(current) : "Translate to: Off";
    auto* sub = _build_language_submenu(menu, "output_language", current, "off", "Off", "pinned_output_languages");
    sub->setTitle(detail::menu_text(label));
    return menu->addMenu(sub);
}

void OmbrelTray::_choose_language(const std::string& config_key, const std::string& lang_code) {
    config_.set(config_key, lang_code);
    if (!config::save_config_key(config_key, lang_code)) {
        tray_state::notify_save_failed("Your settings");
    }
    log::info("{} set to: {}", config_key, lang_code);
    _refresh_menu();
}

void OmbrelTray::_open_pin_languages_dialog(const std::string& pinned_config_key) {
    const auto pinned = string_list(config_.get(pinned_config_key), {"en"});
    auto* dialog = new PinLanguagesDialog(pinned_config_key, pinned, [this, pinned_config_key](const auto& codes) {
        Json list = Json::array();
        for (const auto& c : codes) {
            list.push_back(c);
        }
        config_.set(pinned_config_key, list);
        if (!config::save_config_key(pinned_config_key, list)) {
            tray_state::notify_save_failed("Your settings");
        }
        log::info("{} updated: {}", pinned_config_key, list.dump());
        _refresh_menu();
    });
    show_window(dialog, OnTop::Briefly);
}

}  // namespace ombrel::ui
