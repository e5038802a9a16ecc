/*
 * Encrypts data so that it opens only with the same key file, machine id, uid and entropy. The key
 * file holds random bytes and is made by the first seal that finds none; the key that encrypts is
 * derived from it afresh on each call and wiped afterwards. A blob is the magic, a version byte, a
 * 24-byte nonce, the ciphertext and a 16-byte tag. unseal checks that layout before it touches any
 * key, and never creates one. The overloads without a config use the current user's default.
 */
#include "platform/seal.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"

namespace vtr::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 3> kMagic = {'v', 't', 'S'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeaderLen = kMagic.size() + 1;
constexpr std::size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kKeyLen = 32;
static_assert(kKeyLen == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
// Part of the key derivation: changing this text makes existing blobs impossible to open.
constexpr std::string_view kKeyLabel = "de.vantiro.app/seal/key/v1";
constexpr const char* kKeyFileName = "key";

// Key bytes that are wiped when they go out of scope.
struct Secret {
    std::array<std::uint8_t, kKeyLen> bytes{};
    Secret() = default;
    // Not copyable, so that no second copy of the key bytes is left behind in memory.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    // Unlike a plain memset before the end of a lifetime, sodium_memzero is not optimised away.
    ~Secret() { sodium_memzero(bytes.data(), bytes.size()); }
};

Result<void> init_sodium() {
    // A repeated call returns 1, not an error, so seal and unseal can each call this every time.
    if (sodium_init() < 0) return ErrorChain("libsodium cannot be initialised");
    return success();
}

// Reads up to `n` bytes; 0 or the errno of the failed read.
int read_up_to(int fd, std::uint8_t* out, std::size_t n, std::size_t& got) {
    // End of file is not an error: the result is then 0 with `got` below `n`, and the caller has
    // to compare.
    got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return 0;
}

// write may accept only part of the data, so the loop goes on behind the bytes already written.
// Returns 0 or the errno.
int write_all(int fd, const std::uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(w);
    }
    return 0;
}

// `open_errno` receives the errno of a failed open (0 otherwise), so that seal
// can tell "no key yet" from a key it may not read.
Result<void> read_key(const fs::path& file, Secret& key, int* open_errno) {
    if (open_errno) *open_errno = 0;
    // O_NOFOLLOW makes the open fail when the key file's own name is a symbolic link.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        if (open_errno) *open_errno = errno;
        return os_error(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    // A truncated or overlong key is refused, with `open_errno` still 0. seal therefore reports it
    // and does not make a new key, which could not open the existing blobs.
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeyLen)) {
        return ErrorChain("seal key file is damaged");
    }
    std::size_t got = 0;
    if (int e = read_up_to(fd.get(), key.bytes.data(), kKeyLen, got)) return os_error(e);
    // The file may have shrunk since fstat.
    if (got != kKeyLen) return ErrorChain("seal key file is damaged");
    return success();
}

// Parents are created with default permissions; only the last folder is restricted to its owner.
Result<void> make_key_dir(const fs::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) {
        fs::create_directories(dir.parent_path(), ec);
        if (ec) return os_error(ec.value());
    }
    // EEXIST is accepted here, and the stat below then makes sure that the existing entry is a
    // folder.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return os_error(errno);
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
    // mkdir's mode passes through the umask; the folder must end up 0700.
    if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0700) != 0) {
        return os_error(errno);
    }
    return success();
}

// Makes the key file. The key is written completely under a temporary name and
// then linked to "key": link fails if the name exists, so of two processes
// that race here, the second takes the first one's key.
Result<void> create_key(const fs::path& dir, Secret& key) {
    if (auto r = make_key_dir(dir); !r) return r;
    const fs::path file = dir / kKeyFileName;

    // In the same folder as the final name, because a hard link cannot cross file systems.
    std::string tmp = (dir / ".key-XXXXXX").string();
    // mkostemp replaces the X's inside `tmp`, so the later link and unlink see the real name.
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    random_bytes(key.bytes);
    // `e` keeps the first error. Later steps run only while it is 0, but closing and removing the
    // temporary name happen in either case.
    int e = ::fchmod(fd.get(), 0600) != 0 ? errno : 0;
    if (e == 0) e = write_all(fd.get(), key.bytes.data(), key.bytes.size());
    // The content is flushed before the name "key" exists, so a crash should not leave that name
    // on an incomplete key.
    if (e == 0 && ::fsync(fd.get()) != 0) e = errno;
    if (int c = fd.close(); e == 0) e = c;
    if (e == 0 && ::link(tmp.c_str(), file.c_str()) != 0) e = errno;
    ::unlink(tmp.c_str());
    // The other process won: its key overwrites the random bytes generated here, so both seal with
    // the same one.
    if (e == EEXIST) return read_key(file, key, nullptr);
    if (e != 0) return os_error(e);

    // Flushing the folder makes the new name itself durable. This is best effort; the key is
    // usable already.
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.valid()) ::fsync(dir_fd.get());
    return success();
}

Result<std::string> read_machine_id(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return ErrorChain("machine id: " + os_error_text(errno));
    std::array<std::uint8_t, 256> buf{};
    std::size_t got = 0;
    if (int e = read_up_to(fd.get(), buf.data(), buf.size(), got)) {
        return ErrorChain("machine id: " + os_error_text(e));
    }
    std::string id(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    const auto first = id.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return ErrorChain("machine id: " + path.string() + " is empty");
    // Surrounding white space is cut so that a final newline does not influence the key: "ab12\n"
    // gives "ab12". At most the first 256 bytes of the file count.
    id = id.substr(first, id.find_last_not_of(" \t\r\n") - first + 1);
    return id;
}

// Hashes the length as 8 little-endian bytes, then the content; a length of 300 starts 2C 01. The
// prefix keeps "ab" + "c" apart from "a" + "bc", which would otherwise hash alike.
void add_field(crypto_generichash_state& st, std::string_view field) {
    std::array<std::uint8_t, 8> len{};
    for (std::size_t i = 0; i < len.size(); ++i) {
        len[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(field.size()) >> (8 * i));
    }
    crypto_generichash_update(&st, len.data(), len.size());
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(field.data()), field.size());
}

// BLAKE2b keyed with the user key over length-prefixed fields, so that no two
// different inputs give the same key.
void derive_sealing_key(const Secret& user_key, std::string_view machine_id, uid_t uid, std::string_view entropy,
                        Secret& out) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, user_key.bytes.data(), user_key.bytes.size(), out.bytes.size());
    // The order of the fields and the decimal form of the uid are part of the format: any change
    // gives a different key.
    add_field(st, kKeyLabel);
    add_field(st, machine_id);
    add_field(st, std::to_string(uid));
    add_field(st, entropy);
    crypto_generichash_final(&st, out.bytes.data(), out.bytes.size());
    // The hash state depends on the user key, so it is wiped as well.
    sodium_memzero(&st, sizeof st);
}

}  // namespace

Result<SealConfig> default_seal_config(const EnvReader& env) {
    auto local = local_data_dir(env);
    if (!local) return std::move(local).error();
    SealConfig config;
    config.key_dir = *local / "seal";
    // The effective uid enters the key derivation; the fields not set here keep their defaults.
    config.uid = ::geteuid();
    return config;
}

Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> data, const SealConfig& config) {
    if (auto r = init_sodium(); !r) return std::move(r).error();
    // Read before the key is touched, so a failure here does not leave a new key file behind.
    auto machine_id = read_machine_id(config.machine_id_path);
    if (!machine_id) return std::move(machine_id).error();

    Secret user_key;
    int open_errno = 0;
    if (auto r = read_key(config.key_dir / kKeyFileName, user_key, &open_errno); !r) {
        // Only a missing file leads to a new key. With any other failure a key may exist, and
        // replacing it would lose the data sealed under it.
        if (open_errno != ENOENT) return std::move(r).error();
        if (auto c = create_key(config.key_dir, user_key); !c) return std::move(c).error();
    }
    Secret key;
    derive_sealing_key(user_key, *machine_id, config.uid, config.entropy, key);

    // 100 bytes of data give 4 + 24 + 100 + 16 = 144.
    std::vector<std::uint8_t> blob(kHeaderLen + kNonceLen + data.size() + kTagLen);
    std::copy(kMagic.begin(), kMagic.end(), blob.begin());
    blob[kMagic.size()] = kVersion;
    // A nonce must not repeat under one key. At 24 bytes random values are long enough for that
    // without a counter, and sealing the same data twice gives different blobs.
    random_bytes(std::span(blob).subspan(kHeaderLen, kNonceLen));
    unsigned long long cipher_len = 0;
    // The header goes in as associated data: it stays readable but is covered by the tag, which is
    // appended to the ciphertext.
    crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + kHeaderLen + kNonceLen, &cipher_len, data.data(),
                                               data.size(), blob.data(), kHeaderLen, nullptr, blob.data() + kHeaderLen,
                                               key.bytes.data());
    return blob;
}

Result<std::vector<std::uint8_t>> unseal(std::span<const std::uint8_t> blob, const SealConfig& config) {
    if (auto r = init_sodium(); !r) return std::move(r).error();
    // Enough to read the magic and version; the full minimum is checked only once the format is
    // known.
    if (blob.size() < kHeaderLen) return ErrorChain("sealed data too short");
    if (!std::equal(kMagic.begin(), kMagic.end(), blob.begin())) {
        return ErrorChain("not sealed data");
    }
    if (blob[kMagic.size()] != kVersion) {
        return ErrorChain("unknown format version " + std::to_string(blob[kMagic.size()]));
    }
    // Keeps the subtractions below from wrapping round. Exactly 44 bytes is a valid size: sealed
    // empty data.
    if (blob.size() < kHeaderLen + kNonceLen + kTagLen) return ErrorChain("sealed data too short");

    auto machine_id = read_machine_id(config.machine_id_path);
    if (!machine_id) return std::move(machine_id).error();
    Secret user_key;
    if (auto r = read_key(config.key_dir / kKeyFileName, user_key, nullptr); !r) {
        return std::move(r).error();
    }
    Secret key;
    derive_sealing_key(user_key, *machine_id, config.uid, config.entropy, key);

    const std::size_t cipher_len = blob.size() - kHeaderLen - kNonceLen;
    std::vector<std::uint8_t> plain(cipher_len - kTagLen);
    unsigned long long plain_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr,
                                                   blob.data() + kHeaderLen + kNonceLen, cipher_len, blob.data(),
                                                   kHeaderLen, blob.data() + kHeaderLen, key.bytes.data()) != 0) {
        // A wrong key and altered data cannot be told apart here, so another user, another machine
        // or a damaged blob all give this text.
        return ErrorChain("authentication failed");
    }
    return plain;
}

Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> data) {
    auto config = default_seal_config();
    if (!config) return std::move(config).error();
    return seal(data, *config);
}

Result<std::vector<std::uint8_t>> unseal(std::span<const std::uint8_t> blob) {
    auto config = default_seal_config();
    if (!config) return std::move(config).error();
    return unseal(blob, *config);
}

}  // namespace vtr::platform
