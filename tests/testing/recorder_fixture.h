// A recorder on a scripted microphone and a fake clock, reset after each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ombrel/capture/recorder.h"
#include "ombrel/fake/audio.h"
#include "ombrel/fake/clock.h"

namespace ombrel::testing {

class RecorderFixture : public ::testing::Test {
  protected:
    void TearDown() override { rec->force_reset(); }
    std::shared_ptr<fake::FakeAudio> audio = std::make_shared<fake::FakeAudio>();
    fake::FakeClock clock;
    std::shared_ptr<recorder::Recorder> rec = std::make_shared<recorder::Recorder>(audio, clock);
};

}  // namespace ombrel::testing
