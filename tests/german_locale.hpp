// The locale of the users' German desktops for the length of a test. GTK
// sets it from the environment at start-up, so that printf and strtod write
// and read "12,34"; every number for a wire, a file or a command must come
// out the same under it. Tests skip, with the reason, where the machine lacks
// the locale (scripts/ensure-locale.sh generates it).
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace vtr::testing {

class GermanLocaleTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = std::setlocale(LC_ALL, nullptr);
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "the locale de_DE.UTF-8 is not installed";
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    }
    void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

private:
    std::string saved_;
};

}  // namespace vtr::testing
