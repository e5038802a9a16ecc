#include <gtest/gtest.h>

#include "transfer/files.hpp"

namespace vtr::transfer {
namespace {

TEST(ExportPath, TakesTheExportExtension) {
    struct Case {
        const char* given;
        const char* written;
    };
    const Case cases[] = {
        {"/home/u/anlagen.json", "/home/u/anlagen.vantiro"},
        {"/home/u/anlagen", "/home/u/anlagen.vantiro"},
        {"/home/u/anlagen.VANTIRO", "/home/u/anlagen.VANTIRO"},
        {"/home/u/anlagen.Vantiro", "/home/u/anlagen.Vantiro"},
        {"/home/u/anlagen.vantiro", "/home/u/anlagen.vantiro"},
        {"/home/u/anlagen.2024.json", "/home/u/anlagen.2024.vantiro"},
        {"/home/u/anlagen.", "/home/u/anlagen.vantiro"},
        {"/home/u/.anlagen", "/home/u/.anlagen.vantiro"},
        {"/home/u.d/anlagen", "/home/u.d/anlagen.vantiro"},
        {"anlagen.txt", "anlagen.vantiro"},
        {"/home/u/..", "/home/u/.."},
        {"/home/u/", "/home/u/"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(with_export_extension(c.given), c.written) << c.given;
}

}  // namespace
}  // namespace vtr::transfer
