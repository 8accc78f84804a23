#include "platform/TlsPsk.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/IntegerText.h"

namespace platform {

namespace {

constexpr std::size_t MaxIdentity = 128;
constexpr std::size_t MinKey = 16, MaxKey = 64;
// The largest key file read: a few lines.
constexpr std::size_t MaxKeyFile = 4096;

// The TLS 1.2 suites HART-IP 2 names.
constexpr const char* Tls12Suites = "PSK-AES128-GCM-SHA256:PSK-AES128-CBC-SHA256:PSK-AES128-CCM";

void Wipe(void* bytes, std::size_t size) { OPENSSL_cleanse(bytes, size); }

// Reads the lines of the file's text into the key; the line of the first fault, or 0.
int ParseKeyFile(const std::string& text, TPskKey& key) {
    bool identity = false, keyed = false;
    std::size_t at = 0;
    int number = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.rfind("identity=", 0) == 0 && !identity) {
            const std::string_view name = line.substr(9);
            if (name.empty() || name.size() > MaxIdentity) return number;
            for (char c : name)
                if (!std::isprint(static_cast<unsigned char>(c))) return number;
            key.Identity.assign(name);
            identity = true;
        } else if (line.rfind("key=", 0) == 0 && !keyed) {
            const std::string_view hex = line.substr(4);
            if (hex.size() % 2 || hex.size() / 2 < MinKey || hex.size() / 2 > MaxKey) return number;
            key.Key.resize(hex.size() / 2);
            for (std::size_t i = 0; i < key.Key.size(); ++i) {
                const int high = HexDigitValue(hex[2 * i]), low = HexDigitValue(hex[2 * i + 1]);
                if (high < 0 || low < 0) return number;
                key.Key[i] = static_cast<std::uint8_t>(high << 4 | low);
            }
            keyed = true;
        } else {
            return number;
        }
    }
    return identity && keyed ? -1 : 0;
}

// The key of the handshake in progress, for the library's callbacks.
int KeyIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

unsigned int ClientKey(SSL* ssl, const char*, char* identity, unsigned int maxIdentity, unsigned char* psk,
                       unsigned int maxPsk) {
    const auto* key = static_cast<const TPskKey*>(SSL_get_ex_data(ssl, KeyIndex()));
    if (!key || key->Identity.size() + 1 > maxIdentity || key->Key.size() > maxPsk) return 0;
    std::memcpy(identity, key->Identity.c_str(), key->Identity.size() + 1);
    std::memcpy(psk, key->Key.data(), key->Key.size());
    return static_cast<unsigned int>(key->Key.size());
}

// What the library's last error says of the handshake.
TTlsFault FaultOf(unsigned long error) {
    if (ERR_GET_LIB(error) != ERR_LIB_SSL) return TTlsFault::Other;
    switch (ERR_GET_REASON(error)) {
        case SSL_R_TLSV1_ALERT_UNKNOWN_PSK_IDENTITY:
            return TTlsFault::UnknownIdentity;
        case SSL_R_SSLV3_ALERT_BAD_RECORD_MAC:
        case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
        case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
        case SSL_R_DIGEST_CHECK_FAILED:
            return TTlsFault::KeyRefused;
        case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY:
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_WRONG_CIPHER_RETURNED:
            return TTlsFault::NoCommonSuite;
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_RECORD_LENGTH_MISMATCH:
        case SSL_R_UNKNOWN_PROTOCOL:
        case SSL_R_WRONG_SSL_VERSION:
        case SSL_R_HTTP_REQUEST:
            return TTlsFault::NotTls;
        case SSL_R_UNEXPECTED_EOF_WHILE_READING:
            return TTlsFault::PeerClosed;
        default:
            return TTlsFault::Other;
    }
}

}  // namespace

bool TlsPskAvailable() noexcept { return true; }

TPskKey::~TPskKey() {
    if (!Key.empty()) Wipe(Key.data(), Key.size());
}

TKeyFileRead ReadPskKeyFile(const std::string& path) {
    TKeyFileRead read;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        read.Fault = TKeyFileFault::Unreadable;
        read.Error = errno;
        return read;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        read.Fault = TKeyFileFault::Unreadable;
        read.Error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        read.Fault = TKeyFileFault::NotRegular;
    } else if (info.st_mode & (S_IRWXG | S_IRWXO)) {
        read.Fault = TKeyFileFault::OthersCanRead;
    }
    if (read.Fault != TKeyFileFault::None) {
        ::close(fd);
        return read;
    }
    std::string text(MaxKeyFile + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            read.Fault = TKeyFileFault::Unreadable;
            read.Error = errno;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (read.Fault == TKeyFileFault::None) {
        if (got > MaxKeyFile) {
            read.Fault = TKeyFileFault::Malformed;
        } else {
            const int line = ParseKeyFile(text.substr(0, got), read.Key);
            if (line >= 0) {
                read.Fault = TKeyFileFault::Malformed;
                read.Line = line;
            }
        }
    }
    Wipe(text.data(), text.size());
    if (read.Fault != TKeyFileFault::None) {
        Wipe(read.Key.Key.data(), read.Key.Key.size());
        read.Key.Key.clear();
    }
    return read;
}

struct TlsPskChannel::TState {
    SSL_CTX* Context = nullptr;
    SSL* Ssl = nullptr;
    ~TState() {
        if (Ssl) SSL_free(Ssl);
        if (Context) SSL_CTX_free(Context);
    }
};

TlsPskChannel::TlsPskChannel(std::unique_ptr<TState> state) : State(std::move(state)) {}

TlsPskChannel::~TlsPskChannel() {
    // A polite end of the protected stream; the socket goes with its owner.
    std::lock_guard lock(Lock);
    SSL_shutdown(State->Ssl);
}

std::unique_ptr<TlsPskChannel> TlsPskChannel::Connect(Socket& socket, const TPskKey& key, std::uint32_t timeoutMs,
                                                      TTlsFault& fault, std::string& detail) {
    fault = TTlsFault::Other;
    detail.clear();
    auto state = std::make_unique<TState>();
    state->Context = SSL_CTX_new(TLS_client_method());
    if (!state->Context) return nullptr;
    SSL_CTX* context = state->Context;
    // TLS 1.2, where the suites named live, and where a refused key and an
    // unknown identity each have an alert of their own to be told by.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    if (SSL_CTX_set_cipher_list(context, Tls12Suites) != 1) return nullptr;
    SSL_CTX_set_psk_client_callback(context, ClientKey);
    state->Ssl = SSL_new(context);
    if (!state->Ssl || SSL_set_fd(state->Ssl, static_cast<int>(socket.Handle())) != 1) return nullptr;
    SSL* ssl = state->Ssl;
    SSL_set_ex_data(ssl, KeyIndex(), const_cast<TPskKey*>(&key));
    ERR_clear_error();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int r = SSL_connect(ssl);
        if (r == 1) break;
        const int reason = SSL_get_error(ssl, r);
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{static_cast<int>(socket.Handle()),
                     static_cast<short>(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                fault = TTlsFault::TimedOut;
                SSL_set_ex_data(ssl, KeyIndex(), nullptr);
                return nullptr;
            }
            continue;
        }
        const unsigned long error = ERR_peek_last_error();
        if (error) {
            fault = FaultOf(error);
            char text[256];
            ERR_error_string_n(error, text, sizeof text);
            detail = ERR_reason_error_string(error) ? ERR_reason_error_string(error) : text;
        } else {
            // The connection ended or broke without a word of TLS.
            fault = TTlsFault::PeerClosed;
            if (errno) detail = std::strerror(errno);
        }
        ERR_clear_error();
        SSL_set_ex_data(ssl, KeyIndex(), nullptr);
        return nullptr;
    }
    SSL_set_ex_data(ssl, KeyIndex(), nullptr);
    fault = TTlsFault::None;
    return std::unique_ptr<TlsPskChannel>(new TlsPskChannel(std::move(state)));
}

bool TlsPskChannel::Send(std::span<const std::uint8_t> bytes, int& error) {
    std::lock_guard lock(Lock);
    error = 0;
    ERR_clear_error();
    const int n = SSL_write(State->Ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n == static_cast<int>(bytes.size())) return true;
    const int reason = SSL_get_error(State->Ssl, n);
    error = reason == SSL_ERROR_SYSCALL && errno ? errno : reason == SSL_ERROR_ZERO_RETURN ? EPIPE : EPROTO;
    ERR_clear_error();
    return false;
}

long TlsPskChannel::Receive(std::uint8_t* buffer, std::size_t size, int& error) {
    std::lock_guard lock(Lock);
    error = 0;
    ERR_clear_error();
    const int n = SSL_read(State->Ssl, buffer, static_cast<int>(size));
    if (n > 0) return n;
    int reason = SSL_get_error(State->Ssl, n);
    // A connection closed without the protocol's own close counts as closed:
    // every message carries its length, so nothing cut short passes as whole.
    if (reason == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        reason = SSL_ERROR_ZERO_RETURN;
    ERR_clear_error();
    switch (reason) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        case SSL_ERROR_SYSCALL:
            if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
            if (errno == 0) return 0;
            error = errno;
            return -1;
        default:
            error = EPROTO;
            return -1;
    }
}

bool TlsPskChannel::Pending() const {
    std::lock_guard lock(Lock);
    return SSL_has_pending(State->Ssl) == 1;
}

std::string TlsPskChannel::Describe() const {
    std::lock_guard lock(Lock);
    return std::string(SSL_get_version(State->Ssl)) + " " + SSL_get_cipher_name(State->Ssl);
}

}  // namespace platform
