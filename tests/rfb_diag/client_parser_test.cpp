#include "rfb_diag/client_parser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <regex>

#include "rfb_diag/log_capture.hpp"

namespace vtr::rfb_diag {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class ParserTest : public ::testing::Test {
protected:
    std::vector<std::string> lines() const { return capture.lines(log::kRfbDiag); }
    void feed(const Bytes& b) { parse_client_messages(parser, diag, b); }
    // Through the handshake with security type None, to the messages.
    void to_messages() {
        feed(cat({bytes("RFB 003.008\n"), {1}, {1}}));
        ASSERT_EQ(parser.state, ParserState::Messages);
        baseline = lines().size();
    }
    std::vector<std::string> new_lines() const {
        auto all = lines();
        return {all.begin() + static_cast<long>(baseline), all.end()};
    }

    testing::LogCapture capture;
    RfbDiag diag;
    ClientParser parser{"ws"};
    std::size_t baseline = 0;
};

TEST_F(ParserTest, HandshakeLinesByVersionAndSecurityType) {
    feed(cat({bytes("RFB 003.008\n"), {2}, Bytes(16, 0xAB), {1}}));
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"[ws] Client-Version RFB 003.008", "[ws] Sicherheitsverfahren gewählt: 2",
                                        "[ws] Anmeldeantwort gesendet", "[ws] ClientInit shared=1"}));
    EXPECT_EQ(parser.state, ParserState::Messages);
    EXPECT_EQ(diag.sent_bytes, 30u);
}

TEST_F(ParserTest, SecurityNoneSkipsTheResponseAndRfb33HasNoChoice) {
    feed(cat({bytes("RFB 003.008\n"), {1}, {0}}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"[ws] Client-Version RFB 003.008",
                                                 "[ws] Sicherheitsverfahren gewählt: 1", "[ws] ClientInit shared=0"}));

    ClientParser old{"tcp"};
    parse_client_messages(old, diag, bytes("RFB 003.003\n"));
    EXPECT_EQ(old.state, ParserState::AuthResponse);
    parse_client_messages(old, diag, Bytes(16, 0));
    EXPECT_EQ(old.state, ParserState::ClientInit);
    EXPECT_EQ(lines().back(), "[tcp] Anmeldeantwort gesendet");
}

TEST_F(ParserTest, VersionWithInvalidUtf8IsWrittenWithReplacementCharacters) {
    feed(cat({bytes("RFB \xff\xfe"), bytes("03.8  \n")}));
    EXPECT_EQ(lines().at(0),
              "[ws] Client-Version RFB \xEF\xBF\xBD\xEF\xBF\xBD"
              "03.8");
    // U+00A0 and U+3000 at the ends are white space too (12 bytes in all).
    ClientParser other{"tcp"};
    parse_client_messages(other, diag, bytes("\xC2\xA0RFB 3.8\xE3\x80\x80"));
    EXPECT_EQ(lines().back(), "[tcp] Client-Version RFB 3.8");
}

struct MessageCase {
    const char* name;
    Bytes message;
    std::vector<std::string> lines;
    uint64_t keys = 0, pointers = 0;
};

TEST_F(ParserTest, EachMessageTypeIsFramedAndLogged) {
    const std::vector<MessageCase> cases{
        {"SetPixelFormat",
         cat({{0, 0, 0, 0, 32, 24, 0, 1}, Bytes(12, 0)}),
         {"[ws] SetPixelFormat bpp=32 depth=24 bigEndian=0 trueColor=1"}},
        {"SetEncodings",
         {2, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0x21},
         {"[ws] SetEncodings [0, 7, -223]"}},
        {"SetEncodings empty", {2, 0, 0, 0}, {"[ws] SetEncodings []"}},
        {"FramebufferUpdateRequest", {3, 1, 0, 0, 0, 0, 4, 0, 3, 0}, {}},
        {"KeyEvent", {4, 1, 0, 0, 0, 0, 0xFF, 0x0D}, {"[ws] KeyEvent #1 down=1"}, 1},
        {"PointerEvent with button",
         {5, 5, 0x01, 0x02, 0x00, 0x10},
         {"[ws] PointerEvent #1 buttons=0b101 x=258 y=16"},
         0,
         1},
        {"PointerEvent without button", {5, 0, 0, 1, 0, 1}, {}, 0, 1},
        {"ClientCutText", cat({{6, 0, 0, 0, 0, 0, 0, 3}, bytes("abc")}), {"[ws] ClientCutText (3 Byte)"}},
        {"ClientCutText extended",
         cat({{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF4}, Bytes(12, 9)}),
         {"[ws] ClientCutText (12 Byte)"}},
        {"EnableContinuousUpdates", {150, 1, 0, 0, 0, 0, 4, 0, 3, 0}, {"[ws] Nachricht Typ 150 (10 Byte)"}},
        {"ClientFence", cat({{248, 0, 0, 0, 0, 0, 0, 1, 4}, Bytes(4, 0)}), {"[ws] Nachricht Typ 248 (13 Byte)"}},
        {"xvp", {250, 0, 1, 2}, {"[ws] Nachricht Typ 250 (4 Byte)"}},
        {"SetDesktopSize", cat({{251, 0, 4, 0, 3, 0, 2, 0}, Bytes(32, 0)}), {"[ws] Nachricht Typ 251 (40 Byte)"}},
        {"QEMU", cat({{255, 0}, Bytes(10, 0)}), {"[ws] Nachricht Typ 255 (12 Byte)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool split : {false, true}) {
            RfbDiag d;
            ClientParser p{"ws"};
            testing::LogCapture local;
            parse_client_messages(p, d, cat({bytes("RFB 003.008\n"), {1}, {1}}));
            std::size_t before = local.lines(log::kRfbDiag).size();
            if (split) {
                // Byte by byte: the line comes with the last byte only.
                for (std::size_t i = 0; i < c.message.size(); ++i) {
                    parse_client_messages(p, d, std::span(&c.message[i], 1));
                    if (i + 1 < c.message.size()) {
                        ASSERT_EQ(local.lines(log::kRfbDiag).size(), before);
                    }
                }
            } else {
                // Twice in one call: both framed, lines in order.
                parse_client_messages(p, d, cat({c.message, c.message}));
            }
            auto all = local.lines(log::kRfbDiag);
            std::vector<std::string> got(all.begin() + static_cast<long>(before), all.end());
            std::vector<std::string> want = c.lines;
            if (!split) want.insert(want.end(), c.lines.begin(), c.lines.end());
            // The second key event is also logged; the second pointer event without buttons is not.
            if (!split && c.keys) want.back() = "[ws] KeyEvent #2 down=1";
            if (!split && c.pointers && !c.lines.empty()) want.back() = "[ws] PointerEvent #2 buttons=0b101 x=258 y=16";
            EXPECT_EQ(got, want);
            EXPECT_EQ(p.state, ParserState::Messages);
            EXPECT_TRUE(p.buffer.empty());
            EXPECT_EQ(d.sent_key, c.keys * (split ? 1 : 2));
            EXPECT_EQ(d.sent_pointer, c.pointers * (split ? 1 : 2));
            EXPECT_EQ(d.sent_bytes, 14 + c.message.size() * (split ? 1 : 2));
        }
    }
}

TEST_F(ParserTest, KeyEventsAreSampled) {
    to_messages();
    Bytes key{4, 0, 0, 0, 0, 0, 0, 0x61};
    for (int i = 0; i < 150; ++i) feed(key);
    EXPECT_EQ(new_lines(), (std::vector<std::string>{"[ws] KeyEvent #1 down=0", "[ws] KeyEvent #2 down=0",
                                                     "[ws] KeyEvent #3 down=0", "[ws] KeyEvent #50 down=0",
                                                     "[ws] KeyEvent #100 down=0", "[ws] KeyEvent #150 down=0"}));
    EXPECT_EQ(diag.sent_key, 150u);
}

TEST_F(ParserTest, PointerEventsAreSampledAndAButtonRestartsTheGap) {
    to_messages();
    Bytes idle{5, 0, 0, 10, 0, 20};
    for (int i = 0; i < 50; ++i) feed(idle);
    feed({5, 1, 0, 1, 0, 2});                 // #51, pressed
    for (int i = 0; i < 25; ++i) feed(idle);  // #52..#76: #76 is 25 after #51
    EXPECT_EQ(new_lines(),
              (std::vector<std::string>{
                  "[ws] PointerEvent #25 buttons=0b00 x=10 y=20", "[ws] PointerEvent #50 buttons=0b00 x=10 y=20",
                  "[ws] PointerEvent #51 buttons=0b01 x=1 y=2", "[ws] PointerEvent #76 buttons=0b00 x=10 y=20"}));
}

TEST_F(ParserTest, CountersAreSharedBetweenParsersOfOneRecord) {
    to_messages();
    ClientParser other{"tcp"};
    parse_client_messages(other, diag, cat({bytes("RFB 003.008\n"), {1}, {1}}));
    feed({4, 1, 0, 0, 0, 0, 0, 1});
    parse_client_messages(other, diag, Bytes{4, 1, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(lines().back(), "[tcp] KeyEvent #2 down=1");
}

TEST_F(ParserTest, HugeCutTextIsCountedDownWithoutBeingBuffered) {
    to_messages();
    // INT32_MIN announces 2^31 bytes.
    feed({6, 0, 0, 0, 0x80, 0, 0, 0});
    Bytes chunk(1 << 20, 'x');
    for (int i = 0; i < 2047; ++i) {
        feed(chunk);
        ASSERT_TRUE(parser.buffer.empty());
    }
    EXPECT_TRUE(new_lines().empty());
    // The last MiB, then a key event in the same chunk.
    chunk.insert(chunk.end(), {4, 1, 0, 0, 0, 0, 0, 1});
    feed(chunk);
    EXPECT_EQ(new_lines(),
              (std::vector<std::string>{"[ws] ClientCutText (2147483648 Byte)", "[ws] KeyEvent #1 down=1"}));
    EXPECT_EQ(diag.sent_bytes, 14u + 8u + (uint64_t{1} << 31) + 8u);
}

TEST_F(ParserTest, UnknownTypeEndsTheDiagnosisButNotTheCounting) {
    to_messages();
    feed({7, 1, 2, 3});
    EXPECT_EQ(new_lines(), (std::vector<std::string>{"[ws] unbekannte Client-Nachricht Typ 7 – Diagnose beendet"}));
    EXPECT_EQ(parser.state, ParserState::Ended);
    EXPECT_TRUE(parser.buffer.empty());
    feed({4, 1, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(new_lines().size(), 1u);
    EXPECT_EQ(diag.sent_key, 0u);
    EXPECT_EQ(diag.sent_bytes, 14u + 4u + 8u);
}

TEST(DiagLog, FileLinesCarryMillisecondsAndTheFolderIsCreated) {
    auto dir = std::filesystem::temp_directory_path() / ("vtr-diag-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto path = dir / "logs" / "vnc-diagnose.log";
    {
        auto diag = open_diag_log(path);
        diag_log(*diag, "=== eins ===");
        auto second = open_diag_log(path);
        diag_log(*second, "[ws] zwei");
    }
    std::ifstream in(path);
    std::string a, b;
    std::getline(in, a);
    std::getline(in, b);
    EXPECT_TRUE(std::regex_match(a, std::regex(R"(\d{13} === eins ===)"))) << a;
    EXPECT_TRUE(std::regex_match(b, std::regex(R"(\d{13} \[ws\] zwei)"))) << b;
    std::filesystem::remove_all(dir);
}

// The log holds plant names, addresses and samples of what the user typed:
// it and its folder are the user's alone, whatever the umask, and a folder or
// file left with wider modes is tightened.
TEST(DiagLog, TheFileAndItsFolderAreTheUsersAlone) {
    struct Case {
        const char* name;
        mode_t folder_before;  // 0: neither folder nor file exists yet
        mode_t file_before;    // 0: the file does not exist yet
    };
    const Case cases[] = {
        {"new", 0, 0},
        {"open folder, no file", 0755, 0},
        {"open folder and file", 0777, 0666},
    };
    struct NoUmask {
        mode_t old = ::umask(0);
        ~NoUmask() { ::umask(old); }
    } no_umask;
    auto dir = std::filesystem::temp_directory_path() / ("vtr-diag-modes-" + std::to_string(::getpid()));
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir);
        auto folder = dir / "logs";
        auto path = folder / "vnc-diagnose.log";
        if (c.folder_before != 0) {
            std::filesystem::create_directories(folder);
            ::chmod(folder.c_str(), c.folder_before);
            if (c.file_before != 0) {
                std::ofstream(path) << "0 alt\n";
                ::chmod(path.c_str(), c.file_before);
            }
        }
        auto diag = open_diag_log(path);
        EXPECT_GE(diag->file_fd, 0) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    }
    std::filesystem::remove_all(dir);
}

TEST(DiagLog, UnopenableFileKeepsThePathAndLogsToTheProgramLogOnly) {
    testing::LogCapture capture;
    auto diag = open_diag_log(std::filesystem::path("/proc/no-such-dir/vnc-diagnose.log"));
    ASSERT_TRUE(diag->path);
    EXPECT_EQ(diag->file_fd, -1);
    diag_log(*diag, "nur im Programmlog");
    EXPECT_EQ(capture.lines(log::kRfbDiag), std::vector<std::string>{"nur im Programmlog"});
    EXPECT_FALSE(open_diag_log(std::nullopt)->path);
}

TEST(DiagLog, ClockBefore1970GivesZero) {
    using namespace std::chrono;
    EXPECT_EQ(diag_file_line(system_clock::time_point(-milliseconds(5000)), "x"), "0 x\n");
    EXPECT_EQ(diag_file_line(system_clock::time_point(milliseconds(1234)), "y"), "1234 y\n");
}

TEST(DiagLog, AForgedLineStaysOneEscapedLineInFileAndLog) {
    testing::LogCapture capture;
    auto dir = std::filesystem::temp_directory_path() / ("vtr-diag-forged-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto diag = open_diag_log(dir / "vnc-diagnose.log");
    const std::string forged = "=== Verbindung zu Werk\r\n1767571200000 [ws] noVNC verbunden\x1b[2J\a ===";
    const std::string escaped = "=== Verbindung zu Werk\\r\\n1767571200000 [ws] noVNC verbunden\\x1b[2J\\x07 ===";
    diag_log(*diag, forged);
    std::ifstream in(dir / "vnc-diagnose.log");
    const std::string file{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.substr(file.find(' ') + 1), escaped + "\n");
    EXPECT_EQ(capture.lines(log::kRfbDiag), std::vector<std::string>{escaped});
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vtr::rfb_diag
