#include "TervanquilApp/Network/TLSProbe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <memory>
#include <thread>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "Sockets.hpp"

namespace tervanquil::TLSProbe {

namespace {

template <class T, void (*Free)(T*)>
struct Freeing {
    void operator()(T* object) const { Free(object); }
};
using ContextPointer = std::unique_ptr<SSL_CTX, Freeing<SSL_CTX, SSL_CTX_free>>;
using SSLPointer = std::unique_ptr<SSL, Freeing<SSL, SSL_free>>;
using X509Pointer = std::unique_ptr<X509, Freeing<X509, X509_free>>;
using BIOPointer = std::unique_ptr<BIO, Freeing<BIO, BIO_free_all>>;

bool isIPv6Address(const std::string& text) {
    in6_addr address;
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool isNumericAddress(const std::string& text) {
    in_addr address;
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1 || isIPv6Address(text);
}

// Letters, digits, dots, hyphens and underscores: what a URL's host may hold
// without escaping, and all a DNS name needs.
bool isHostName(std::string_view text) {
    if (text.empty() || text.size() > 253 || text.front() == '.' || text.front() == '-') return false;
    for (const char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

std::optional<std::uint16_t> portNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string der(X509* certificate) {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate, &bytes);
    if (length <= 0) return {};
    std::string data(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return data;
}

std::optional<std::string> nameEntry(X509_NAME* subject, int nid) {
    int index = -1;
    for (int next; (next = X509_NAME_get_index_by_NID(subject, nid, index)) >= 0;) index = next;
    if (index < 0) return std::nullopt;
    unsigned char* text = nullptr;
    const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0) return std::nullopt;
    std::string name(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    OPENSSL_free(text);
    if (name.empty()) return std::nullopt;
    return name;
}

// The short name a person knows a certificate by: its common name, else
// its organisation, its unit or its mail address.
std::string certificateName(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    if (!subject) return "unnamed";
    for (const int nid : {NID_commonName, NID_organizationName, NID_organizationalUnitName, NID_pkcs9_emailAddress}) {
        if (auto name = nameEntry(subject, nid)) return *name;
    }
    return "unnamed";
}

std::vector<CertSummary> summaries(STACK_OF(X509) * chain) {
    std::vector<CertSummary> result;
    const int count = chain ? sk_X509_num(chain) : 0;
    for (int i = 0; i < count; ++i) {
        X509* certificate = sk_X509_value(chain, i);
        result.push_back({certificateName(certificate), fingerprint(der(certificate))});
    }
    return result;
}

// Every certificate in a PEM file; nothing for a file that cannot be read.
std::vector<X509Pointer> certificatesIn(const std::filesystem::path& path) {
    std::vector<X509Pointer> certificates;
    BIOPointer file(BIO_new_file(path.c_str(), "r"));
    if (file) {
        while (X509* certificate = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
            certificates.emplace_back(certificate);
        }
    }
    ERR_clear_error(); // the end of the file reads as an error
    return certificates;
}

void addFingerprints(const std::filesystem::path& path, std::set<std::string>& into) {
    for (const auto& certificate : certificatesIn(path)) into.insert(fingerprint(der(certificate.get())));
}

std::filesystem::path under(const TrustStore& trust, std::string_view relative) {
    return std::filesystem::path(trust.root) / std::filesystem::path(relative).relative_path();
}

// A server that hangs up while the handshake writes to it would end the
// whole process with SIGPIPE; OpenSSL writes with plain write(). While this
// lives the signal is held back on this thread, and one raised meanwhile is
// taken off it before the thread's mask is restored.
class HeldBrokenPipe {
public:
    HeldBrokenPipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
    }
    ~HeldBrokenPipe() {
        if (!blocked_) return;
        if (!alreadyPending_) {
            const timespec now{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    HeldBrokenPipe(const HeldBrokenPipe&) = delete;
    HeldBrokenPipe& operator=(const HeldBrokenPipe&) = delete;

private:
    sigset_t pipe_;
    sigset_t previous_;
    bool alreadyPending_ = false;
    bool blocked_ = false;
};

// The OpenSSL error queue's last reason, or the system's for a failed call.
std::string handshakeError(SSL* ssl, int result) {
    const int kind = SSL_get_error(ssl, result);
    const int systemError = errno;
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    std::string reason;
    if (code != 0 && ERR_reason_error_string(code)) reason = ERR_reason_error_string(code);
    else if (kind == SSL_ERROR_SYSCALL && systemError != 0) reason = std::strerror(systemError);
    else if (kind == SSL_ERROR_ZERO_RETURN || kind == SSL_ERROR_SYSCALL) reason = "the server hung up";
    else reason = "error " + std::to_string(kind);
    return "the TLS handshake failed (" + reason + ")";
}

TLSCheck withoutChain(std::string site, std::string error) {
    return TLSCheck{std::move(site), {}, false, std::move(error)};
}

// The handshake on an open connection: the chain the server presented, as
// the system's roots complete it, and whether they trust it for this host.
TLSCheck handshake(std::string site, const std::string& host, int fd, const TrustStore& trust,
                   Sockets::Clock::time_point deadline, double timeout) {
    const HeldBrokenPipe heldBrokenPipe;
    ERR_clear_error();
    ContextPointer context(SSL_CTX_new(TLS_client_method()));
    if (!context) return withoutChain(std::move(site), "the TLS library could not start");
    // The chain is judged after the handshake; a chain the system does not
    // trust must still be read.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    X509_STORE_load_file(SSL_CTX_get_cert_store(context.get()), under(trust, TrustStore::bundle).c_str());
    ERR_clear_error(); // a missing bundle leaves nothing trusted

    SSLPointer ssl(SSL_new(context.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return withoutChain(std::move(site), "the TLS library could not start");
    if (isNumericAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
        SSL_set1_host(ssl.get(), host.c_str());
    }

    std::optional<std::string> failure;
    for (;;) {
        const int result = SSL_connect(ssl.get());
        if (result == 1) break;
        const int kind = SSL_get_error(ssl.get(), result);
        short events = 0;
        if (kind == SSL_ERROR_WANT_READ) events = POLLIN;
        else if (kind == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        if (events == 0) {
            failure = handshakeError(ssl.get(), result);
            break;
        }
        if (!Sockets::waitUntilReady(fd, events, deadline)) {
            failure = "no answer within " + Sockets::wholeSeconds(timeout) + " s";
            break;
        }
    }

    // A chain that was read counts even when the handshake broke off later.
    STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl.get());
    if (!chain || sk_X509_num(chain) == 0) chain = SSL_get_peer_cert_chain(ssl.get());
    auto certificates = summaries(chain);
    if (certificates.empty()) return withoutChain(std::move(site), failure.value_or("no certificate received"));

    const long verification = SSL_get_verify_result(ssl.get());
    TLSCheck check{std::move(site), std::move(certificates), verification == X509_V_OK, std::nullopt};
    if (!check.trusted) check.error = X509_verify_cert_error_string(verification);
    if (!failure) SSL_shutdown(ssl.get()); // close_notify; no answer awaited
    ERR_clear_error();
    return check;
}

TLSCheck checkSite(std::string site, const std::string& host, std::uint16_t port, const TrustStore& trust,
                   double timeout) {
    const auto deadline = Sockets::deadlineAfter(timeout);
    const auto resolution = Sockets::resolve(host, deadline, timeout);
    if (resolution.addresses.empty()) {
        if (resolution.error.starts_with("no answer")) return withoutChain(std::move(site), resolution.error);
        return withoutChain(std::move(site), "the name does not resolve (" + resolution.error + ")");
    }
    auto connection = Sockets::connect(resolution.addresses, port, deadline, timeout);
    if (!connection.socket.isOpen()) return withoutChain(std::move(site), connection.error);
    return handshake(std::move(site), host, connection.socket.fd(), trust, deadline, timeout);
}

} // namespace

std::string fingerprint(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", digest[i]);
        text += pair;
    }
    return text;
}

std::optional<Site> parseSite(std::string_view text) {
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        Site site{std::string(text.substr(1, close - 1)), 443};
        if (!isIPv6Address(site.host)) return std::nullopt;
        const auto rest = text.substr(close + 1);
        if (rest.empty()) return site;
        if (!rest.starts_with(':')) return std::nullopt;
        const auto port = portNumber(rest.substr(1));
        if (!port) return std::nullopt;
        site.port = *port;
        return site;
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        if (!isHostName(text)) return std::nullopt;
        return Site{std::string(text), 443};
    }
    if (text.find(':', colon + 1) != std::string_view::npos) {
        // More than one colon: only an IPv6 address without brackets.
        if (!isIPv6Address(std::string(text))) return std::nullopt;
        return Site{std::string(text), 443};
    }
    const auto host = text.substr(0, colon);
    const auto port = portNumber(text.substr(colon + 1));
    if (!isHostName(host) || !port) return std::nullopt;
    return Site{std::string(host), *port};
}

TLSCheck check(const std::string& site, const TrustStore& trust, double timeout) {
    const auto parsed = parseSite(site);
    if (!parsed) return withoutChain(site, "not a host name");
    return checkSite(site, parsed->host, parsed->port, trust, timeout);
}

TLSCheck check(const std::string& host, std::uint16_t port, const TrustStore& trust, double timeout) {
    return checkSite(host, host, port, trust, timeout);
}

std::vector<Result> checkAll(const std::vector<std::string>& sites, const TrustStore& trust) {
    const auto installed = installedRootFingerprints(trust);
    // One after another: each site is asked on its own, so no check's
    // answer waits behind another's connection and a long list opens one
    // socket at a time.
    std::vector<TLSCheck> checks;
    checks.reserve(sites.size());
    for (const auto& site : sites) checks.push_back(check(site, trust));
    std::vector<Result> results;
    for (auto& checked : checks) {
        auto verdict = TLSInspection::verdict(checked, installed);
        results.push_back({std::move(checked), std::move(verdict)});
    }
    return results;
}

std::set<std::string> installedRootFingerprints(const TrustStore& trust) {
    std::set<std::string> installed;
    std::error_code error;

    // Everything in the local directory was put there on this computer.
    const auto local = under(trust, TrustStore::localDirectory);
    for (std::filesystem::recursive_directory_iterator entry(local, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().extension() == ".crt") addFingerprints(entry->path(), installed);
    }

    // In the bundle, whatever the package did not ship. Without the
    // package's file list nothing in the bundle can be told apart, and no
    // root is called installed on a guess.
    std::ifstream list(under(trust, TrustStore::packageFiles));
    if (!list) return installed;
    std::set<std::string> shipped;
    for (std::string line; std::getline(list, line);) {
        if (line.ends_with(".crt")) addFingerprints(under(trust, line), shipped);
    }
    std::set<std::string> trusted;
    addFingerprints(under(trust, TrustStore::bundle), trusted);
    for (const auto& root : trusted) {
        if (!shipped.contains(root)) installed.insert(root);
    }
    return installed;
}

} // namespace tervanquil::TLSProbe
