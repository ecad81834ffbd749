// The least a push-to-talk capture can do, for bench/capture_latency.sh to compare ombrel with:
// PortAudio initialised at start, the default input opened and started when X keycode 108 (Right
// Alt) goes down, stopped and closed when it comes up. Each capture is written as raw float32
// mono at the device's rate to PREFIX-N.f32, then "CAPTURE N RATE" is printed.
//   bench_bare_capture PREFIX
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <portaudio.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Guards g_samples, which PortAudio's callback thread appends to and the main thread takes away
// after a key release.
std::mutex g_mutex;
std::vector<float> g_samples;

// Runs on PortAudio's own thread for each block. The stream is mono, so `frames` is also the
// number of floats to append.
int on_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
             void*) {
    const auto* in = static_cast<const float*>(input);
    std::lock_guard lock(g_mutex);
    // A block without input adds nothing, and the stream goes on.
    if (in != nullptr) {
        g_samples.insert(g_samples.end(), in, in + frames);
    }
    return paContinue;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_bare_capture PREFIX\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(nullptr);
    int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
    if (dpy == nullptr || !XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(dpy, &major, &minor) != Success || Pa_Initialize() != paNoError) {
        std::fprintf(stderr, "bare_capture: needs an X display with XInput2 and PortAudio\n");
        return 1;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    // Raw events selected on the root window arrive whichever window has the focus.
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
    // Waits until the server has handled the selection, so a key pressed after READY is printed is
    // not missed.
    XSync(dpy, False);
    std::printf("READY\n");
    std::fflush(stdout);

    PaStream* stream = nullptr;
    double rate = 0;
    int count = 0;
    for (;;) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode || !XGetEventData(dpy, &ev.xcookie)) {
            continue;
        }
        const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
        const bool down = ev.xcookie.evtype == XI_RawKeyPress;
        const bool ours = raw->detail == 108;
        // `raw` points into the cookie's data, so `down` and `ours` are worked out before it is
        // freed.
        XFreeEventData(dpy, &ev.xcookie);
        if (!ours) {
            continue;
        }
        // `stream` doubles as the state: a press while one is open is ignored, and so is a release
        // while none is.
        if (down && stream == nullptr) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(Pa_GetDefaultInputDevice());
            rate = info != nullptr ? info->defaultSampleRate : 44100.0;
            // One input channel, no output, 1024 frames a block: about 23 ms at 44100 Hz.
            if (Pa_OpenDefaultStream(&stream, 1, 0, paFloat32, rate, 1024, on_block, nullptr) != paNoError ||
                Pa_StartStream(stream) != paNoError) {
                std::fprintf(stderr, "bare_capture: the default input does not open\n");
                return 1;
            }
        } else if (!down && stream != nullptr) {
            // Once the stream is stopped and closed the callback no longer runs, so the swap below
            // gets the whole capture.
            Pa_StopStream(stream);
            Pa_CloseStream(stream);
            stream = nullptr;
            std::vector<float> samples;
            {
                std::lock_guard lock(g_mutex);
                // Leaves g_samples empty for the next press and keeps the file writing outside the
                // lock.
                samples.swap(g_samples);
            }
            ++count;
            const std::string path = std::string(argv[1]) + "-" + std::to_string(count) + ".f32";
            if (FILE* f = std::fopen(path.c_str(), "wb")) {
                std::fwrite(samples.data(), sizeof(float), samples.size(), f);
                std::fclose(f);
            }
            // Comes after fclose, so whoever waits for this line does not read a half-written
            // file. The flush matters when stdout is a file or pipe.
            std::printf("CAPTURE %d %d\n", count, static_cast<int>(rate));
            std::fflush(stdout);
        }
    }
}
