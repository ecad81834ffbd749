#pragma once
// Puts the dictation control into start-up: the dispatcher, the global hotkey listener, the
// watchdog, the tone player and the recorder's microphone query.
#include "ombrel/app/startup.h"

namespace ombrel::app {

// Fills the dispatcher, listener, watchdog, tone and microphone members of `components`. The
// dispatcher runs whatever `components.stop_and_transcribe` holds when a dictation starts, so the
// pipeline may be set before or after this call; `components` must outlive the program's run.
// While no pipeline is set, a dictation stops the recorder and discards the audio, so that the
// microphone never stays open.
void wire_capture(Components& components);

}  // namespace ombrel::app
