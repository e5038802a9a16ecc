// A TunnelBed for a whole test binary, set up before any test (and so before
// any thread: the runtime's threads then live in the program namespace).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "testbed/tunnel_bed.hpp"

namespace vtr::testbed {

class BedEnvironment : public ::testing::Environment {
public:
    // `prepare` runs on the new bed before the process enters the program
    // namespace (to start servers in the plant); a failure skips the tests.
    explicit BedEnvironment(std::function<Result<void>(TunnelBed&)> prepare = {}) : prepare_(std::move(prepare)) {}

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
    void TearDown() override { owned_.reset(); }

    // The bed, or nullptr; then the test fails when the bed broke, and skips
    // when this machine cannot have one.
    TunnelBed* bed_or_skip() const {
        if (owned_) return owned_.get();
        if (!broken_.empty()) ADD_FAILURE() << broken_;
        return nullptr;
    }
    const std::string& skip_reason() const { return broken_.empty() ? skip_reason_ : broken_; }

private:
    std::function<Result<void>(TunnelBed&)> prepare_;
    std::unique_ptr<TunnelBed> owned_;
    std::string skip_reason_, broken_;
};

}  // namespace vtr::testbed
