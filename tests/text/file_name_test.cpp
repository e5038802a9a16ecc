// Download names: what a URL or a server suggests, as a name the file
// system takes.
#include <gtest/gtest.h>

#include "text/file_name.hpp"
#include "text/utf8.hpp"

namespace vtr::text {
namespace {

TEST(FileNameForSaving, TheUrlsLastSegmentBecomesOneValidNameOfAtMost255Bytes) {
    const std::string long_pdf = std::string(300, 'x') + ".pdf";  // 304 bytes
    // 150 × "ä" (2 bytes each) and "ü.txt": the cut falls inside an "ä".
    std::string umlauts;
    for (int i = 0; i < 150; ++i) umlauts += "ä";
    const std::string multibyte = "/dl/" + umlauts + "%C3%BC.txt";
    std::string umlauts_cut;
    for (int i = 0; i < 125; ++i) umlauts_cut += "ä";
    const struct {
        std::string path;
        std::string name;
    } cases[] = {
        {"/logs/system.log", "system.log"},
        {"/dl/Sicherung%20S%C3%BCd.bin?x=1#teil", "Sicherung Süd.bin"},
        {"/dl/a%0Ab", "a_b"},
        {"/dl/%1B%5B31mrot%07", "_[31mrot_"},
        {"/dl/csi%C2%9B2J", "csi_2J"},
        {"/dl/%C0%AE%C0%AE", "____"},
        {"/dl/latin1-%FC.txt", "latin1-_.txt"},
        {"/dl/..%2F..%2Fetc%2Fpasswd", ".._.._etc_passwd"},
        {"/dl/..", "Download"},
        {"/dl/", "Download"},
        {"/dl/100%", "100%"},
        {"/dl/" + long_pdf, std::string(251, 'x') + ".pdf"},
        {multibyte, umlauts_cut + ".txt"},
        // An "extension" longer than any kept one is cut with the rest.
        {"/dl/a." + std::string(300, 'e'), "a." + std::string(253, 'e')},
        {"/dl/." + std::string(300, 'e'), "." + std::string(254, 'e')},
    };
    for (const auto& c : cases) {
        const std::string name = file_name_for_saving(last_path_segment(c.path));
        EXPECT_EQ(name, c.name) << c.path;
        EXPECT_LE(name.size(), kFileNameLimit) << c.path;
        EXPECT_TRUE(is_valid_utf8(name)) << c.path;
    }
}

TEST(FileNameForSaving, ASuggestedNameKeepsWhatIsAlreadyFine) {
    EXPECT_EQ(file_name_for_saving("Tor-Sicherung.bin"), "Tor-Sicherung.bin");
    EXPECT_EQ(file_name_for_saving(std::string(255, 'n')), std::string(255, 'n'));
    EXPECT_EQ(file_name_for_saving("", "Kamera"), "Kamera");
}

}  // namespace
}  // namespace vtr::text
