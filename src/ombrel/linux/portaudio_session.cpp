#include "ombrel/linux/portaudio_session.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

namespace ombrel::portaudio {

namespace {

std::mutex g_mutex;
std::condition_variable g_streams_closed;
bool g_initialised = false;
int g_open_streams = 0;

void alsa_silent(const char*, int, const char*, int, const char*, ...) {}

void initialise_locked() {
    // PortAudio probes every ALSA device it knows at initialisation; without this, each probe of
    // a device this machine lacks prints a line on standard error.
    snd_lib_error_set_handler(&alsa_silent);
    ::setenv("JACK_NO_START_SERVER", "1", 0);  // never start a JACK server just to probe it
    // The JACK client library prints its failed connection attempts on standard error whatever
    // the settings; nothing else writes there while PortAudio probes its host APIs.
    std::fflush(stderr);
    int saved = ::dup(STDERR_FILENO);
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && devnull >= 0) {
        ::dup2(devnull, STDERR_FILENO);
    }
    PaError err = Pa_Initialize();
    if (saved >= 0 && devnull >= 0) {
        ::dup2(saved, STDERR_FILENO);
    }
    if (saved >= 0) {
        ::close(saved);
    }
    if (devnull >= 0) {
        ::close(devnull);
    }
    if (err != paNoError) {
        throw Error(error_text(err));
    }
    g_initialised = true;
}

}  // namespace

std::unique_lock<std::mutex> api_lock() {
    return std::unique_lock(g_mutex);
}

void ensure_initialised(std::unique_lock<std::mutex>&) {
    if (!g_initialised) {
        initialise_locked();
    }
}

StreamUse::StreamUse(std::unique_lock<std::mutex>& held) {
    ensure_initialised(held);
    ++g_open_streams;
}

StreamUse::~StreamUse() {
    {
        std::lock_guard lock(g_mutex);
        --g_open_streams;
    }
    g_streams_closed.notify_all();
}

void reinitialise(double wait_s) {
    std::unique_lock lock(g_mutex);
    if (!g_streams_closed.wait_for(lock, std::chrono::duration<double>(wait_s), [] { return g_open_streams == 0; })) {
        throw Error("audio streams are still open");
    }
    if (!g_initialised) {
        return;  // the first use enumerates the devices as they are then
    }
    g_initialised = false;
    PaError err = Pa_Terminate();
    if (err != paNoError) {
        throw Error(error_text(err));
    }
    initialise_locked();
}

std::string error_text(int pa_error) {
    std::string text = Pa_GetErrorText(pa_error);
    if (pa_error == paUnanticipatedHostError) {
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        if (info != nullptr && info->errorText != nullptr && info->errorText[0] != '\0') {
            text += ": ";
            text += info->errorText;
        }
    }
    return text;
}

}  // namespace ombrel::portaudio
