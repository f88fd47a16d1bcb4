// Why a connection attempt failed or an established connection ended: a
// value to branch on, and the line that says it in full.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mqtt {

enum class Reason : uint8_t {
  kNone,
  kAddress,            ///< the broker's host or port cannot be dialled at all
  kNameNotResolved,    ///< the host name has no address
  kConnectionRefused,  ///< nothing listens on the broker's port
  kUnreachable,        ///< no route to the broker's network or host
  kTimedOut,           ///< a dial or a handshake ran out of time
  kProxy,              ///< the SOCKS5 proxy failed or refused
  kTlsFiles,           ///< a TLS file (CA, certificate, key) or the library is unusable
  kTlsVerification,    ///< the broker's certificate failed the check
  kTls,                ///< any other failure of TLS itself
  kBrokerRefused,      ///< the broker refused the CONNECT (a CONNACK code)
  kClosed,             ///< the broker closed the connection
  kIo,                 ///< a read or a write failed
  kProtocol,           ///< the broker broke the protocol
  kPingTimeout,        ///< no PINGRESP within the ping timeout
  kHandler,            ///< a handler or the on-connect callback failed
  kDropped,            ///< ended by the client's user (Client::dropConnection)
  kResources,          ///< out of memory, descriptors or threads
};

/// A few words for a status line: "name not resolved", "connection refused".
constexpr std::string_view describe(Reason reason) {
  switch (reason) {
    case Reason::kNone:
      return "no error";
    case Reason::kAddress:
      return "address unusable";
    case Reason::kNameNotResolved:
      return "name not resolved";
    case Reason::kConnectionRefused:
      return "connection refused";
    case Reason::kUnreachable:
      return "unreachable";
    case Reason::kTimedOut:
      return "timed out";
    case Reason::kProxy:
      return "proxy failed";
    case Reason::kTlsFiles:
      return "TLS files unusable";
    case Reason::kTlsVerification:
      return "TLS verification failed";
    case Reason::kTls:
      return "TLS failed";
    case Reason::kBrokerRefused:
      return "refused by the broker";
    case Reason::kClosed:
      return "closed by the broker";
    case Reason::kIo:
      return "read or write failed";
    case Reason::kProtocol:
      return "protocol error";
    case Reason::kPingTimeout:
      return "no answer to the keep-alive";
    case Reason::kHandler:
      return "handler failed";
    case Reason::kDropped:
      return "dropped";
    case Reason::kResources:
      return "out of resources";
  }
  return "unknown";
}

/// Whether TLS itself is the reason, so that no other protocol level would
/// help and the administrator has a certificate or a file to look at.
constexpr bool isTls(Reason reason) {
  return reason == Reason::kTlsFiles || reason == Reason::kTlsVerification ||
         reason == Reason::kTls;
}

/// How an attempt or a connection ended: the reason, and the line for the
/// log ("EOF", "pingresp not received, disconnecting", "dial tcp
/// 127.0.0.1:1883: connect: connection refused").
struct End {
  Reason reason = Reason::kNone;
  std::string text;
};

}  // namespace mqtt
