// A TunnelBed for a whole test binary, set up before any test (and so before
// any thread: the runtime's threads then live in the program namespace).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testbed/tunnel_bed.hpp"

namespace vtr::testbed {

class BedEnvironment : public ::testing::Environment {
public:
    // `prepare` runs on the new bed before the process enters the program
    // namespace (to start servers in the plant); a failure skips the tests.
    // `scratch`: folders that `prepare` fills, removed when the binary's tests
    // are over, whichever of them ran.
    explicit BedEnvironment(std::function<Result<void>(TunnelBed&)> prepare = {},
                            std::vector<std::filesystem::path> scratch = {})
        : prepare_(std::move(prepare)), scratch_(std::move(scratch)) {}

    void SetUp() override {
        if (auto missing = TunnelBed::missing_requirement()) {
            skip_reason_ = *missing;
            return;
        }
        auto created = TunnelBed::create();
        if (!created) {
            broken_ = "test bed failed: " + created.error().text();
            return;
        }
        owned_ = std::move(created).value();
        if (prepare_) {
            if (auto r = prepare_(*owned_); !r) {
                skip_reason_ = r.error().text();
                owned_.reset();
                return;
            }
        }
        if (auto r = owned_->enter_program_namespace(); !r) {
            broken_ = "test bed failed: " + r.error().text();
            owned_.reset();
        }
    }
    void TearDown() override {
        owned_.reset();
        std::error_code ignored;
        for (const auto& folder : scratch_) std::filesystem::remove_all(folder, ignored);
    }

    // The bed, or nullptr when there is none; VTR_BED_OR_SKIP says why.
    TunnelBed* bed() const { return owned_.get(); }
    bool broken() const { return !broken_.empty(); }
    const std::string& skip_reason() const { return broken_.empty() ? skip_reason_ : broken_; }

private:
    std::function<Result<void>(TunnelBed&)> prepare_;
    std::vector<std::filesystem::path> scratch_;
    std::unique_ptr<TunnelBed> owned_;
    std::string skip_reason_, broken_;
};

}  // namespace vtr::testbed

// Sets `var` to the environment's bed, or ends the calling test before its
// body: a fatal failure when the bed broke, a skip with the reason when this
// machine cannot have one. For SetUp and test bodies (functions returning
// void). A non-fatal failure followed by a skip would not do: GoogleTest
// counts such a test as failed, not skipped, and runs its body all the same.
#define VTR_BED_OR_SKIP(var, environment)                                 \
    do {                                                                  \
        (var) = (environment)->bed();                                     \
        if (!(var)) {                                                     \
            if ((environment)->broken()) FAIL() << (environment)->skip_reason(); \
            GTEST_SKIP() << (environment)->skip_reason();                 \
        }                                                                 \
    } while (false)
