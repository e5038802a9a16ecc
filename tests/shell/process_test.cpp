// The command line a restart starts the program with.
#include <gtest/gtest.h>

#include "shell/process.hpp"

namespace vtr::shell {
namespace {

TEST(RestartArguments, KeepOnlyTheProgramsOwnOptions) {
    using Args = std::vector<std::string>;
    const std::pair<Args, Args> cases[] = {
        {{"/opt/vantiro"}, {"/opt/vantiro"}},
        {{"/opt/vantiro", "/home/u/Anlage Nord.vantiro"}, {"/opt/vantiro"}},
        {{"/opt/vantiro", "--automation", "/home/u/Anlage Nord.vantiro"}, {"/opt/vantiro", "--automation"}},
        {{"/opt/vantiro", "x.VANTIRO", "--automation", "other"}, {"/opt/vantiro", "--automation"}},
        {{}, {}},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(restart_arguments(args), want) << args.size();
}

}  // namespace
}  // namespace vtr::shell
