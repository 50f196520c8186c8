/*
 * Turns an endpoint URL into an open channel and then exchanges request bodies for decoded
 * answers. Opening has a fixed order: connect, Hello/Acknowledge for the size limits, then
 * OpenSecureChannel for the channel id, the token and, when secured, the symmetric keys that later
 * messages need. A request is cut into chunks that are numbered and, when secured, signed and
 * encrypted; the answer takes the reverse path until a final chunk ends it. Sequence numbers,
 * request ids and keys live in the channel object across calls, with no locking here. A transport
 * or protocol failure closes the socket and is remembered for later requests.
 */
#include "scales/opcua/ua_channel.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/dial.h"
#include "scales/opcua/status_codes.h"
#include "scales/tcp.h"

namespace scales::opcua {

using Clock = std::chrono::steady_clock;

// ---- TCP with deadlines ----

class TcpConn {
 public:
  // Takes over the descriptor. Non-blocking mode is what makes the deadlines hold: recv returns
  // EAGAIN instead of sleeping in the kernel, and the waiting is left to wait().
  explicit TcpConn(int fd, common::ContextPtr ctx) : fd_(fd), ctx_(std::move(ctx)) {
    int flags = fcntl(fd_, F_GETFL, 0);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
  ~TcpConn() { Close(); }
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  static common::Result<std::unique_ptr<TcpConn>> Dial(const std::string& host, const std::string& port,
                                                       Clock::time_point deadline, common::ContextPtr ctx) {
    // Brackets keep the colons of an IPv6 address apart from the port: host "::1" and port "4840"
    // give "[::1]:4840". The string is used in error texts only.
    std::string addr = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                           : fmt::format("{}:{}", host, port);
    // Within the connect deadline: the resolver's own time-outs must not stretch it.
    auto res = scales::LookupHost(host, port, AI_NUMERICSERV, deadline);
    if (!res) return common::Fail(common::Errorf("dial tcp {}: {}", addr, res.error().Text()));
    common::DialOptions o;
    o.context = ctx;
    const common::Dialed d = common::DialTCP(res->get(), deadline, o);
    if (!d.Ok()) {
      std::string why = "no address";
      switch (d.failure.step) {
        case common::DialFailure::Step::Socket:
        case common::DialFailure::Step::Connect: why = std::strerror(d.failure.err); break;
        case common::DialFailure::Step::Timeout: why = StatusError(kBadTimeout, "i/o timeout").Text(); break;
        case common::DialFailure::Step::Cancelled: why = "operation cancelled"; break;
        case common::DialFailure::Step::NoAddress: break;
      }
      return common::Fail(common::Errorf("dial tcp {}: {}", addr, why));
    }
    auto conn = std::make_unique<TcpConn>(d.fd, std::move(ctx));
    int one = 1;
    // Sends small requests at once instead of letting the kernel hold them back to merge with
    // later data, which would slow an exchange that waits for each answer. The result is ignored
    // because the connection also works without the option.
    setsockopt(d.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return conn;
  }

  // The deadline is a fixed point in time, so it covers the whole buffer and does not start again
  // after a partial write.
  common::Status WriteAll(std::string_view data, Clock::time_point deadline) {
    return scales::SendAll(
        fd_, data, [&] { return wait(POLLOUT, deadline); },
        [](int err) { return common::Errorf("write: {}", std::strerror(err)); });
  }

  // Succeeds only when all len bytes are in buf, since TCP may deliver a chunk in several pieces.
  // Arriving bytes do not extend the deadline. A len of 0 returns at once, which readChunk()
  // relies on for a chunk that is only a header.
  common::Status ReadFull(char* buf, size_t len, Clock::time_point deadline) {
    size_t off = 0;
    while (off < len) {
      ssize_t n = ::recv(fd_, buf + off, len - off, 0);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      // A return of 0 means that the peer has ended its sending side. This is an error even
      // between two chunks, because callers read only while they expect an answer.
      if (n == 0) return common::Fail(StatusError(kBadConnectionClosed, "connection closed by the server"));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto st = wait(POLLIN, deadline);
        if (!st) return st;
        continue;
      }
      return common::Fail(common::Errorf("read: {}", std::strerror(errno)));
    }
    return {};
  }

  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      // Makes a second call, such as the destructor's after an explicit Close(), do nothing.
      // Otherwise it could close an unrelated descriptor that has been given the same number
      // since.
      fd_ = -1;
    }
  }

 private:
  // Waits for readiness in slices, so that a cancelled context ends the wait soon.
  common::Status wait(short events, Clock::time_point deadline) {
    for (;;) {
      if (ctx_ && ctx_->Done()) return common::Fail("operation cancelled");
      auto now = Clock::now();
      if (now >= deadline) return common::Fail(StatusError(kBadTimeout, "i/o timeout"));
      // The cast drops fractions, so one is added: with 0.4 ms left, poll gets 1 and not 0, which
      // would spin until the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      // poll cannot see the context, so with one the loop wakes at least every 50 ms to look at
      // it. The cap also keeps a far deadline within the range of int.
      int slice = static_cast<int>(std::min<long long>(left, ctx_ ? 50 : 1000));
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, slice);
      if (rc < 0 && errno != EINTR) return common::Fail(common::Errorf("poll: {}", std::strerror(errno)));
      // Errors and hang-ups count as ready too; the caller's next recv or send then reports them.
      // After a time-out or EINTR the loop checks the context and the deadline again.
      if (rc > 0) return {};
    }
  }

  int fd_;
  common::ContextPtr ctx_;
};

// ---- URL ----

common::Result<EndpointAddress> ParseEndpointUrl(std::string_view url) {
  constexpr std::string_view scheme = "opc.tcp://";
  if (url.size() < scheme.size() || url.substr(0, scheme.size()) != scheme) {
    return common::Fail(common::Errorf("invalid endpoint URL {}: scheme must be opc.tcp", url));
  }
  std::string_view rest = url.substr(scheme.size());
  // Drops the path: "plc1:4841/server" becomes "plc1:4841". Without a slash, find gives npos and
  // substr keeps everything.
  rest = rest.substr(0, rest.find('/'));
  EndpointAddress a;
  if (!rest.empty() && rest.front() == '[') {
    // Colons inside the brackets belong to the address, so the host ends at the bracket.
    // "[::1]:4841" gives "::1" and "4841", "[::1]" gets the default port, and "[::1]x" is refused.
    auto close = rest.find(']');
    if (close == std::string_view::npos) return common::Fail(common::Errorf("invalid endpoint URL {}", url));
    a.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return common::Fail(common::Errorf("invalid endpoint URL {}", url));
    a.port = rest.empty() ? "4840" : std::string(rest.substr(1));
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
      a.host = std::string(rest);
      a.port = "4840";
    } else {
      a.host = std::string(rest.substr(0, colon));
      a.port = std::string(rest.substr(colon + 1));
    }
  }
  if (a.host.empty()) return common::Fail(common::Errorf("invalid endpoint URL {}: no host", url));
  // The order of the tests matters: stoul sees only one to five digits, so it cannot throw, and
  // the last test refuses 65536 to 99999. "plc1:" fails here with an empty port.
  if (a.port.empty() || a.port.find_first_not_of("0123456789") != std::string::npos || a.port.size() > 5 ||
      std::stoul(a.port) > 65535) {
    return common::Fail(common::Errorf("invalid endpoint URL {}: bad port", url));
  }
  return a;
}

// ---- secure channel ----

struct SecureChannel::Chunk {
  std::string type;  // "MSG", "OPN", "CLO", "ACK", "ERR"
  // 'F' ends the message, 'C' means that more chunks follow, 'A' aborts the message.
  char chunkType = 'F';
  std::string raw;   // the whole chunk, header included
};

// One chunk with its security removed and the sequence header split off, so that the bodies of
// successive chunks can simply be joined.
struct SecureChannel::Received {
  uint32_t sequence = 0;
  uint32_t requestId = 0;
  std::string body;
};

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kSymHeaderSize = 16;  // header, channel id, token id
// Lower bound for the buffer we announce and for the one the server acknowledges. It also keeps
// the unsigned subtractions in sendSymmetric() from wrapping.
constexpr uint32_t kMinBufferSize = 8192;

std::string messageHeader(std::string_view type, char chunkType) {
  std::string h(type);
  h.push_back(chunkType);
  h.append(4, '\0');  // size, patched later
  return h;
}

// Writes the total size, header included, into bytes 4 to 7, lowest byte first: 300 bytes become
// 2C 01 00 00. It must run after the last byte has been appended.
void patchSize(std::string& chunk) {
  auto n = static_cast<uint32_t>(chunk.size());
  for (int i = 0; i < 4; i++) chunk[4 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

// Padding so that payload + padding + signature fills whole blocks.
std::string padding(size_t payload, size_t signature, size_t block, bool extraByte) {
  // The length bytes count as well. With payload 58, signature 32 and block 16, fixed is 91 and
  // pad is 5, and 58 + 1 + 5 + 32 = 96 fills six blocks. The outer modulo turns a full block of
  // padding into none.
  size_t fixed = payload + 1 + (extraByte ? 1 : 0) + signature;
  size_t pad = (block - fixed % block) % block;
  std::string out;
  out.push_back(static_cast<char>(pad & 0xFF));
  out.append(pad, static_cast<char>(pad & 0xFF));
  // The high byte of the count comes last, where the receiver finds it by reading from the end.
  // For a pad of 300 the low byte 2C is repeated and 01 closes the padding.
  if (extraByte) out.push_back(static_cast<char>((pad >> 8) & 0xFF));
  return out;
}

// Decodes the layout shared by ERR messages and aborted chunks: a status code, then a reason text.
// The code is attached as detail, so that callers need not search the text for it.
common::Error serverError(std::string_view payload, std::string_view what) {
  Decoder d(payload);
  uint32_t code = d.U32();
  std::string reason = d.String();
  if (!d.Ok()) return common::Errorf("{}: malformed error message", what);
  std::string text = reason.empty() ? fmt::format("{}: {}", what, StatusCodeText(code))
                                    : fmt::format("{}: {}: {}", what, StatusCodeText(code), reason);
  return common::Error::WithDetail(std::move(text), StatusCodeDetail(code));
}

}  // namespace

SecureChannel::SecureChannel(std::unique_ptr<TcpConn> conn, std::string endpointUrl, ChannelSecurity security,
                             ChannelOptions options)
    : conn_(std::move(conn)),
      endpointUrl_(std::move(endpointUrl)),
      security_(std::move(security)),
      options_(std::move(options)) {}

// Defined here because the unique_ptr member needs the complete TcpConn, which the header only
// declares. It sends no CloseSecureChannel; only Close() does that.
SecureChannel::~SecureChannel() = default;

common::Result<std::unique_ptr<SecureChannel>> SecureChannel::Open(const std::string& endpointUrl,
                                                                   ChannelSecurity security, ChannelOptions options) {
  auto addr = ParseEndpointUrl(endpointUrl);
  if (!addr) return common::Fail(addr.error());
  // One deadline for lookup, connect and Hello together; openChannel() then starts its own from
  // requestTimeout.
  auto deadline = Clock::now() + options.connectTimeout;
  auto conn = TcpConn::Dial(addr->host, addr->port, deadline, options.context);
  if (!conn) return common::Fail(conn.error());
  std::unique_ptr<SecureChannel> ch(
      new SecureChannel(std::move(*conn), endpointUrl, std::move(security), std::move(options)));
  if (auto st = ch->hello(deadline); !st) return common::Fail(st.error());
  if (auto st = ch->openChannel(); !st) return common::Fail(st.error());
  return ch;
}

common::Result<std::unique_ptr<SecureChannel>> SecureChannel::OpenOnSocket(int fd, const std::string& endpointUrl,
                                                                           ChannelSecurity security,
                                                                           ChannelOptions options) {
  // The context has to be copied out before options is moved into the channel below, and for the
  // same reason the time-out is read from ch->options_ afterwards. The socket is owned from here
  // on, so a failed handshake closes it.
  auto conn = std::make_unique<TcpConn>(fd, options.context);
  std::unique_ptr<SecureChannel> ch(
      new SecureChannel(std::move(conn), endpointUrl, std::move(security), std::move(options)));
  if (auto st = ch->hello(Clock::now() + ch->options_.connectTimeout); !st) return common::Fail(st.error());
  if (auto st = ch->openChannel(); !st) return common::Fail(st.error());
  return ch;
}

// Retires the channel after a failure that leaves the byte stream, the sequence numbers or the
// keys in doubt. It returns the error as a failed Status, so that a caller can write "return
// broken(...)". The error is stored before it is moved into the result.
common::Status SecureChannel::broken(common::Error e) {
  broken_ = true;
  brokenError_ = e;
  if (conn_) conn_->Close();
  return common::Fail(std::move(e));
}

common::Status SecureChannel::hello(Deadline deadline) {
  // Raised before it is announced, since readChunk() checks incoming chunks against this same
  // field.
  if (options_.receiveBufferSize < kMinBufferSize) options_.receiveBufferSize = kMinBufferSize;
  Encoder e;
  e.Raw(messageHeader("HEL", 'F'));
  e.U32(0);  // protocol version
  e.U32(options_.receiveBufferSize);
  e.U32(options_.receiveBufferSize);  // our send buffer: chunks we send are never larger
  e.U32(options_.maxMessageSize);
  e.U32(options_.maxChunkCount);
  e.String(endpointUrl_);
  patchSize(e.Buf());
  if (auto st = conn_->WriteAll(e.Buf(), deadline); !st) return broken(common::Error::Wrap("hello", st.error()));
  auto chunk = readChunk(deadline);
  if (!chunk) return broken(common::Error::Wrap("hello", chunk.error()));
  std::string_view payload = std::string_view(chunk->raw).substr(kHeaderSize);
  if (chunk->type == "ERR") return broken(serverError(payload, "connection refused by the server"));
  if (chunk->type != "ACK") return broken(common::Errorf("hello: unexpected answer {}", chunk->type));
  Decoder d(payload);
  uint32_t version = d.U32();
  uint32_t serverReceive = d.U32();
  uint32_t serverSend = d.U32();
  uint32_t maxMessage = d.U32();
  uint32_t maxChunks = d.U32();
  if (!d.Ok()) return broken(common::Error::Wrap("acknowledge", d.Error()));
  (void)version;
  if (serverReceive < kMinBufferSize) {
    return broken(common::Errorf("acknowledge: receive buffer of {} bytes is below the minimum", serverReceive));
  }
  // Such a server could send chunks that readChunk() refuses, so the connection ends here and not
  // in the middle of a later answer.
  if (serverSend > options_.receiveBufferSize) {
    return broken(common::Errorf("acknowledge: server send buffer of {} bytes exceeds ours", serverSend));
  }
  // These three values bound what sendSymmetric() may send. For the message size and the chunk
  // count, 0 means no limit.
  sendChunkMax_ = serverReceive;
  serverMaxMessage_ = maxMessage;
  serverMaxChunks_ = maxChunks;
  return {};
}

// Reads the fixed header first and then as many bytes as its size field asks for. The header is
// checked before the buffer is enlarged, so a corrupt size cannot cause an allocation beyond
// receiveBufferSize.
common::Result<SecureChannel::Chunk> SecureChannel::readChunk(Deadline deadline) {
  char hdr[kHeaderSize];
  if (auto st = conn_->ReadFull(hdr, sizeof hdr, deadline); !st) return common::Fail(st.error());
  Chunk c;
  c.type.assign(hdr, 3);
  c.chunkType = hdr[3];
  uint32_t size = 0;
  // The cast to uint8_t keeps a byte above 0x7F from being sign-extended into the higher bits. 2C
  // 01 00 00 gives 300.
  for (int i = 0; i < 4; i++) size |= static_cast<uint32_t>(static_cast<uint8_t>(hdr[4 + i])) << (8 * i);
  if (c.type != "MSG" && c.type != "OPN" && c.type != "CLO" && c.type != "ACK" && c.type != "ERR") {
    return common::Fail(StatusError(kBadTcpMessageTypeInvalid, "invalid message type"));
  }
  if (c.chunkType != 'F' && c.chunkType != 'C' && c.chunkType != 'A') {
    return common::Fail(StatusError(kBadTcpMessageTypeInvalid, "invalid chunk type"));
  }
  // The size includes the header, so a value below 8 would make the subtraction for the second
  // read wrap around.
  if (size < kHeaderSize || size > options_.receiveBufferSize) {
    return common::Fail(StatusError(kBadTcpMessageTooLarge, fmt::format("chunk of {} bytes", size)));
  }
  c.raw.assign(hdr, sizeof hdr);
  c.raw.resize(size);
  if (auto st = conn_->ReadFull(c.raw.data() + kHeaderSize, size - kHeaderSize, deadline); !st) {
    return common::Fail(st.error());
  }
  return c;
}

// Takes the first number as it comes and then demands the successor, which reveals lost, repeated
// or reordered chunks. OPN and MSG answers share the count, so the open answer sets the start for
// later messages. After 100 only 101 passes; after 4294966272 both 4294966273 and 5 do.
common::Status SecureChannel::checkSequence(uint32_t seq) {
  if (haveServerSequence_) {
    // Numbers may wrap to a small value after UInt32.MaxValue - 1024.
    bool next = seq == serverSequence_ + 1 || (serverSequence_ > 4294966271u && seq < 1024);
    if (!next) return common::Fail(StatusError(kBadSequenceNumberInvalid, "sequence number out of order"));
  }
  haveServerSequence_ = true;
  serverSequence_ = seq;
  return {};
}

// Undoes the asymmetric protection: decrypts with our private key, verifies the server's
// signature, then strips the padding. With security None the part after the header is taken as it
// is. The sender's certificate field is compared by prefix, so more bytes, such as an issuer
// chain, may follow the certificate.
common::Result<SecureChannel::Received> SecureChannel::unwrapAsymmetric(const Chunk& c) {
  Decoder d(c.raw);
  d.Raw(kHeaderSize);
  d.U32();  // channel id, taken from the response body
  std::string policy = d.String();
  ByteString senderCert = d.Bytes();
  ByteString thumbprint = d.Bytes();
  if (!d.Ok()) return common::Fail(common::Error::Wrap("open secure channel answer", d.Error()));
  // The readable header ends here. Decryption starts at this offset, and the bytes before it go
  // into the signature check.
  size_t headerEnd = d.Pos();
  if (policy != security_.policyUri) {
    return common::Fail(common::Errorf("open secure channel answer: security policy {} instead of {}", policy,
                                       security_.policyUri));
  }
  std::string plain;
  if (Secured()) {
    // The answer must come from the server whose certificate we encrypted to.
    if (!std::string_view(senderCert.data).starts_with(security_.serverCertificate)) {
      return common::Fail(StatusError(kBadSecurityChecksFailed, "server certificate of the answer differs"));
    }
    if (!SecureEqual(thumbprint.data, Sha1(security_.clientCertificate))) {
      return common::Fail(StatusError(kBadSecurityChecksFailed, "answer is meant for another certificate"));
    }
    auto dec = RsaOaepDecrypt(security_.clientKey.get(), std::string_view(c.raw).substr(headerEnd));
    if (!dec) return common::Fail(StatusError(kBadSecurityChecksFailed, dec.error().Text()));
    size_t sigLen = RsaKeyBytes(serverKey_.get());
    // The server pads to the block size of our key, so our key decides whether the padding count
    // has a second byte: it does above 256 bytes, that is 2048 bits.
    bool extra = RsaKeyBytes(security_.clientKey.get()) > 256;
    // Room for the signature, the 8 bytes of sequence number and request id, and the count bytes.
    // The reads at end - 1 and end - 2 below depend on it.
    size_t minLen = sigLen + 8 + (extra ? 2 : 1);
    if (dec->size() < minLen) return common::Fail("open secure channel answer too short");
    std::string_view signedPart = std::string_view(*dec).substr(0, dec->size() - sigLen);
    std::string_view signature = std::string_view(*dec).substr(dec->size() - sigLen);
    // The signature covers the plaintext, so the header as received is joined with the decrypted
    // part before verifying.
    std::string toVerify = c.raw.substr(0, headerEnd);
    toVerify.append(signedPart);
    if (auto st = RsaSha256Verify(serverKey_.get(), toVerify, signature); !st) {
      return common::Fail(StatusError(kBadSecurityChecksFailed, "open secure channel answer: invalid signature"));
    }
    size_t end = signedPart.size();
    size_t pad;
    if (extra) {
      // The last byte is the high one. An ending of 2C 01 means 300 padding bytes, and the two
      // count bytes bring the part to remove to 302.
      pad = ((static_cast<uint8_t>(signedPart[end - 1]) << 8) | static_cast<uint8_t>(signedPart[end - 2])) + 2;
    } else {
      pad = static_cast<uint8_t>(signedPart[end - 1]) + 1;
    }
    // Leaves at least the 8 bytes of the sequence header and keeps end - pad from wrapping.
    if (pad + 8 > end) return common::Fail("open secure channel answer: invalid padding");
    plain.assign(signedPart.substr(0, end - pad));
  } else {
    plain = c.raw.substr(headerEnd);
  }
  Decoder s(plain);
  Received r;
  r.sequence = s.U32();
  r.requestId = s.U32();
  if (!s.Ok()) return common::Fail("open secure channel answer too short");
  r.body = plain.substr(8);
  return r;
}

// Counterpart of unwrapAsymmetric() for MSG chunks. Both ids are compared before decryption,
// because the keys at hand belong to this channel and token only.
common::Result<SecureChannel::Received> SecureChannel::unwrapSymmetric(const Chunk& c) {
  if (c.raw.size() < kSymHeaderSize) return common::Fail("message chunk too short");
  Decoder d(c.raw);
  d.Raw(kHeaderSize);
  uint32_t channelId = d.U32();
  uint32_t tokenId = d.U32();
  if (channelId != channelId_) {
    return common::Fail(StatusError(kBadSecureChannelIdInvalid, fmt::format("answer for channel {}", channelId)));
  }
  if (tokenId != tokenId_) {
    return common::Fail(StatusError(kBadSecureChannelTokenUnknown, fmt::format("answer for token {}", tokenId)));
  }
  std::string plain;
  if (Secured()) {
    std::string_view enc = std::string_view(c.raw).substr(kSymHeaderSize);
    // Every chunk starts from the same IV, so no cipher state passes from one chunk to the next.
    auto dec = Aes256CbcDecrypt(serverEncryptingKey_, serverIv_, enc);
    if (!dec) return common::Fail(StatusError(kBadSecurityChecksFailed, dec.error().Text()));
    if (dec->size() < kSymSignatureSize + 8 + 1) return common::Fail("message chunk too short");
    std::string_view signedPart = std::string_view(*dec).substr(0, dec->size() - kSymSignatureSize);
    std::string_view signature = std::string_view(*dec).substr(dec->size() - kSymSignatureSize);
    std::string toVerify = c.raw.substr(0, kSymHeaderSize);
    toVerify.append(signedPart);
    // Checked before the padding count is used. The HMAC includes the clear header, so a changed
    // size or chunk type is noticed too.
    if (!SecureEqual(HmacSha256(serverSigningKey_, toVerify), signature)) {
      return common::Fail(StatusError(kBadSecurityChecksFailed, "message signature invalid"));
    }
    // The count byte itself is removed as well: 64 signed bytes ending in 5 lose 6 and leave 58,
    // which is 8 of sequence header and 50 of body.
    size_t pad = static_cast<uint8_t>(signedPart.back()) + 1;
    if (pad + 8 > signedPart.size()) return common::Fail("message chunk: invalid padding");
    plain.assign(signedPart.substr(0, signedPart.size() - pad));
  } else {
    plain = c.raw.substr(kSymHeaderSize);
  }
  Decoder s(plain);
  Received r;
  r.sequence = s.U32();
  r.requestId = s.U32();
  if (!s.Ok()) return common::Fail("message chunk too short");
  r.body = plain.substr(8);
  return r;
}

// Joins the chunks of one answer. After an error the rest of the answer may still be unread on the
// socket, which is why the callers then give up the channel.
common::Result<std::string> SecureChannel::receiveMessage(uint32_t requestId, bool asymmetric, Deadline deadline) {
  std::string body;
  uint32_t chunks = 0;
  for (;;) {
    auto chunk = readChunk(deadline);
    if (!chunk) return common::Fail(chunk.error());
    std::string_view payload = std::string_view(chunk->raw).substr(kHeaderSize);
    // An ERR message has no security or sequence header, so it must be handled before unwrapping.
    if (chunk->type == "ERR") return common::Fail(serverError(payload, "server closed the channel"));
    std::string expected = asymmetric ? "OPN" : "MSG";
    if (chunk->type != expected) {
      return common::Fail(StatusError(kBadTcpMessageTypeInvalid, fmt::format("unexpected {} message", chunk->type)));
    }
    auto rec = asymmetric ? unwrapAsymmetric(*chunk) : unwrapSymmetric(*chunk);
    if (!rec) return common::Fail(rec.error());
    if (auto st = checkSequence(rec->sequence); !st) return common::Fail(st.error());
    if (rec->requestId != requestId) {
      return common::Fail(common::Errorf("answer for request {} while waiting for {}", rec->requestId, requestId));
    }
    // Tested after unwrapping, because the reason lies inside the protected body and the aborted
    // chunk uses up a sequence number too.
    if (chunk->chunkType == 'A') return common::Fail(serverError(rec->body, "server aborted the answer"));
    // A limit of 0 switches the check off; with 256, the 257th chunk fails.
    if (++chunks > options_.maxChunkCount && options_.maxChunkCount != 0) {
      return common::Fail(StatusError(kBadEncodingLimitsExceeded, "answer has too many chunks"));
    }
    // Tested before appending, so the collected body does not grow past the limit.
    if (body.size() + rec->body.size() > options_.maxMessageSize) {
      return common::Fail(StatusError(kBadEncodingLimitsExceeded, "answer too large"));
    }
    body += rec->body;
    if (chunk->chunkType == 'F') return body;
  }
}

// Builds the open request as a single chunk: clear header, then sequence header, body, padding and
// signature, encrypted to the server's key. It needs serverKey_, which openChannel() sets first.
common::Result<std::string> SecureChannel::buildAsymmetricChunk(std::string_view body, uint32_t requestId) {
  Encoder e;
  e.Raw(messageHeader("OPN", 'F'));
  e.U32(0);  // channel id: none yet
  e.String(security_.policyUri);
  if (Secured()) {
    // Our certificate lets the server verify the signature; the thumbprint names the server
    // certificate whose key we encrypt to.
    e.Bytes(security_.clientCertificate);
    e.Bytes(Sha1(security_.serverCertificate));
  } else {
    e.NullBytes();
    e.NullBytes();
  }
  std::string out = std::move(e.Buf());
  size_t headerLen = out.size();
  Encoder p;
  p.U32(++sequence_);
  p.U32(requestId);
  p.Raw(body);
  std::string plain = std::move(p.Buf());
  if (!Secured()) {
    out += plain;
    patchSize(out);
    return out;
  }
  size_t cipherBlock = RsaKeyBytes(serverKey_.get());
  size_t plainBlock = cipherBlock - kOaepSha1Overhead;
  size_t sigLen = RsaKeyBytes(security_.clientKey.get());
  // Padding follows the server's key, as it is the one that decrypts. Text plus signature now
  // fills whole plain blocks, so the division below is exact, and each block grows from plainBlock
  // to cipherBlock bytes.
  plain += padding(plain.size(), sigLen, plainBlock, cipherBlock > 256);
  size_t total = headerLen + (plain.size() + sigLen) / plainBlock * cipherBlock;
  if (total > sendChunkMax_) return common::Fail("open secure channel request does not fit into one chunk");
  std::string header = out;
  {
    // The signature covers the header, so the size after encryption has to be worked out and
    // written before signing. The comparison at the end confirms the forecast.
    auto n = static_cast<uint32_t>(total);
    for (int i = 0; i < 4; i++) header[4 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  auto sig = RsaSha256Sign(security_.clientKey.get(), header + plain);
  if (!sig) return common::Fail(sig.error());
  auto enc = RsaOaepEncrypt(serverKey_.get(), plain + *sig);
  if (!enc) return common::Fail(enc.error());
  std::string chunk = header + *enc;
  if (chunk.size() != total) return common::Fail("open secure channel request: size mismatch");
  return chunk;
}

// Takes the next sequence number at once, so chunks must be written in the order in which they are
// built.
common::Result<std::string> SecureChannel::buildSymmetricChunk(std::string_view type, char chunkType,
                                                               std::string_view body, uint32_t requestId) {
  Encoder e;
  e.Raw(messageHeader(type, chunkType));
  e.U32(channelId_);
  e.U32(tokenId_);
  std::string header = std::move(e.Buf());
  Encoder p;
  p.U32(++sequence_);
  p.U32(requestId);
  p.Raw(body);
  std::string plain = std::move(p.Buf());
  if (!Secured()) {
    std::string chunk = header + plain;
    patchSize(chunk);
    return chunk;
  }
  plain += padding(plain.size(), kSymSignatureSize, kSymBlockSize, false);
  // CBC keeps the length of input that is already padded to whole blocks, so the final size is
  // known here and can be covered by the HMAC.
  auto n = static_cast<uint32_t>(header.size() + plain.size() + kSymSignatureSize);
  for (int i = 0; i < 4; i++) header[4 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  plain += HmacSha256(clientSigningKey_, header + plain);
  auto enc = Aes256CbcEncrypt(clientEncryptingKey_, clientIv_, plain);
  if (!enc) return common::Fail(enc.error());
  return header + *enc;
}

common::Status SecureChannel::sendSymmetric(std::string_view type, std::string_view body, uint32_t requestId,
                                            Deadline deadline) {
  size_t maxBody;
  if (Secured()) {
    // Only whole cipher blocks fit, and the sequence header, the signature and one count byte
    // share them with the body. For a limit of 8192, with 16-byte blocks and a 32-byte signature,
    // that is 8176 bytes, of which 8135 are body.
    size_t maxPlain = (sendChunkMax_ - kSymHeaderSize) / kSymBlockSize * kSymBlockSize;
    maxBody = maxPlain - 8 - kSymSignatureSize - 1;
  } else {
    maxBody = sendChunkMax_ - kSymHeaderSize - 8;
  }
  // Rounds up, and an empty body still needs one chunk. Unsecured with a limit of 8192, maxBody is
  // 8168, so 8169 bytes take two chunks.
  size_t count = body.empty() ? 1 : (body.size() + maxBody - 1) / maxBody;
  // Both limits are tested before the first write, so a refused request leaves no partial message
  // on the wire.
  if (serverMaxChunks_ != 0 && count > serverMaxChunks_) {
    return common::Fail(StatusError(kBadEncodingLimitsExceeded, "request needs more chunks than the server takes"));
  }
  if (serverMaxMessage_ != 0 && body.size() > serverMaxMessage_) {
    return common::Fail(StatusError(kBadEncodingLimitsExceeded, "request larger than the server takes"));
  }
  for (size_t i = 0; i < count; i++) {
    std::string_view piece = body.substr(i * maxBody, maxBody);
    auto chunk = buildSymmetricChunk(type, i + 1 == count ? 'F' : 'C', piece, requestId);
    if (!chunk) return common::Fail(chunk.error());
    if (auto st = conn_->WriteAll(*chunk, deadline); !st) return st;
  }
  return {};
}

// Runs once, after hello() has set the send limit. Key and nonce must be ready before the request
// is built, and the ids and symmetric keys before the first sendSymmetric(). Without security the
// nonce stays empty and no keys are derived.
common::Status SecureChannel::openChannel() {
  auto deadline = Clock::now() + options_.requestTimeout;
  if (Secured()) {
    if (security_.policyUri != kPolicyBasic256Sha256) {
      return broken(common::Errorf("security policy {} is not supported", security_.policyUri));
    }
    if (security_.mode != MessageSecurityMode::SignAndEncrypt) {
      return broken(common::Errorf("security mode {} is not supported", SecurityModeName(security_.mode)));
    }
    if (!security_.clientKey || security_.clientCertificate.empty()) {
      return broken(common::Error("a client certificate and key are required for security policy Basic256Sha256"));
    }
    if (!IsRsaKey(security_.clientKey.get())) return broken(common::Error("client key is not an RSA key"));
    auto key = PublicKeyOfCertificate(security_.serverCertificate);
    if (!key) return broken(key.error());
    serverKey_ = *key;
    auto nonce = RandomBytes(kNonceLength);
    if (!nonce) return broken(nonce.error());
    clientNonce_ = *nonce;
  }
  RequestHeader h;
  h.timestamp = ToDateTime(std::chrono::system_clock::now());
  h.requestHandle = NextRequestHandle();
  h.timeoutHint = static_cast<uint32_t>(options_.requestTimeout.count());
  std::string body = EncodeOpenSecureChannelRequest(h, security_.mode, clientNonce_, options_.channelLifetimeMs);
  uint32_t requestId = ++requestId_;
  auto chunk = buildAsymmetricChunk(body, requestId);
  if (!chunk) return broken(chunk.error());
  if (auto st = conn_->WriteAll(*chunk, deadline); !st) {
    return broken(common::Error::Wrap("open secure channel", st.error()));
  }
  auto answer = receiveMessage(requestId, true, deadline);
  if (!answer) return broken(common::Error::Wrap("open secure channel", answer.error()));
  auto resp = decode(*answer);
  if (!resp) return broken(common::Error::Wrap("open secure channel", resp.error()));
  auto* osc = std::get_if<OpenSecureChannelResponse>(&*resp);
  if (!osc) return broken(common::Error("open secure channel: unexpected answer"));
  // From here on sendSymmetric() puts these ids into each chunk, and unwrapSymmetric() accepts no
  // others.
  channelId_ = osc->channelId;
  tokenId_ = osc->tokenId;
  if (Secured()) {
    if (osc->serverNonce.size() != kNonceLength) {
      return broken(StatusError(kBadNonceInvalid, "open secure channel: server nonce of wrong length"));
    }
    // Keys for what we send come from (server nonce, client nonce), and vice versa.
    std::string c = PSha256(osc->serverNonce, clientNonce_, 2 * kSymKeyLength + kSymBlockSize);
    // The derived bytes are cut in a fixed order: signing key, encrypting key, IV. With 32-byte
    // keys and a 16-byte block these are bytes 0 to 31, 32 to 63 and 64 to 79. The server's set
    // below is cut the same way.
    clientSigningKey_ = c.substr(0, kSymKeyLength);
    clientEncryptingKey_ = c.substr(kSymKeyLength, kSymKeyLength);
    clientIv_ = c.substr(2 * kSymKeyLength, kSymBlockSize);
    std::string s = PSha256(clientNonce_, osc->serverNonce, 2 * kSymKeyLength + kSymBlockSize);
    serverSigningKey_ = s.substr(0, kSymKeyLength);
    serverEncryptingKey_ = s.substr(kSymKeyLength, kSymKeyLength);
    serverIv_ = s.substr(2 * kSymKeyLength, kSymBlockSize);
  }
  return {};
}

// Turns failures reported by the service into errors. A fault is an error whatever its code; other
// answers fail only when their service result is bad.
common::Result<Response> SecureChannel::decode(const std::string& body) {
  auto resp = DecodeResponse(body);
  if (!resp) return common::Fail(resp.error());
  if (std::holds_alternative<ServiceFault>(*resp)) {
    return common::Fail(StatusError(std::get<ServiceFault>(*resp).header.serviceResult.code));
  }
  const auto& h = HeaderOf(*resp);
  if (h.serviceResult.IsBad()) return common::Fail(StatusError(h.serviceResult.code));
  return resp;
}

// Sending and receiving share one deadline. A failure in either retires the channel, even when the
// request was only over the server's limits. An error from decode() does not: the answer was read
// completely, so the next request can follow.
common::Result<Response> SecureChannel::Request(const std::string& body) {
  if (broken_) return common::Fail(common::Error::Wrap("secure channel unusable", brokenError_));
  auto deadline = Clock::now() + options_.requestTimeout;
  uint32_t requestId = ++requestId_;
  if (auto st = sendSymmetric("MSG", body, requestId, deadline); !st) {
    broken(st.error());
    return common::Fail(st.error());
  }
  auto answer = receiveMessage(requestId, false, deadline);
  if (!answer) {
    broken(answer.error());
    return common::Fail(answer.error());
  }
  return decode(*answer);
}

// A broken channel skips the message, so a second call sends nothing.
void SecureChannel::Close() {
  if (!broken_ && conn_) {
    RequestHeader h;
    h.timestamp = ToDateTime(std::chrono::system_clock::now());
    h.requestHandle = NextRequestHandle();
    // Best effort: the server closes the socket without an answer.
    (void)sendSymmetric("CLO", EncodeCloseSecureChannelRequest(h), ++requestId_,
                        Clock::now() + options_.requestTimeout);
  }
  // Set even when sending failed, so that a later Request() reports a closed channel and does not
  // touch the socket.
  broken_ = true;
  brokenError_ = common::Error("secure channel closed");
  if (conn_) conn_->Close();
}

}  // namespace scales::opcua
