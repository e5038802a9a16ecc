#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/seal.hpp"

namespace vtr::platform {
namespace {

using Env = std::map<std::string, std::string>;

EnvReader reader(const Env& env) {
    return [env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

std::string show(const Result<std::filesystem::path>& r) { return r ? r->string() : "error: " + r.error().text(); }

TEST(Folders, XdgFirstThenHome) {
    struct Case {
        Env env;
        std::string roaming;
        std::string local;
    };
    const Case cases[] = {
        {{{"XDG_DATA_HOME", "/x/data"}, {"XDG_STATE_HOME", "/x/state"}, {"HOME", "/home/u"}},
         "/x/data/de.vantiro.app",
         "/x/state/de.vantiro.app"},
        {{{"HOME", "/home/u"}}, "/home/u/.local/share/de.vantiro.app", "/home/u/.local/state/de.vantiro.app"},
        // Empty and relative values are ignored.
        {{{"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", "state"}, {"HOME", "/home/u"}},
         "/home/u/.local/share/de.vantiro.app",
         "/home/u/.local/state/de.vantiro.app"},
        {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "home/u"}},
         "/x/data/de.vantiro.app",
         "error: cannot resolve the local application-data folder: neither XDG_STATE_HOME nor "
         "HOME is an absolute path"},
        {{},
         "error: cannot resolve the roaming application-data folder: neither XDG_DATA_HOME nor "
         "HOME is an absolute path",
         "error: cannot resolve the local application-data folder: neither XDG_STATE_HOME nor "
         "HOME is an absolute path"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(show(roaming_data_dir(reader(c.env))), c.roaming);
        EXPECT_EQ(show(local_data_dir(reader(c.env))), c.local);
    }
}

TEST(Folders, SealKeyLivesInTheLocalFolder) {
    auto config = default_seal_config(reader({{"XDG_STATE_HOME", "/x/state"}, {"HOME", "/h"}}));
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->key_dir, "/x/state/de.vantiro.app/seal");
    EXPECT_EQ(config->machine_id_path, "/etc/machine-id");
    EXPECT_EQ(config->entropy.size(), 40u);
    EXPECT_FALSE(default_seal_config(reader({})).ok());
}

}  // namespace
}  // namespace vtr::platform
