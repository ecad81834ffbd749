#pragma once
// The tray icon's looks: one per state, each in a light-panel and a dark-panel variant, drawn
// rather than loaded so that every size stays sharp. Shapes differ as well as colours, so that
// the state reads without telling red from green.
#include <QIcon>
#include <QImage>
#include <QString>

namespace ombrel::ui {

enum class TrayLook { Idle, Recording, Locked, Transcribing, Error };
enum class Panel { Light, Dark };

inline constexpr TrayLook ALL_TRAY_LOOKS[] = {TrayLook::Idle, TrayLook::Recording, TrayLook::Locked,
                                              TrayLook::Transcribing, TrayLook::Error};

// The state's image, `size` pixels square, transparent around the glyph.
QImage draw_tray_look(TrayLook look, Panel panel, int size);
// The same at the sizes panels ask for (16 to 64 pixels).
QIcon tray_look_icon(TrayLook look, Panel panel);

// The panel the icon sits on, judged from the desktop palette's window colour.
Panel current_panel();

// The tooltip that says the same as the image: "Ombrel — Ready", "Ombrel — Recording", ...
QString tray_look_tooltip(TrayLook look);

}  // namespace ombrel::ui
