#pragma once

// Certificates made for the test with OpenSSL, and servers on loopback that
// the test starts: a TLS server presenting a chain, a port that listens, a
// port that refuses and a port that never answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tervanquil::testing {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::shared_ptr<EVP_PKEY>;
using Certificate = std::shared_ptr<X509>;

// A certificate with its key.
struct Identity {
    Certificate certificate;
    Key key;
};

inline void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    if (X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value)) {
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
}

// Signed by `issuer`, or by itself without one. A certificate authority
// when `authority`, else a server certificate for the alternative names.
// An empty name gives a subject without any entry.
inline Identity makeIdentity(const std::string& name, const Identity* issuer, bool authority,
                             const char* alternativeNames = "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2") {
    static std::atomic<long> serial{1000};
    Identity made{Certificate(X509_new(), CertificateFree()), Key(EVP_EC_gen("P-256"), KeyFree())};
    X509* certificate = made.certificate.get();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 86400);
    X509_set_pubkey(certificate, made.key.get());
    X509_NAME* subject = X509_get_subject_name(certificate);
    if (!name.empty()) {
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()),
                                   -1, -1, 0);
    }
    X509* signer = issuer ? issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));
    addExtension(certificate, signer, NID_subject_key_identifier, "hash");
    addExtension(certificate, signer, NID_authority_key_identifier, "keyid:always");
    if (authority) {
        addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
        addExtension(certificate, signer, NID_subject_alt_name, alternativeNames);
    }
    X509_sign(certificate, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
    return made;
}

// A root, an intermediate below it and a server certificate below that.
struct Chain {
    Identity root, intermediate, server;

    explicit Chain(const std::string& prefix)
        : root(makeIdentity(prefix + " Root", nullptr, true)),
          intermediate(makeIdentity(prefix + " Intermediate", &root, true)),
          server(makeIdentity("localhost", &intermediate, false)) {}
};

inline std::string pem(const Certificate& certificate) {
    BIO* memory = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(memory, certificate.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(memory);
    return text;
}

inline void writePem(const std::filesystem::path& path, const std::vector<Certificate>& certificates) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::app);
    for (const auto& certificate : certificates) file << pem(certificate);
}

// A TCP socket on 127.0.0.1 (or another loopback address) at an unused
// port, or at the port given.
inline int boundSocket(std::uint16_t& port, const char* address = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &where.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t length = sizeof where;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
    port = ntohs(where.sin_port);
    return fd;
}

// A port that is bound but does not listen: connections are refused.
struct RefusingPort {
    std::uint16_t port = 0;
    int fd = boundSocket(port);
    ~RefusingPort() { ::close(fd); }
};

// A port whose queue of waiting connections is full: the kernel drops
// every further connection request, so a new connection never opens.
struct SilentPort {
    std::uint16_t port = 0;
    int fd = boundSocket(port);
    int filler = -1;

    SilentPort() {
        ::listen(fd, 0);
        filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
        ::connect(filler, reinterpret_cast<sockaddr*>(&where), sizeof where);
    }
    ~SilentPort() {
        ::close(filler);
        ::close(fd);
    }
};

// A port that listens; the kernel completes connections, nobody reads.
struct ListeningPort {
    std::uint16_t port = 0;
    int fd = boundSocket(port);
    ListeningPort() { ::listen(fd, 16); }
    ~ListeningPort() { ::close(fd); }
};

// Answers TLS handshakes with a server certificate and the certificates
// above it, on a thread of its own, until it is destroyed.
class TLSServer {
public:
    TLSServer(const Identity& server, const std::vector<Certificate>& above, std::uint16_t port = 0,
              const char* address = "127.0.0.1")
        : port_(port) {
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context_, server.certificate.get());
        SSL_CTX_use_PrivateKey(context_, server.key.get());
        for (const auto& certificate : above) SSL_CTX_add1_chain_cert(context_, certificate.get());
        listener_ = boundSocket(port_, address);
        ::listen(listener_, 16);
        if (::pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { serve(); });
    }
    ~TLSServer() {
        [[maybe_unused]] const auto written = ::write(stop_[1], "x", 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
        ::close(listener_);
        SSL_CTX_free(context_);
    }
    TLSServer(const TLSServer&) = delete;
    TLSServer& operator=(const TLSServer&) = delete;

    std::uint16_t port() const { return port_; }
    bool listening() const { return listener_ >= 0; }
    std::string site() const { return "localhost:" + std::to_string(port_); }

private:
    void serve() {
        // A client that hangs up first must not end the test with SIGPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        for (;;) {
            pollfd waits[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 || waits[1].revents) return;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            timeval limit{5, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, client);
            if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(client);
        }
    }

    SSL_CTX* context_ = nullptr;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace tervanquil::testing
