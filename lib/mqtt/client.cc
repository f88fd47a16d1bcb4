#include "lib/mqtt/client.h"

namespace mqtt {

// Placeholder until the runner lands: the API links, nothing connects.
struct Client::Impl {
  ClientOptions options;
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(Impl{std::move(options)})) {}
Client::~Client() = default;
TokenPtr Client::connect() { return completedToken("not implemented"); }
TokenPtr Client::subscribe(std::string, uint8_t, MessageHandler) { return completedToken("not Connected"); }
bool Client::isConnected() const { return false; }
void Client::disconnect(milliseconds) {}
const ClientOptions& Client::options() const { return impl_->options; }

}  // namespace mqtt
