// libFuzzer entry for the release server's answers: https_get against a
// scripted TLS server that hands each connection the next answer, through
// the redirect loop. The server's certificate names updates.example,
// mirror.example and 127.0.0.1 and is the only one trusted; any other host
// in a Location fails its check. No connection leaves the process.
//
// The first byte is flags, the rest are answers, each a two-byte length
// (big-endian) and its bytes, sent as they are:
//   bit 0: at most 64 body bytes        bit 1: at most one redirect
//   bit 2: the server ends without TLS close_notify
//   bits 4-7: the server writes pieces of 1 + 97 * n bytes (0: all at once)
//
// Checks beyond the sanitizers: no more connections than the redirects
// allow; every request is the URL's one GET with clean lines and its Host;
// a success is a 200 whose body stays within the limit and was reported in
// full; every error text is one line of well-formed UTF-8.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "text/utf8.hpp"
#include "update/https_fetch.hpp"

namespace {

using namespace vtr;

constexpr std::string_view kUrl = "https://updates.example/releases/latest.json";

[[noreturn]] void fault() { __builtin_trap(); }

struct Server {
    SSL_CTX* ctx = nullptr;

    // A self-signed certificate for the scripted hosts, made once and
    // trusted through SSL_CERT_FILE, which OpenSSL's default paths read.
    Server() {
        std::signal(SIGPIPE, SIG_IGN);
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("updates.example"),
                                   -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name,
                                                  "DNS:updates.example,DNS:mirror.example,IP:127.0.0.1");
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(cert, key, EVP_sha256());

        char path[] = "/tmp/vtr-fuzz-https-XXXXXX";
        const int fd = mkstemp(path);
        FILE* f = fdopen(fd, "w");
        if (!f || PEM_write_X509(f, cert) != 1) fault();
        std::fclose(f);
        setenv("SSL_CERT_FILE", path, 1);

        ctx = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) fault();
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

struct Script {
    std::deque<std::string> answers;
    std::size_t piece = 0;
    bool close_notify = true;
    std::mutex mutex;
    std::vector<std::pair<update::HttpsUrl, std::string>> requests;  // what each connection asked
    std::vector<std::thread> servers;
};

// One connection of the scripted server: the handshake, the request head,
// then the answer, after which it closes.
void serve(SSL_CTX* ctx, int fd, std::string answer, Script& script, std::size_t index) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(script.mutex);
            script.requests[index].second = request;
        }
        const std::size_t piece = script.piece == 0 ? answer.size() : script.piece;
        for (std::size_t at = 0; at < answer.size(); at += piece) {
            const int n = static_cast<int>(std::min(piece, answer.size() - at));
            if (SSL_write(ssl, answer.data() + at, n) != n) break;
        }
        if (script.close_notify) SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
}

void check_request(const update::HttpsUrl& url, const std::string& request) {
    if (request.empty()) return;  // the handshake failed, or the client gave up
    const std::size_t end = request.find("\r\n\r\n");
    if (end == std::string::npos) fault();
    if (!request.starts_with("GET " + url.target + " HTTP/1.1\r\n")) fault();
    std::string_view head(request.data(), end + 2);
    bool host = false;
    const std::string host_line = "Host: " + (url.port == "443" ? url.host : url.host + ":" + url.port);
    while (!head.empty()) {
        const std::size_t crlf = head.find("\r\n");
        const std::string_view line = head.substr(0, crlf);
        for (char c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) fault();
        host = host || line == host_line;
        head.remove_prefix(crlf + 2);
    }
    if (!host) fault();
}

unsigned status_of(const std::string& answer) {
    if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return 0;
    return static_cast<unsigned>(std::atoi(answer.substr(9, 3).c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static Server server;
    Script script;
    const std::uint8_t flags = data[0];
    script.piece = (flags >> 4) == 0 ? 0 : 1 + 97 * std::size_t(flags >> 4);
    script.close_notify = !(flags & 4);
    for (std::size_t at = 1; at + 2 <= size;) {
        const std::size_t n = std::min<std::size_t>(std::size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        script.answers.emplace_back(reinterpret_cast<const char*>(data + at + 2), n);
        at += 2 + n;
    }
    const std::vector<std::string> sent(script.answers.begin(), script.answers.end());

    update::FetchLimits limits;
    limits.timeout = std::chrono::milliseconds(5000);
    limits.max_bytes = (flags & 1) ? 64 : 1 << 20;
    limits.max_redirects = (flags & 2) ? 1 : 5;
    std::size_t started = 0, reported = 0;
    update::FetchProgress progress;
    progress.started = [&](std::optional<std::uint64_t>) { ++started; };
    progress.chunk = [&](std::size_t n) { reported += n; };
    update::ConnectServer connect = [&](const update::HttpsUrl& url) -> Result<int> {
        if (script.answers.empty()) return ErrorChain("Verbindung abgelehnt");
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fault();
        std::lock_guard lock(script.mutex);
        script.requests.emplace_back(url, std::string());
        script.servers.emplace_back(serve, server.ctx, fds[1], std::move(script.answers.front()), std::ref(script),
                                    script.requests.size() - 1);
        script.answers.pop_front();
        return fds[0];
    };

    auto got = update::https_get(kUrl, limits, progress, connect);
    for (auto& t : script.servers) t.join();

    if (script.requests.size() > std::size_t(limits.max_redirects) + 1) fault();
    for (const auto& [url, request] : script.requests) check_request(url, request);
    if (got) {
        if (script.requests.empty() || status_of(sent[script.requests.size() - 1]) != 200) fault();
        if (got->size() > limits.max_bytes || reported != got->size() || started != 1) fault();
    } else {
        const std::string text = got.error().text();
        if (!text::is_valid_utf8(text)) fault();
        for (char c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) fault();
    }
    return 0;
}
