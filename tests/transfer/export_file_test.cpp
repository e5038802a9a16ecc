/*
 * Checks the export file from both ends: the writer's password rule and the text it produces, then
 * the reader's order of checks, its messages and the versions it opens. Writer tests call
 * build_export_file and read the result back with read_container, header_aad and open_export_file.
 * Reader tests start from a small file made by the fixture, mostly change fields of its JSON text
 * without sealing again, and compare the error with the expected message. As the header is bound
 * to the ciphertext as associated data, a changed header that passes the earlier checks still
 * fails at decryption.
 */
#include "transfer/export_file.hpp"

#include <gtest/gtest.h>

#include "transfer/export_fixture.hpp"

namespace vtr::transfer {
namespace {

using testing::sample_records;
using testing::small_file;

std::span<const uint8_t> bytes(const std::string& s) { return bytes_of(s); }

// The multi-byte rows rule out other units of counting. Seven times ä is 14 bytes, so a byte count
// would let it through; four emoji are 8 UTF-16 code units, so a count of those would too.
TEST(ExportWriter, CountsThePasswordInUnicodeScalarValues) {
    struct Case {
        const char* password;
        bool accepted;
    };
    const Case cases[] = {
        {"1234567", false}, {"12345678", true}, {"ääääääää", true},  // 8 characters, 16 bytes
        {"äääääää", false},                                          // 7 characters, 14 bytes
        {"😀😀😀😀", false},                                             // 16 bytes, 8 UTF-16 code units, 4 characters
        {"        ", true},                                          // eight spaces, not trimmed
        {"", false},
    };
    for (const auto& c : cases) {
        // The selection is empty: an accepted password shows as the next check's message.
        auto built = build_export_file({}, c.password, "Vantiro 0.1.0");
        // Both outcomes are errors, so the message alone tells them apart. This relies on the
        // password being checked before the selection: the other way round, each row would report
        // the empty selection.
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().text(), c.accepted ? "Keine Kraftwerke zum Exportieren ausgewählt."
                                                   : "Das Export-Passwort muss mindestens 8 Zeichen lang sein.")
            << c.password;
    }
}

TEST(ExportWriter, WritesTheContainerThatTheReaderOpens) {
    // Eight spaces are just long enough and would be empty if either side trimmed, so opening with
    // them shows that both derive the key from the password as typed.
    const std::string password = "        ";
    auto first = build_export_file(sample_records(), password, "Vantiro 9.8.7");
    auto second = build_export_file(sample_records(), password, "Vantiro 9.8.7");
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(second);
    const std::string& text = first.value();

    EXPECT_EQ(text.substr(0, 66), "{\n  \"format\": \"vantiro-export\",\n  \"version\": 3,\n  \"kdf\": {\n    \"al");
    // The writer's real cost: m counts KiB, so 65536 is 64 MiB, with three passes and one lane.
    // The fixture's files use 8192 and one pass instead.
    EXPECT_NE(text.find("\n    \"m\": 65536,\n    \"t\": 3,\n    \"p\": 1,\n    \"salt\": \""), std::string::npos);
    EXPECT_NE(text.find("\n  \"cipher\": {\n    \"alg\": \"aes-256-gcm\",\n    \"nonce\": \""), std::string::npos);
    EXPECT_EQ(text.back(), '}');

    auto c = read_container(text);
    ASSERT_TRUE(c);
    EXPECT_EQ(base64_decode(c->kdf.salt)->size(), 16u);
    EXPECT_EQ(base64_decode(c->cipher.nonce)->size(), 12u);
    // Salt and nonce enter the associated data as their Base64 text, not as bytes. Writer and
    // reader must build this string alike, down to order and separators, or the tag does not match
    // and files already written no longer open.
    const std::string aad = header_aad(c.value());
    EXPECT_EQ(aad, "vantiro-export|3|argon2id|65536|3|1|" + c->kdf.salt + "|aes-256-gcm|" + c->cipher.nonce);

    auto other = read_container(second.value());
    ASSERT_TRUE(other);
    // AES-GCM must not use a nonce twice under one key. A new salt gives a new key even for the
    // same password, and the nonce is new as well.
    EXPECT_NE(c->kdf.salt, other->kdf.salt);
    EXPECT_NE(c->cipher.nonce, other->cipher.nonce);
    EXPECT_NE(c->data, other->data);

    auto opened = open_export_file(bytes(text), password);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened.value(), sample_records());
}

TEST(ExportWriter, WritesThePayloadCompactly) {
    // The second sample has no vnc_password, cameras, visus or vnc_name, and the writer leaves
    // such members out instead of writing null or an empty list.
    Payload1 p{"Vantiro 0.1.0", 1700000000, {sample_records()[1]}};
    EXPECT_EQ(write_payload(p),
              R"({"createdBy":"Vantiro 0.1.0","createdAt":1700000000,"plants":[{"name":"Beta","wgConfig":"wg",)"
              R"("vncHost":"10.0.0.2","vncPort":5900}]})");
    auto read = read_payload(bytes_of(write_payload(p)));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->created_at, 1700000000u);
    EXPECT_EQ(read->plants, p.plants);
}

// One valid file at the reader's lowest cost, then one change per row. The
// rows stand in the reader's order of checks: each shows that its step comes
// after the ones above it (a row fails only its own step) and before the ones
// below (the later faults that some rows carry as well are not reached).
TEST(ExportReader, ChecksInItsOrder) {
    const std::string password = "richtiges Passwort";
    const testing::FileFields base = small_file(password, sample_records());
    const std::string ok_salt = base.salt, ok_nonce = base.nonce, ok_data = base.data;

    // Ends in a colon because the JSON reader's own description follows. The loop also uses it to
    // tell the two kinds of error apart; none of the other messages begins with these words.
    const char* kInvalid = "Die Datei ist keine gültige Vantiro-Exportdatei.: ";
    const std::string kForeign = "Die Datei ist keine Vantiro-Exportdatei.";
    const std::string kAlg = "Unbekanntes Verschlüsselungsverfahren in der Exportdatei.";
    const std::string kParams = "Die Exportdatei enthält ungültige Parameter (beschädigt oder manipuliert).";
    const std::string kDamaged = "Die Exportdatei ist beschädigt oder manipuliert.";
    // Wrong password and altered file share one message, since a GCM tag that does not match
    // cannot tell which it was. Version 2 is readable and m 8193 is in range, so those rows get as
    // far as decryption, but both change the associated data.
    const std::string kWrong = "Falsches Passwort – oder die Datei wurde verändert. Bitte Passwort prüfen.";
    auto version_text = [](const char* v) {
        return std::string("Die Datei hat Formatversion ") + v +
               " – diese App kennt nur bis Version 3. Bitte Vantiro aktualisieren.";
    };
    // Applies the change to a fresh copy of the base file, so no row sees another's fault. The
    // sealed data stays as it was unless the row replaces it.
    auto with = [&](auto change) {
        testing::FileFields f = base;
        change(f);
        return f.text();
    };
    // A salt of 15 bytes and a nonce of 16, canonical Base64 both.
    const std::string salt15 = base64_encode(Bytes(15, 1)), nonce16 = base64_encode(Bytes(16, 1));
    // 16 bytes make 24 Base64 characters, the last two being the pad. The 22nd carries just two
    // data bits, so its four low bits must be zero; the row that puts B there sets the lowest of
    // them and is refused.
    const std::string salt_unpadded = ok_salt.substr(0, ok_salt.size() - 2);

    struct Case {
        const char* what;
        std::string file;
        std::string expected;  // empty: opens
    };
    const Case cases[] = {
        {"unchanged", base.text(), ""},
        {"one line, members reordered, extra members",
         R"({"extra":{"x":[1,2]},"data":")" + ok_data + R"(","cipher":{"nonce":")" + ok_nonce +
             R"(","alg":"aes-256-gcm","more":null},"kdf":{"salt":")" + ok_salt +
             R"(","p":1,"t":1,"m":8192,"alg":"argon2id","note":"x"},"version":3,"format":"vantiro-export"})",
         ""},
        {"array form",
         R"(["vantiro-export",3,["argon2id",8192,1,1,")" + ok_salt + R"("],["aes-256-gcm",")" + ok_nonce + R"("],")" +
             ok_data + R"("])",
         ""},
        {"white space around", " \r\n\t" + base.text() + "\n\n", ""},
        {"empty file", "", std::string(kInvalid) + "EOF while parsing a value at line 1 column 0"},
        {"byte-order mark", "\xEF\xBB\xBF" + base.text(), std::string(kInvalid) + "expected value at line 1 column 1"},
        {"a string", R"("vantiro-export")",
         std::string(kInvalid) +
             "invalid type: string \"vantiro-export\", expected struct Container at line 1 column 16"},
        {"a number", "3",
         std::string(kInvalid) + "invalid type: integer `3`, expected struct Container at line 1 column 1"},
        {"trailing characters", base.text() + " x", std::string(kInvalid) + "trailing characters"},
        {"short array", R"(["vantiro-export",3,[],[],""])",
         std::string(kInvalid) + "invalid length 0, expected struct KdfHeader with 5 elements at line 1 column 22"},
        {"missing data", with([](auto& f) { f.data_member = false; }), std::string(kInvalid) + "missing field `data`"},
        {"duplicate version", with([](auto& f) { f.extra = R"(,"version":3)"; }),
         std::string(kInvalid) + "duplicate field `version`"},
        {"version 2.5", with([](auto& f) { f.version = "2.5"; }),
         std::string(kInvalid) + "invalid type: floating point `2.5`, expected u32"},
        {"version in quotes", with([](auto& f) { f.version = R"("3")"; }),
         std::string(kInvalid) + "invalid type: string \"3\", expected u32"},
        {"negative m", with([](auto& f) { f.m = "-1"; }),
         std::string(kInvalid) + "invalid value: integer `-1`, expected u32"},
        {"format in other case", with([](auto& f) {
             f.format = "Vantiro-Export";
             f.version = "0";
         }),
         kForeign},
        {"version 0", with([](auto& f) {
             f.version = "0";
             f.kdf_alg = "Argon2id";
         }),
         version_text("0")},
        {"version 4", with([](auto& f) { f.version = "4"; }), version_text("4")},
        {"kdf in capitals", with([](auto& f) {
             f.kdf_alg = "Argon2id";
             f.m = "1";
         }),
         kAlg},
        {"cipher in capitals", with([](auto& f) { f.cipher_alg = "AES-256-GCM"; }), kAlg},
        {"m 8191", with([&](auto& f) {
             f.m = "8191";
             f.salt = "!";
         }),
         kParams},
        {"m 1048577", with([](auto& f) { f.m = "1048577"; }), kParams},
        {"t 21", with([](auto& f) { f.t = "21"; }), kParams},
        {"p 17", with([](auto& f) { f.p = "17"; }), kParams},
        // At the upper bounds the file passes on: the damaged salt shows it
        // reached the next step, which spares a derivation of 1 GiB.
        {"m, t, p at their upper bounds", with([&](auto& f) {
             f.m = "1048576";
             f.t = "20";
             f.p = "16";
             f.salt = salt_unpadded;
         }),
         kDamaged},
        {"salt without its pad", with([&](auto& f) {
             f.salt = salt_unpadded;
             // Zero passes the range check, which for t shows itself as an upper bound of 20; the
             // key derivation is what refuses it. The message for damage therefore proves that
             // Base64 is checked before the derivation.
             f.t = "0";
         }),
         kDamaged},
        {"salt with a line break", with([&](auto& f) { f.salt = ok_salt.substr(0, 8) + "\\n" + ok_salt.substr(8); }),
         kDamaged},
        {"salt of 15 bytes", with([&](auto& f) {
             f.salt = salt15;
             f.t = "0";
         }),
         kDamaged},
        {"nonce of 16 bytes", with([&](auto& f) { f.nonce = nonce16; }), kDamaged},
        {"salt with data-less bits set", with([&](auto& f) { f.salt = ok_salt.substr(0, 21) + "B=="; }), kDamaged},
        {"data not Base64", with([](auto& f) {
             f.data = "****";
             f.t = "0";
         }),
         kDamaged},
        {"t 0 and p 0", with([](auto& f) {
             // With both at zero the message names the time cost, so that is checked before the
             // threads.
             f.t = "0";
             f.p = "0";
             f.data = "";
         }),
         "Ungültige Schlüsselparameter: time cost is too small"},
        {"p 0", with([](auto& f) {
             f.p = "0";
             f.data = "";
         }),
         "Ungültige Schlüsselparameter: not enough threads"},
        {"empty data", with([](auto& f) { f.data = ""; }), kWrong},
        {"data shorter than a tag", with([](auto& f) { f.data = base64_encode(Bytes(15, 9)); }), kWrong},
        {"version changed to 2", with([](auto& f) { f.version = "2"; }), kWrong},
        {"m changed", with([](auto& f) { f.m = "8193"; }), kWrong},
        {"another salt", with([&](auto& f) { f.salt = base64_encode(Bytes(16, 3)); }), kWrong},
    };
    for (const auto& c : cases) {
        auto opened = open_export_file(bytes(c.file), password);
        if (c.expected.empty()) {
            ASSERT_TRUE(opened) << c.what << ": " << opened.error().text();
            EXPECT_EQ(opened.value(), sample_records()) << c.what;
            continue;
        }
        ASSERT_FALSE(opened) << c.what;
        const std::string text = opened.error().text();
        if (c.expected.starts_with(kInvalid)) {
            // The reader's description with its position; where the row leaves
            // the position out, only its beginning is compared.
            EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << c.what;
            EXPECT_NE(text.find(" at line "), std::string::npos) << c.what;
            EXPECT_EQ(opened.error().causes().size(), 1u) << c.what;
        } else {
            EXPECT_EQ(text, c.expected) << c.what;
            EXPECT_TRUE(opened.error().causes().empty()) << c.what;
        }
    }

    // The empty password gets the same answer as a wrong one: the minimum of eight characters is a
    // rule for writing, not for opening.
    for (const char* password_tried : {"falsches Passwort", ""}) {
        auto opened = open_export_file(bytes(base.text()), password_tried);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().text(), kWrong);
    }
}

TEST(ExportReader, OpensEveryReadableVersion) {
    for (uint32_t version : {1u, 2u, 3u}) {
        auto f = small_file("Passwort1", sample_records(), version);
        auto opened = open_export_file(bytes(f.text()), "Passwort1");
        ASSERT_TRUE(opened) << version << ": " << opened.error().text();
        EXPECT_EQ(opened->size(), 2u);
    }
    // A version 1 file authenticates only with 1 in its associated data.
    auto v1 = small_file("Passwort1", sample_records(), 1);
    // Changes the header text alone. The data was sealed with associated data that begins
    // vantiro-export|1| while the reader now builds vantiro-export|3|, so the tag does not match
    // although version 3 is readable.
    v1.version = "3";
    EXPECT_FALSE(open_export_file(bytes(v1.text()), "Passwort1"));
}

// The payloads are sealed with the right password, so decryption succeeds and each refusal comes
// from reading the plain text.
TEST(ExportReader, JudgesThePayloadAfterDecryption) {
    struct Case {
        const char* payload;
        bool opens;
    };
    // createdAt is an unsigned 64-bit number: 18446744073709551615, the largest one, opens and -1
    // does not. White space around the object and unknown members are accepted; a missing
    // createdAt, text after the object, null for cameras and a byte-order mark are not.
    const Case cases[] = {
        {R"({"createdBy":"x","createdAt":0,"plants":[]})", true},
        {R"(["x",18446744073709551615,[]])", true},
        {" {\"plants\":[],\"createdAt\":1,\"createdBy\":\"\",\"more\":{}} \n", true},
        {R"({"createdBy":"x","plants":[]})", false},
        {R"({"createdBy":"x","createdAt":-1,"plants":[]})", false},
        {R"({"createdBy":"x","createdAt":1,"plants":[]} x)", false},
        {R"({"createdBy":"x","createdAt":1,"plants":[{"name":"A"}]})", false},
        {R"({"createdBy":"x","createdAt":1,"plants":[{"name":"A","wgConfig":"w","vncHost":"h","vncPort":1,"cameras":null}]})",
         false},
        {"\xEF\xBB\xBF{\"createdBy\":\"x\",\"createdAt\":1,\"plants\":[]}", false},
    };
    for (const auto& c : cases) {
        auto f = testing::small_file_with_payload("Passwort1", c.payload);
        auto opened = open_export_file(bytes(f.text()), "Passwort1");
        if (c.opens) {
            ASSERT_TRUE(opened) << c.payload << ": " << opened.error().text();
            EXPECT_TRUE(opened->empty());
        } else {
            ASSERT_FALSE(opened) << c.payload;
            // The parser's detail is dropped here, unlike for the container: the message is the
            // general one for damage and has no cause.
            EXPECT_EQ(opened.error().text(), "Die Exportdatei ist beschädigt oder manipuliert.") << c.payload;
            EXPECT_TRUE(opened.error().causes().empty());
        }
    }
}

}  // namespace
}  // namespace vtr::transfer
