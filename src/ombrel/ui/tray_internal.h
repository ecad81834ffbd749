#pragma once
// Helpers shared by the files of the tray (menu texts, actions, worker threads).
#include <QAction>
#include <QMenu>
#include <QString>
#include <functional>
#include <string>

namespace ombrel::ui::detail {

// A label as a menu shows it: "&" would start a mnemonic and a tab a shortcut column.
inline QString menu_text(const std::string& label) {
    QString s = QString::fromStdString(label);
    s.replace('&', "&&");
    s.replace('\t', ' ');
    return s;
}

// Adds an action with a fixed label; a null `fn` adds a disabled entry.
QAction* add_action(QMenu* menu, QObject* context, const std::string& label, std::function<void()> fn);
QAction* add_disabled(QMenu* menu, const std::string& label);

// Starts `fn` on a named detached thread; exceptions are logged as "{what} failed: {e}".
void start_worker(const std::string& name, const std::string& what, std::function<void()> fn);

}  // namespace ombrel::ui::detail
