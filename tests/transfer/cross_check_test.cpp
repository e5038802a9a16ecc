// Our export files against a second implementation (cross_check.py, on
// Python's json, argon2-cffi and cryptography): it must open what we write,
// and we must open what it writes with two lanes and a 32-byte salt, which
// our writer never makes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "transfer/export_file.hpp"
#include "transfer/export_fixture.hpp"

namespace vtr::transfer {
namespace {

namespace fs = std::filesystem;

// The status stays -1 when the script could not be started or did not exit normally.
struct ScriptRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Quotes a word for the shell. Inside single quotes only the quote itself is special, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ExportCrossCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's files.
        dir = fs::temp_directory_path() / ("vtr-cross-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // The directory is made before this check because TearDown runs after a skip too.
        if (std::string(VTR_PYTHON3).empty() || ::access(VTR_PYTHON3, X_OK) != 0)
            GTEST_SKIP() << "no python3 found; the cross-check needs python3 with python3-argon2 and "
                            "python3-cryptography";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs one script call and waits for its end. The mode goes into the command unquoted, so it
    // must be a plain word; paths and password are quoted.
    ScriptRun script(const std::string& mode, const fs::path& file, const std::string& password) {
        const fs::path err = dir / "stderr";
        // Standard error goes to a file, since popen returns only standard output and the
        // decrypted payload there must not be mixed with messages.
        std::string cmd = quoted(VTR_PYTHON3) + " " + quoted(VTR_CROSS_CHECK_SCRIPT) + " " + mode + " " +
                          quoted(file.string()) + " " + quoted(password) + " 2>" + quoted(err.string());
        ScriptRun r;
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return r;
        char buf[4096];
        // Reads to the end before pclose, so the script cannot block on a full pipe. Appending by
        // length keeps NUL bytes.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
        int status = ::pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Read only after pclose, when the shell has finished and the file is complete.
        r.err = read_text(err);
        return r;
    }

    fs::path dir;
};

TEST_F(ExportCrossCheck, TheSecondImplementationOpensOurFile) {
    // The umlaut and the trailing space must reach the key derivation unchanged on both sides.
    const std::string password = "Pässwort mit Leerzeichen ";
    auto built = build_export_file(testing::sample_records(), password, "Vantiro 9.9.9");
    ASSERT_TRUE(built);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the script reads it.
    std::ofstream(dir / "ours.vantiro", std::ios::binary) << built.value();

    ScriptRun r = script("decrypt", dir / "ours.vantiro", password);
    // Exit status 77 means that the script cannot run here, and its standard error gives the
    // reason for the skip.
    if (r.status == 77) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    auto payload = read_payload(bytes_of(r.out));
    ASSERT_TRUE(payload) << r.out;
    EXPECT_EQ(payload->created_by, "Vantiro 9.9.9");
    EXPECT_EQ(payload->plants, testing::sample_records());

    ScriptRun wrong = script("decrypt", dir / "ours.vantiro", password + "x");
    EXPECT_NE(wrong.status, 0);
    // A nonzero status alone could be any failure; the exception's name shows that authentication
    // refused the key.
    EXPECT_NE(wrong.err.find("InvalidTag"), std::string::npos) << wrong.err;
}

TEST_F(ExportCrossCheck, WeOpenItsFileWithTwoLanesAndALongSalt) {
    ScriptRun r = script("make", dir / "theirs.vantiro", "ihr Passwort");
    if (r.status == 77) GTEST_SKIP() << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_text(dir / "theirs.vantiro");
    auto c = read_container(text);
    ASSERT_TRUE(c);
    // Proves that the file really has the unusual form, or opening it would not test two lanes and
    // the long salt.
    EXPECT_EQ(c->version, 2u);
    EXPECT_EQ(c->kdf.p, 2u);
    EXPECT_EQ(base64_decode(c->kdf.salt)->size(), 32u);

    auto opened = open_export_file(bytes_of(text), "ihr Passwort");
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_EQ(opened->size(), 2u);
    const ExportedPlant& first = (*opened)[0];
    EXPECT_EQ(first.name, "Zweitanlage „Nord“");
    EXPECT_EQ(first.vnc_port, 5901);
    EXPECT_EQ(first.vnc_password, "vnc-pw");
    ASSERT_EQ(first.cameras.size(), 1u);
    EXPECT_EQ(first.cameras[0].vendor, plants::CameraVendor::Axis);
    EXPECT_EQ(first.cameras[0].password, "cam-pw");
    EXPECT_EQ((*opened)[1].name, "Array-Form");
    EXPECT_TRUE((*opened)[1].cameras.empty());

    // One trailing space makes another password: it must not be trimmed away.
    auto wrong = open_export_file(bytes_of(text), "ihr Passwort ");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "Falsches Passwort – oder die Datei wurde verändert. Bitte Passwort prüfen.");
}

}  // namespace
}  // namespace vtr::transfer
