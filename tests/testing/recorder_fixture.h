// The recorder on a scripted microphone and a fake clock, reset after each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ombrel/capture/recorder.h"
#include "ombrel/fake/audio.h"
#include "ombrel/fake/clock.h"
#include "ombrel/platform/platform.h"

namespace ombrel::testing {

class RecorderFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::current().audio_input = audio;
        recorder::set_clock(&clock);
    }
    void TearDown() override {
        recorder::force_reset();
        recorder::set_clock(nullptr);
        platform::current().audio_input = nullptr;
    }
    std::shared_ptr<fake::FakeAudio> audio = std::make_shared<fake::FakeAudio>();
    fake::FakeClock clock;
};

}  // namespace ombrel::testing
