/*
 * Answers the TLS calls without ever opening a session: startTls() returns a kProtocol error that
 * names `hostPort`, a read reports the end of the stream at once, writing and shutdown() do
 * nothing, and checkTlsFiles() accepts its options unread.
 */
#include "lib/mqtt/tls.h"

namespace mqtt {

struct TlsStream::Impl {};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::~TlsStream() = default;
sys::Result<size_t> TlsStream::readSome(std::span<char>) { return sys::Error{sys::Errc::kEof, "EOF"}; }
Written TlsStream::writeAll(std::string_view, Deadline) { return {}; }
void TlsStream::shutdown() {}
bool TlsStream::failedInTls() const { return false; }

std::optional<TlsFileError> checkTlsFiles(const TlsOptions&) { return std::nullopt; }

sys::Result<std::unique_ptr<TlsStream>> startTls(OwnedFd, const TlsOptions&, std::string_view,
                                                 std::string_view hostPort, Deadline, int) {
  return sys::Error{sys::Errc::kProtocol,
                    "tls handshake with " + std::string(hostPort) + ": not built yet"};
}

}  // namespace mqtt
