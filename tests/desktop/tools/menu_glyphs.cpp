// Lays out every label of the tray menu and its submenus (the pinned languages among them) and
// every line of the language picker as they are drawn, with the display's fonts and Qt's font
// fallback, and prints one line per label: the number of characters that came out as the
// missing-glyph box, a tab, the label. Exits 0 when nothing is missing, 1 otherwise.
#include <QApplication>
#include <QGlyphRun>
#include <QListWidget>
#include <QMenu>
#include <QTextLayout>
#include <cstdio>
#include <memory>

#include "ombrel/app/tray_state.h"
#include "ombrel/fake/fake.h"
#include "ombrel/platform/platform.h"
#include "ombrel/settings/config.h"
#include "ombrel/ui/tray.h"
#include "testing/stores.h"
#include "testing/temp_home.h"

using namespace ombrel;

namespace {

// Glyph index 0 is the font's .notdef box: what the user sees when no font has the character.
int missing_glyphs(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    int missing = 0;
    for (const QGlyphRun& run : layout.glyphRuns()) {
        for (quint32 glyph : run.glyphIndexes()) {
            missing += glyph == 0 ? 1 : 0;
        }
    }
    return missing;
}

int report_line(const QString& label, const QFont& font) {
    const int missing = missing_glyphs(label, font);
    std::printf("%d\t%s\n", missing, label.toUtf8().constData());
    return missing;
}

int report(QMenu* menu) {
    int total = 0;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator()) {
            continue;
        }
        QString label = a->text();
        label.replace("&&", "&");
        total += report_line(label, menu->font());
        if (a->menu() != nullptr) {
            total += report(a->menu());
        }
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    testing::TempHome home;
    Json values = config::DEFAULTS();
    values["proxy_url"] = "http://127.0.0.1:9";  // nothing listens: no notice is fetched
    Config config(values);
    auto p = std::make_shared<platform::Platform>();
    p->desktop = std::make_shared<fake::FakeDesktop>();
    p->boxes = std::make_shared<fake::FakeMessageBoxes>();
    int missing = 0;
    {
        ui::TrayServices services;
        services.platform = p;
        services.stores = testing::real_stores();
        app::TrayState tray_state(p);
        ui::OmbrelTray tray(config, tray_state, services);
        std::unique_ptr<QMenu> menu(tray._build_menu());
        missing = report(menu.get());
        // Every language, in the picker that "All languages…" opens.
        tray._open_language_picker("language");
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "ombrelLanguagePicker") {
                auto* list = w->findChild<QListWidget*>("list");
                for (int i = 0; list != nullptr && i < list->count(); ++i) {
                    missing += report_line(list->item(i)->text(), list->font());
                }
                w->close();
            }
        }
    }
    std::fflush(stdout);
    return missing == 0 ? 0 : 1;
}
